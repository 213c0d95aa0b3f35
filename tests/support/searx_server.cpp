/*
 * Runs a real searx web application whose only engine is a JSON stub served from this process, so
 * searches give fixed results without the internet. The constructor starts the stub first, because
 * its port goes into the settings file that searx reads at start, and returns once searx answers
 * over HTTP. A search then travels from the client to searx and on to the stub, which records the
 * query and replies with the given items. The handler runs on the stub's own threads, so the
 * recorded queries are guarded by a mutex.
 */
#include "support/searx_server.h"

#include "platform/http_client.h"
#include "platform/process.h"
#include "support/test_support.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kExampleSettings = "/usr/share/doc/searx/examples/settings.yml";

// Binding to port 0 lets the system choose. The port is free again once the socket closes and
// another process may take it before searx does, which is one reason why the constructor makes
// several attempts, each with a new port.
int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("searx: cannot open a socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("searx: cannot find a free loopback port");
    }
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// The example settings with our port, address and key, and our one engine in place of the
// shipped engine list.
std::string settings_text(int port, int stub_port) {
    std::ifstream in(kExampleSettings);
    if (!in)
        throw std::runtime_error(std::string("searx is not installed: ") + kExampleSettings +
                                 " is missing (scripts/install-deps.sh installs the searx package)");
    std::ostringstream out;
    std::string line;
    // Remembers which top-level section the current line belongs to. Only Server and Engines
    // change what is written; Before and After both copy lines through unaltered.
    enum { Before, Server, Engines, After } where = Before;
    while (std::getline(in, line)) {
        // Indented lines, comments and blank lines do not end a section, so those inside the
        // engine list are dropped along with it.
        bool top = !line.empty() && line[0] != ' ' && line[0] != '#';
        if (top) {
            if (line.rfind("server:", 0) == 0) where = Server;
            else if (line.rfind("engines:", 0) == 0) where = Engines;
            else where = (where == Engines || where == After) ? After : Before;
            // The replacement is written once, in place of the "engines:" line itself; the old
            // entries below it are then skipped until the next top-level key.
            if (where == Engines) {
                out << "engines:\n"
                       "  - name : loopstub\n"
                       "    engine : json_engine\n"
                       "    shortcut : lps\n"
                       "    categories : general\n"
                       "    search_url : http://127.0.0.1:" << stub_port << "/s?q={query}\n"
                       "    results_query : items\n"
                       "    url_query : u\n"
                       "    title_query : t\n"
                       "    content_query : c\n"
                       "    enable_http : True\n"
                       "    timeout : 5.0\n\n";
                continue;
            }
        }
        if (where == Engines) continue;
        if (where == Server) {
            // Matches only at an indent of exactly four spaces, so deeper keys and commented-out
            // ones stay as they are. It compares a prefix, so a longer key that begins with the
            // same letters would match too.
            auto key = [&](const char* k) {
                std::size_t p = line.find_first_not_of(' ');
                return p == 4 && line.compare(p, std::string(k).size(), k) == 0;
            };
            if (key("port")) line = "    port : " + std::to_string(port);
            else if (key("bind_address")) line = "    bind_address : \"127.0.0.1\"";
            else if (key("secret_key")) line = "    secret_key : \"test-" + std::to_string(port) + "-" +
                                               std::to_string(::getpid()) + "\"";
        }
        out << line << '\n';
    }
    return out.str();
}

}  // namespace

// The items are set before the stub starts and only read afterwards, so they need no lock; the
// queries change while it runs and do.
struct SearxServer::Impl {
    TempDir dir;
    std::vector<StubItem> items;
    httplib::Server stub;
    std::thread stub_thread;
    int stub_port = 0;
    int port = 0;
    process::Child child;
    mutable std::mutex mu;
    std::vector<std::string> queries;

