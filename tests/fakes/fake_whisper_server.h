// A loopback stand-in for the speech-to-text server's POST /inference: records every
// multipart part in the order it arrived (name, file name, content type, content) and answers
// a scripted status and body (default 200 with {"text": " Hello "}), or stalls before answering
// (a request is recorded before its stall). GET / answers 404, as some server versions do.
// Thread-safe; the server runs on its own threads. A stalled answer is released when the server
// is destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace fakes {

class FakeWhisperServer {
public:
    struct Part {
        std::string name, filename, content_type, content;
    };

    FakeWhisperServer();
    ~FakeWhisperServer();
    FakeWhisperServer(const FakeWhisperServer&) = delete;
    FakeWhisperServer& operator=(const FakeWhisperServer&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void answer(int status, std::string body, std::string content_type = "application/json");
    // Waits this long before answering each /inference request (released early when the server stops).
    void set_stall(std::chrono::milliseconds stall);
    // Parts of each request received so far.
    std::vector<std::vector<Part>> requests() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace fakes
