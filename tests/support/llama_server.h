// Starts the real llama-server (built by scripts/third_party/llama_server.sh) on a free
// loopback port with the generated random-weight test model, waits for /health, and stops it
// with SIGTERM. Construction throws std::runtime_error with a clear message when the binary
// or the model is missing or the server does not come up, so a suite that needs it fails.
#pragma once

#include "platform/process.h"

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class LlamaServer {
public:
    // `extra_args` go after the standard ones (e.g. {"--grammar", "root ::= \"Hi.\""}).
    explicit LlamaServer(std::vector<std::string> extra_args = {});
    ~LlamaServer();
    LlamaServer(const LlamaServer&) = delete;
    LlamaServer& operator=(const LlamaServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Stops the server (SIGTERM, then SIGKILL after 10 s); returns its exit code.
    int stop();

    static std::filesystem::path binary_path();
    static std::filesystem::path model_path();

private:
    process::Child child_;
    int port_ = 0;
    bool running_ = false;
    std::filesystem::path log_;
};

}  // namespace testsupport
