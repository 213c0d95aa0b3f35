#include "support/llama_server.h"

#include "platform/http_client.h"
#include "support/test_support.h"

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

namespace {

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    sockaddr_in a{};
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

std::string tail_of(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

}  // namespace

std::filesystem::path LlamaServer::binary_path() { return third_party_dir() / "bin" / "llama-server"; }
std::filesystem::path LlamaServer::model_path() { return third_party_dir() / "models" / "test-llm.gguf"; }

LlamaServer::LlamaServer(std::vector<std::string> extra_args) {
    auto bin = binary_path();
    auto model = model_path();
    if (!std::filesystem::exists(bin))
        throw std::runtime_error("llama-server not found at " + bin.string() +
                                 "; run scripts/fetch-third-party.sh (scripts/third_party/llama_server.sh) to build it");
    if (!std::filesystem::exists(model))
        throw std::runtime_error("test model not found at " + model.string() +
                                 "; run scripts/third_party/llama_server.sh to generate it");
    // A port can be taken between probing and binding: try a few.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        log_ = std::filesystem::temp_directory_path() /
               ("llama-server-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + ".log");
        std::vector<std::string> argv = {bin.string(), "--host", "127.0.0.1", "--port", std::to_string(port_),
                                         "--no-webui", "-m", model.string(), "-c", "1024", "-t", "2", "-np", "1"};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        process::SpawnOptions opts;
        opts.stdout_mode = log_.string();
        opts.stderr_mode = log_.string();
        child_ = process::spawn(argv, opts);
        running_ = true;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!child_.running()) break;
            auto r = http::get(base_url() + "/health", std::chrono::milliseconds(2000));
            if (r.status == 200) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::string log = tail_of(log_);
        stop();
        if (log.find("bind") == std::string::npos && log.find("address already in use") == std::string::npos)
            throw std::runtime_error("llama-server did not become healthy on port " + std::to_string(port_) +
                                     "; its output:\n" + log);
    }
    throw std::runtime_error("llama-server could not bind a loopback port");
}

LlamaServer::~LlamaServer() {
    stop();
    std::error_code ec;
    if (!log_.empty()) std::filesystem::remove(log_, ec);
}

int LlamaServer::stop() {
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
