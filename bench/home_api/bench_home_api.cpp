// Home API figures, printed as "name: value" lines:
//   1. authenticated GET /v1/health per second against a bare hello-world server on the same
//      HTTP layer, in one run, and their ratio;
//   2. time the server adds per server-sent-events chunk it relays from the LLM;
//   3. 64 concurrent clients (health, chat, conversation list) for a while, with the error count.
// Quick by default (as bench/run.sh runs every binary); --load-seconds=30 for the full figure.
// The server takes only a few connections at once from one address, as it should, so each
// client thread connects from an address of its own on loopback (127.0.1.N).
#include "fakes/fake_llm_server.h"
#include "home_api/zandrel_home_api.h"
#include "platform/fs_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace hapi = zandrel_home_api;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace {

// The loopback address this thread's requests come from; 0 for the system's choice (127.0.0.1).
thread_local std::uint32_t source_address = 0;

// Client number n (0 to 253) connects from 127.0.1.(n + 1).
void connect_from_client(int n) { source_address = (127u << 24) | (1u << 8) | static_cast<std::uint32_t>(n + 1); }

// One request on a fresh connection; the status (0 on any failure) and the body.
int request(int port, const std::string& raw, std::string* body = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (source_address != 0) {
        // The port is chosen at connect, so thousands of short connections never run out of them.
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(source_address);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return 0;
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(raw.size())) {
        char buf[16384];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (out.rfind("HTTP/1.1 ", 0) != 0) return 0;
    if (body) {
        auto at = out.find("\r\n\r\n");
        *body = at == std::string::npos ? "" : out.substr(at + 4);
    }
    return std::atoi(out.c_str() + 9);
}

std::string get(const std::string& path, const std::string& token) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

std::string post(const std::string& path, const std::string& token, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Requests per second of `threads` clients sending `raw` for `seconds`; errors counted.
double rate(int port, const std::string& raw, int threads, double seconds, long* errors) {
    std::atomic<long> ok{0}, bad{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i)
        ts.emplace_back([&, i] {
            connect_from_client(i);
            while (!stop.load()) (request(port, raw) == 200 ? ok : bad)++;
        });
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (auto& t : ts) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (errors) *errors += bad.load();
    return ok.load() / elapsed;
}

struct Served {
    std::unique_ptr<hapi::HomeAPIServer> server;
    std::thread loop;
    explicit Served(std::unique_ptr<hapi::HomeAPIServer> s) : server(std::move(s)), loop([p = server.get()] { p->serve_forever(); }) {}
    ~Served() {
        server->shutdown();
        loop.join();
        server->server_close();
    }
    int port() const { return server->server_address().second; }
};

std::unique_ptr<hapi::HomeAPIServer> home_server(const fs::path& dir, const std::string& llm_url) {
    hapi::HomeAPIServerOptions o;
    o.device_token = "master-bench-token";
    o.data_dir = dir;
    o.llm = std::make_shared<hapi::LLMClient>(llm_url);
    o.node_name = "bench";
    o.route_probe_target = "127.0.0.1";
    return std::make_unique<hapi::HomeAPIServer>(std::make_pair(std::string("127.0.0.1"), 0), o);
}

// Seconds to stream a chat of `chunks` pieces: directly from the LLM fake, or through the API.
double stream_seconds(int port, const std::string& raw, int rounds) {
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) request(port, raw);
    return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
    double load_seconds = 3, phase_seconds = 4;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--load-seconds=", 15) == 0) {
            load_seconds = std::atof(argv[i] + 15);
            phase_seconds = 16;
        }
    }
    fs::path dir = fs_util::make_temp_dir("home-api-bench-");
    fakes::FakeLlmServer llm;
    long errors = 0;

    // 1. Authenticated health against a hello world on the same layer.
    {
        hapi::HttpServer hello("127.0.0.1", 0, [](hapi::Connection& c) {
            c.send_answer(200, {{"Content-Type", "application/json; charset=utf-8"}}, "{\"hello\": \"world\"}");
        });
        std::thread hl([&] { hello.serve_forever(); });
        Served api(home_server(dir / "health", llm.base_url()));
        auto token = api.server->app().token_store->issue("bench")["token"].get<std::string>();
        const int threads = 8;
        const int hello_port = hello.server_address().second;
        rate(hello_port, get("/", token), threads, 0.5, nullptr);  // warm-up
        rate(api.port(), get("/v1/health", token), threads, 0.5, nullptr);
        // Alternating short slices, so that a change in the machine's load falls on both.
        double base = 0, health = 0, master = 0, open = 0;
        const int rounds = 8;
        const double slice = phase_seconds / rounds;
        for (int r = 0; r < rounds; ++r) {
            base += rate(hello_port, get("/", token), threads, slice, &errors) / rounds;
            health += rate(api.port(), get("/v1/health", token), threads, slice, &errors) / rounds;
            master += rate(api.port(), get("/v1/health", "master-bench-token"), threads, slice, &errors) / rounds;
            open += rate(api.port(), "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", threads, slice, &errors) / rounds;
        }
        std::printf("hello_world_requests_per_s: %.0f\n", base);
        std::printf("health_without_token_requests_per_s: %.0f\n", open);
        std::printf("health_master_token_requests_per_s: %.0f\n", master);
        std::printf("authenticated_health_requests_per_s: %.0f\n", health);
        std::printf("health_to_hello_ratio: %.2f\n", health / base);
        hello.shutdown();
        hl.join();
    }

    // 2. Time added per relayed chunk: slope over two stream lengths, through the API minus
    //    directly from the fake.
    {
        Served api(home_server(dir / "sse", llm.base_url()));
        const std::string chat = post("/v1/chat", "master-bench-token", "{\"message\": \"go\", \"stream\": true}");
        const std::string direct = post("/v1/chat/completions", "x", "{\"stream\": true, \"messages\": []}");
        auto timed = [&](int port, const std::string& raw, int chunks) {
            std::vector<std::string> pieces(chunks, "word ");
            auto reply = fakes::FakeLlmReply::stream_text(pieces);
            reply.flush_each = true;
            llm.set_default(reply);
            return stream_seconds(port, raw, 5);
        };
        const int n1 = 50, n2 = 1050;
        double via = timed(api.port(), chat, n2) - timed(api.port(), chat, n1);
        double dir_s = timed(llm.port(), direct, n2) - timed(llm.port(), direct, n1);
        std::printf("sse_added_ms_per_chunk: %.4f\n", (via - dir_s) * 1000.0 / (n2 - n1));
        llm.set_default(std::nullopt);
    }

    // 3. 64 concurrent clients: authenticated health, chat and conversation lists.
    {
        Served api(home_server(dir / "load", llm.base_url()));
        auto token = api.server->app().token_store->issue("load")["token"].get<std::string>();
        std::atomic<long> ok{0}, bad{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < 64; ++c)
            clients.emplace_back([&, c] {
                connect_from_client(c);
                std::string conversation;
                for (long i = 0; !stop.load(); ++i) {
                    int kind = static_cast<int>((i + c) % 10);
                    int status;
                    if (kind < 7) {
                        status = request(api.port(), get("/v1/health", token));
                    } else if (kind < 9) {
                        std::string body = "{\"message\": \"hello " + std::to_string(i) + "\"";
                        if (!conversation.empty()) body += ", \"conversation_id\": \"" + conversation + "\"";
                        std::string answer;
                        status = request(api.port(), post("/v1/chat", token, body + "}"), &answer);
                        if (status == 200 && conversation.empty()) {
                            auto at = answer.find("\"conversation_id\": \"");
                            if (at != std::string::npos) conversation = answer.substr(at + 20, 36);
                        }
                    } else {
                        status = request(api.port(), get("/v1/conversations?limit=5", token));
                    }
                    (status == 200 ? ok : bad)++;
                }
            });
        auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(load_seconds));
        stop.store(true);
        for (auto& t : clients) t.join();
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("load_clients: 64\nload_seconds: %.1f\nload_requests: %ld\nload_requests_per_s: %.0f\nload_errors: %ld\n",
                    elapsed, ok.load() + bad.load(), ok.load() / elapsed, bad.load());
        errors += bad.load();
    }
    std::printf("errors_total: %ld\n", errors);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return errors == 0 ? 0 : 1;
}