    fs::path log_path() const { return dir.path() / "searx.log"; }
    std::string log() const {
        std::ifstream in(log_path());
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

SearxServer::SearxServer(std::vector<StubItem> items) : impl_(std::make_unique<Impl>()) {
    if (!fs::exists(kPython)) throw std::runtime_error(std::string("searx: ") + kPython + " is missing");
    auto* self = impl_.get();
    self->items = std::move(items);
    // The query is recorded before the reply goes out, so a test that has its search results
    // already finds it in stub_queries(). The keys u, t and c must match the url_query,
    // title_query and content_query lines in the settings.
    self->stub.Get("/s", [self](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(self->mu);
            self->queries.push_back(req.get_param_value("q"));
        }
        nlohmann::json arr = nlohmann::json::array();
        for (const auto& it : self->items) arr.push_back({{"u", it.url}, {"t", it.title}, {"c", it.content}});
        res.set_content(nlohmann::json{{"items", arr}}.dump(), "application/json");
    });
    self->stub_port = self->stub.bind_to_any_port("127.0.0.1");
    if (self->stub_port <= 0) throw std::runtime_error("searx: cannot bind the JSON stub");
    // The port is bound already and known; the loop below waits until the server runs, so that a
    // later stop() meets a running server.
    self->stub_thread = std::thread([self] { self->stub.listen_after_bind(); });
    while (!self->stub.is_running()) std::this_thread::yield();

    // A constructor that throws does not run the destructor, and destroying a joinable std::thread
    // ends the program, so the failing paths below must call this first.
    auto stop_stub = [self] {
        self->stub.stop();
        if (self->stub_thread.joinable()) self->stub_thread.join();
    };
    std::string last_error;
    try {
    for (int attempt = 0; attempt < 3; ++attempt) {
        self->port = free_loopback_port();
        fs::path settings = self->dir.path() / "settings.yml";
        write_text(settings, settings_text(self->port, self->stub_port));
        process::SpawnOptions opts;
        opts.env_overrides["SEARX_SETTINGS_PATH"] = settings.string();
        opts.stdout_mode = self->log_path().string();
        opts.stderr_mode = self->log_path().string();
        self->child = process::spawn({kPython, "-m", "searx.webapp"}, opts);

        http::HttpSession probe;
        // Each attempt gets its own 60 seconds, but a child that has exited ends the wait at once.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool up = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!self->child.running()) break;
            http::Request req;
            req.url = base_url() + "/";
            req.connect_timeout = std::chrono::milliseconds(500);
            req.total_timeout = std::chrono::milliseconds(2000);
            if (probe.request(req).status == 200) {
                up = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (up) return;
        // The log is taken before the child is told to stop, so it shows what searx printed up to
        // the failure and not its shutdown.
        last_error = self->log();
        if (self->child.running()) {
            self->child.terminate();
            if (!self->child.wait(std::chrono::seconds(5))) self->child.kill();
        }
        // Waits again after a kill, so the old child has time to go before the next attempt
        // replaces it.
        self->child.wait(std::chrono::seconds(5));
        // A missing Python module will not appear on another port, so further attempts would only
        // cost time.
        if (last_error.find("No module named") != std::string::npos) break;
    }
    } catch (...) {
        stop_stub();
        throw;
    }
    stop_stub();
    throw std::runtime_error("searx did not start (is Debian's searx package installed?); its output:\n" +
                             last_error);
}

// searx is stopped before the stub, so a search still under way does not lose its engine first.
// The child gets five seconds to end by itself before it is killed. The stub's thread must be
// joined before impl_ is destroyed, as it uses the server object in there.
SearxServer::~SearxServer() {
    if (impl_->child.pid() > 0 && impl_->child.running()) {
        impl_->child.terminate();
        if (!impl_->child.wait(std::chrono::seconds(5))) {
            impl_->child.kill();
            impl_->child.wait(std::chrono::seconds(5));
        }
    }
    impl_->stub.stop();
    if (impl_->stub_thread.joinable()) impl_->stub_thread.join();
}

std::string SearxServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int SearxServer::port() const { return impl_->port; }

// Returns a copy made under the lock, so the caller can go through it while further searches
// arrive.
std::vector<std::string> SearxServer::stub_queries() const {
    std::lock_guard lock(impl_->mu);
    return impl_->queries;
}

std::string SearxServer::log_text() const { return impl_->log(); }

}  // namespace testsupport
