// A minimal scripted OpenAI-compatible chat server on 127.0.0.1:<free port>, for the
// distiller's batch, budget and failure rules: /health, /v1/models and blocking
// /v1/chat/completions, each answer chosen by a script the test sets.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json_text.h"

namespace memtest {

struct ChatAnswer {
    ChatAnswer(int s, std::string c, std::string raw = {}) : status(s), content(std::move(c)), raw_body(std::move(raw)) {}
    int status = 200;
    std::string content;   // the assistant text (status 200)
    std::string raw_body;  // when set, sent as is instead of a chat reply
};

class LoopbackLlm {
public:
    // script(n, request) gives the answer to the n-th chat request (0-based).
    using Script = std::function<ChatAnswer(int n, const Json& request)>;

    explicit LoopbackLlm(Script script) : script_(std::move(script)) {
        server_.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
            res.status = health_status.load();
            res.set_content(R"({"status":"ok"})", "application/json");
        });
        server_.Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
            res.status = health_status.load();
            res.set_content(R"({"object":"list","data":[{"id":"test-model","object":"model"}]})", "application/json");
        });
        server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            Json body = json_text::try_parse(req.body).value_or(Json());
            int n;
            {
                std::lock_guard lk(mu_);
                n = static_cast<int>(requests_.size());
                requests_.push_back(body);
            }
            ChatAnswer a = script_(n, body);
            res.status = a.status;
            if (!a.raw_body.empty()) {
                res.set_content(a.raw_body, "application/json");
                return;
            }
            Json reply = {{"id", "chatcmpl-1"},
                          {"object", "chat.completion"},
                          {"choices", Json::array({{{"index", 0},
                                                    {"message", {{"role", "assistant"}, {"content", a.content}}},
                                                    {"finish_reason", "stop"}}})}};
            res.set_content(json_text::dumps(reply), "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~LoopbackLlm() {
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Json> requests() const {
        std::lock_guard lk(mu_);
        return requests_;
    }

    std::atomic<int> health_status{200};

private:
    Script script_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<Json> requests_;
};

}  // namespace memtest
