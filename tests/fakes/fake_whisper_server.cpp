/*
 * Runs an HTTP server on a loopback port that logs multipart uploads and replies with a preset
 * answer. The constructor binds, starts the listening thread and waits until it runs; handlers
 * then work on the server's own threads. They share the Impl with the setters and requests(),
 * guarded by one mutex. The destructor wakes stalled handlers before it stops the server and joins
 * the thread.
 */
#include "fakes/fake_whisper_server.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fakes {

struct FakeWhisperServer::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mu;
    std::condition_variable stop_cv;
    bool stopping = false;
    std::chrono::milliseconds stall{0};
    int status = 200;
    std::string body = R"({"text": " Hello "})";
    std::string content_type = "application/json";
    std::vector<std::vector<Part>> seen;
};

FakeWhisperServer::FakeWhisperServer() : impl_(std::make_shared<Impl>()) {
    Impl* self = impl_.get();
    // The reader form of the handler gets the parts as they come in, which keeps their order and
    // repeated names. A body that is not multipart is logged as an empty list.
    impl_->server.Post("/inference", [self](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
        std::vector<Part> parts;
        if (req.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData& f) {
                    parts.push_back({f.name, f.filename, f.content_type, ""});
                    return true;
                },
                [&](const char* data, std::size_t n) {
                    // Content may come in several pieces, which belong to the part begun last.
                    parts.back().content.append(data, n);
                    return true;
                });
        }
        std::unique_lock lock(self->mu);
        self->seen.push_back(std::move(parts));
        // The wait gives up the mutex, so requests() already shows this request during the stall,
        // and an answer() called meanwhile decides what is sent.
        if (self->stall.count() > 0) self->stop_cv.wait_for(lock, self->stall, [&] { return self->stopping; });
        res.status = self->status;
        res.set_content(self->body, self->content_type);
    });
    impl_->server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("not found", "text/plain");
    });
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake whisper server: cannot bind a loopback port");
    impl_->thread = std::thread([self] { self->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::yield();
}

FakeWhisperServer::~FakeWhisperServer() {
    {
        // Set under the mutex so that a handler about to wait cannot miss the wake-up.
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->stop_cv.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeWhisperServer::answer(int status, std::string body, std::string content_type) {
    std::lock_guard lock(impl_->mu);
    impl_->status = status;
    impl_->body = std::move(body);
    impl_->content_type = std::move(content_type);
}

void FakeWhisperServer::set_stall(std::chrono::milliseconds stall) {
    std::lock_guard lock(impl_->mu);
    impl_->stall = stall;
}

std::vector<std::vector<FakeWhisperServer::Part>> FakeWhisperServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->seen;
}

}  // namespace fakes
