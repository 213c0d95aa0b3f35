// Starts the real llama-server (built by scripts/third_party/llama_server.sh) on a free
// loopback port with the generated random-weight test model, waits for /health, and stops it
// with SIGTERM. Construction throws std::runtime_error with a clear message when the binary
// or the model is missing or the server does not come up, so a suite that needs it fails.
#pragma once

#include "support/server_process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class LlamaServer : public ServerProcess {
public:
    // `extra_args` go after the standard ones (e.g. {"--grammar", "root ::= \"Hi.\""}).
    explicit LlamaServer(std::vector<std::string> extra_args = {});

    // Writes into `dir` a chat template that refuses, as several model families' templates
    // do, any request whose user and assistant messages do not alternate after the system
    // message, and returns the arguments that make the server apply it.
    static std::vector<std::string> alternating_template_args(const std::filesystem::path& dir);

    // The same template, which also renders the tool definitions into the prompt as the
    // templates of tool-capable models do.
    static std::vector<std::string> tools_template_args(const std::filesystem::path& dir);
    // How many replies the server cut at its context's end ("truncated = 1"), once every task
    // it began has ended (60 s at most).
    int replies_cut_at_context_end() const;
    // The prompt's tokens of every task the server finished, from its log (the tokens it held
    // at the end less those it generated), once every task it began has ended (60 s at most).
    std::vector<int> prompt_tokens_of_tasks() const;

    static std::filesystem::path binary_path();
    static std::filesystem::path model_path();
};

// A suite's one real server with `Context` tokens of context and the alternating template,
// started at the suite's first test and stopped after its last.
template <int Context>
class AlternatingLlamaSuite : public ::testing::Test {
protected:
    static constexpr int kContext = Context;
    static void TearDownTestSuite() {
        server_.reset();
        dir_.reset();
    }
    void SetUp() override {
        if (server_) return;
        dir_ = std::make_unique<TempDir>();
        std::vector<std::string> args = LlamaServer::alternating_template_args(dir_->path());
        args.insert(args.end(), {"-c", std::to_string(kContext)});
        try {
            server_ = std::make_unique<LlamaServer>(args);
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
    }
    static inline std::unique_ptr<TempDir> dir_;
    static inline std::unique_ptr<LlamaServer> server_;
};

}  // namespace testsupport

