// A loopback stand-in for the metasearch server: answers GET /search?format=json from its own
// socket (127.0.0.1, port 0) with a scripted answer: a "results" array, a raw body (garbage,
// hostile pages), a status with a short body (503 and friends), or a stall that outlasts the
// client's read time-out. Every request is recorded (path, query parameters, headers).
//
// Thread-safe: the server runs on its own threads; setters and getters take a lock. A stalled
// answer is released when the server is destroyed.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fakes {

class FakeSearchServer {
public:
    struct Seen {
        std::string path;
        std::vector<std::pair<std::string, std::string>> params;  // in request order
        std::map<std::string, std::string> headers;               // names in lower case
        std::string param(const std::string& name) const;
    };

    FakeSearchServer();
    ~FakeSearchServer();
    FakeSearchServer(const FakeSearchServer&) = delete;
    FakeSearchServer& operator=(const FakeSearchServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;

    // 200 with {"query": q, "number_of_results": n, "results": results}.
    void set_results(nlohmann::ordered_json results);
    // 200 with exactly this body (any bytes).
    void set_body(std::string body, std::string content_type = "application/json");
    // This status with a short text body.
    void set_status(int status);
    // Waits this long before answering (released early when the server stops).
    void set_stall(std::chrono::milliseconds stall);

    std::vector<Seen> requests() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    int port_ = 0;
};

// Results whose every member is given: n entries "Result i" at https://r<i>.example/.
nlohmann::ordered_json numbered_results(int n);

}  // namespace fakes
