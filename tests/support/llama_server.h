// Starts the real llama-server (built by scripts/third_party/llama_server.sh) on a free
// loopback port with the generated random-weight test model, waits for /health, and stops it
// with SIGTERM. Construction throws std::runtime_error with a clear message when the binary
// or the model is missing or the server does not come up, so a suite that needs it fails.
#pragma once

#include "support/server_process.h"

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class LlamaServer : public ServerProcess {
public:
    // `extra_args` go after the standard ones (e.g. {"--grammar", "root ::= \"Hi.\""}).
    explicit LlamaServer(std::vector<std::string> extra_args = {});

    static std::filesystem::path binary_path();
    static std::filesystem::path model_path();
};

}  // namespace testsupport
