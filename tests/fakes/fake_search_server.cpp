/*
 * Answers loopback GET requests with one scripted status, body and content type, and records what
 * was asked. The handler parses the request into locals, then under the lock records it, copies
 * the current answer and waits out any stall before replying. The setters overwrite that single
 * answer, so the last call wins, while the stall is kept apart from it. Destruction has to wake
 * stalled handlers before it stops and joins the server thread.
 */
#include "fakes/fake_search_server.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fakes {

// mu guards everything declared below it. stopping can be a plain bool because it is only touched
// under mu, which stop_cv also waits with.
struct FakeSearchServer::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mu;
    std::condition_variable stop_cv;
    bool stopping = false;

    int status = 200;
    std::string body = R"({"query": "", "number_of_results": 0, "results": []})";
    std::string content_type = "application/json";
    std::chrono::milliseconds stall{0};
    std::vector<Seen> seen;
};

// Returns the first value sent under a repeated name. An absent name and an empty value both give
// an empty string.
std::string FakeSearchServer::Seen::param(const std::string& name) const {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return {};
}

FakeSearchServer::FakeSearchServer() : impl_(std::make_shared<Impl>()) {
    // The handler holds a plain pointer: the server it lives in is stopped before Impl goes.
    Impl* self = impl_.get();
    auto handler = [self](const httplib::Request& req, httplib::Response& res) {
        Seen s;
        s.path = req.path;
        // Kept in the order they were sent (the parsed map sorts them).
        std::string target = req.target;
        std::size_t qpos = target.find('?');
        if (qpos != std::string::npos) {
            std::string query = target.substr(qpos + 1);
            std::size_t start = 0;
            // Empty parts are skipped and a part without "=" gets an empty value: "q=a&&b" gives
            // ("q", "a") and ("b", "").
            while (start <= query.size()) {
                std::size_t amp = query.find('&', start);
                std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
                if (!part.empty()) {
                    std::size_t eq = part.find('=');
                    std::string k = part.substr(0, eq);
                    std::string v = eq == std::string::npos ? std::string() : part.substr(eq + 1);
                    // Decoded only after splitting, so an escaped "&" or "=" stays inside its
                    // value: "q=a%26b+c" gives "a&b c".
                    s.params.emplace_back(httplib::detail::decode_url(k, true), httplib::detail::decode_url(v, true));
                }
                if (amp == std::string::npos) break;
                start = amp + 1;
            }
        }
        for (const auto& [k, v] : req.headers) {
            std::string lk = k;
            for (auto& ch : lk) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            s.headers[lk] = v;
        }
        int status;
        std::string body, type;
        std::chrono::milliseconds stall;
        {
            std::unique_lock lock(self->mu);
            // Recorded before the stall, so a test can see a request that is still waiting.
            self->seen.push_back(std::move(s));
            // Copied before the wait, so a setter called during a stall affects later requests
            // only.
            status = self->status;
            body = self->body;
            type = self->content_type;
            stall = self->stall;
            // The wait releases mu, leaving setters and other requests free to run. The predicate
            // ignores spurious wakeups and returns at once when already stopping.
            if (stall.count() > 0) self->stop_cv.wait_for(lock, stall, [&] { return self->stopping; });
        }
        // Checked after the stall, so other paths are recorded and delayed as well.
        if (req.path != "/search") {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        res.status = status;
        res.set_content(body, type);
    };
    impl_->server.Get(R"(/.*)", handler);
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake search server: cannot bind a loopback port");
    impl_->thread = std::thread([self] { self->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::yield();
}

FakeSearchServer::~FakeSearchServer() {
    {
        // Set under mu so that a handler about to wait cannot miss the notification. Without the
        // wakeup, the join would last until the stall ran out.
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->stop_cv.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeSearchServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The "query" in the answer is fixed and does not echo the request. Takes no lock because set_body
// does.
void FakeSearchServer::set_results(nlohmann::ordered_json results) {
    nlohmann::ordered_json payload = {{"query", "q"}, {"number_of_results", results.size()}, {"results", results}};
    set_body(payload.dump());
}

// Also puts the status back to 200, which ends an earlier set_status.
void FakeSearchServer::set_body(std::string body, std::string content_type) {
    std::lock_guard lock(impl_->mu);
    impl_->status = 200;
    impl_->body = std::move(body);
    impl_->content_type = std::move(content_type);
}

// Replaces the body as well, for example "error 500"; set_body or set_results brings back a normal
// answer.
void FakeSearchServer::set_status(int status) {
    std::lock_guard lock(impl_->mu);
    impl_->status = status;
    impl_->body = status == 503 ? "Service Unavailable" : "error " + std::to_string(status);
    impl_->content_type = "text/plain";
}

// Stays in force across the other setters until set to zero.
void FakeSearchServer::set_stall(std::chrono::milliseconds stall) {
    std::lock_guard lock(impl_->mu);
    impl_->stall = stall;
}

std::vector<FakeSearchServer::Seen> FakeSearchServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->seen;
}

// Numbers from 1, so n = 2 gives "Result 1" and "Result 2". Zero or less gives an empty array, not
// null.
nlohmann::ordered_json numbered_results(int n) {
    auto arr = nlohmann::ordered_json::array();
    for (int i = 1; i <= n; ++i) {
        arr.push_back({{"title", "Result " + std::to_string(i)},
                       {"url", "https://r" + std::to_string(i) + ".example/"},
                       {"content", "Snippet " + std::to_string(i)},
                       {"engine", "stub"}});
    }
    return arr;
}

}  // namespace fakes
