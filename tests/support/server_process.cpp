/*
 * Starts a server under test on a loopback port and ends it again. The constructor asks
 * free_loopback_port for a number, hands it to the spec's argv callback, spawns the child with its
 * output sent to a log file, then polls the health path. When an attempt fails, the log's tail
 * decides between another port and an exception. stop() and the destructor share running_, so the
 * child is ended once whichever comes first. HeldLoopbackPort instead keeps its socket bound for
 * its whole life.
 */
#include "support/server_process.h"

#include "platform/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    sockaddr_in a{};
    // The port stays 0 from the zero-initialised struct, so the kernel picks a free one at bind,
    // and getsockname reads the choice back.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("bind() failed");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

void share_held_port(int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
}

// Close-on-exec keeps spawned children from inheriting the descriptor, which would hold the port
// bound after this object is gone.
HeldLoopbackPort::HeldLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket() failed");
    // The sharing options must be set before bind, or a server could not bind the same port later.
    share_held_port(fd_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd_);
        // A constructor that throws gets no destructor call, so the descriptor is closed by hand
        // first.
        throw std::runtime_error("bind() failed");
    }
    port_ = ntohs(a.sin_port);
}

HeldLoopbackPort::~HeldLoopbackPort() { ::close(fd_); }

namespace {

// Keeps the last 2000 bytes, where a failing server's final messages stand: a 5000-byte log yields
// bytes 3000 to 4999.
std::string tail_of(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

}  // namespace

ServerProcess::ServerProcess(Spec spec) {
    if (!std::filesystem::exists(spec.binary))
        throw std::runtime_error(spec.name + " not found at " + spec.binary.string() + "; run " + spec.fetch_hint +
                                 " to build it");
    if (!std::filesystem::exists(spec.model))
        throw std::runtime_error("test model not found at " + spec.model.string() + "; run " + spec.fetch_hint +
                                 " to generate it");
    // A port can be taken between probing and binding: try a few.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_loopback_port();
        // Process id and port in the name keep test processes running side by side from sharing a
        // log.
        log_ = std::filesystem::temp_directory_path() /
               (spec.name + "-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + ".log");
        process::SpawnOptions opts;
        opts.stdout_mode = log_.string();
        opts.stderr_mode = log_.string();
        child_ = process::spawn(spec.argv(port_), opts);
        running_ = true;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // A child that has already exited cannot become healthy, so its failure is handled now
            // and not after 60 seconds.
            if (!child_.running()) break;
            auto r = http::get(base_url() + spec.health_path, std::chrono::milliseconds(2000));
            if (r.status == 200) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::string log = tail_of(log_);
        // Ends a server that is alive but unhealthy before the next attempt replaces child_ and
        // log_.
        stop();
        if (log.find("bind") == std::string::npos && log.find("address already in use") == std::string::npos)
            throw std::runtime_error(spec.name + " did not become healthy on port " + std::to_string(port_) +
                                     "; its output:\n" + log);
    }
    throw std::runtime_error(spec.name + " could not bind a loopback port");
}

std::string ServerProcess::output() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

ServerProcess::~ServerProcess() {
    stop();
    std::error_code ec;
    if (!log_.empty()) std::filesystem::remove(log_, ec);
}

// Returns 0 when nothing is running, otherwise the child's exit code, or -1 if there is none even
// after the kill and 5 more seconds.
int ServerProcess::stop() {
    if (!running_) return 0;
    running_ = false;
    child_.terminate();
    auto code = child_.wait(std::chrono::milliseconds(10000));
    if (!code) {
        child_.kill();
        code = child_.wait(std::chrono::milliseconds(5000));
    }
    return code.value_or(-1);
}

}  // namespace testsupport
