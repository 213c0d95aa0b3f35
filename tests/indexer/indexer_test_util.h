// A test installation of tallowmere: the install folder (config.yaml, indexer/tallowmere,
// bin/embedding with the committed test embedder), a shared data folder whose bin/llama
// holds a launcher of the real llama-server (a grammar makes the random test model answer
// one known insight), a models folder and a home folder with the Documents data folder.
// Model files get a name unique to the test, so a server of a test running beside it is
// never taken for this one's.
#pragma once

#include "platform/process.h"
#include "support/llama_server.h"
#include "support/test_support.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <utility>
#include <string>
#include <vector>

namespace indexertest {

namespace fs = std::filesystem;

inline constexpr const char* INSIGHT = "- Enjoys green tea in the garden";

inline std::string grammar_arg() { return std::string("root ::= \"") + INSIGHT + "\""; }

inline fs::path memory_data() { return testsupport::source_dir() / "tests" / "data" / "memory"; }

inline std::string conversation_line(const std::string& ts, const std::string& user, const std::string& assistant) {
    return "{\"timestamp\": \"" + ts +
           "\", \"context\": [{\"role\": \"system\", \"content\": \"You are a helpful assistant.\"}, "
           "{\"role\": \"user\", \"content\": \"" +
           user + "\"}, {\"role\": \"assistant\", \"content\": \"" + assistant + "\"}]}\n";
}

class Installation {
public:
    Installation() {
        fs::create_directories(install() / "indexer");
        testsupport::write_text(install() / "config.yaml", "llm_primary_url: http://127.0.0.1:8080\n");
        fs::copy_file(testsupport::binary_dir() / "indexer" / "tallowmere", program());
        fs::create_directories(install() / "bin" / "embedding");
        fs::copy_file(memory_data() / "model.onnx", install() / "bin" / "embedding" / "model.onnx");
        fs::copy_file(memory_data() / "tokenizer.json", install() / "bin" / "embedding" / "tokenizer.json");
        fs::create_directories(data() / "models");
        fs::create_directories(home());
    }

    fs::path root() const { return tmp_.path(); }
    fs::path install() const { return tmp_ / "install"; }
    fs::path program() const { return install() / "indexer" / "tallowmere"; }
    fs::path data() const { return tmp_ / "data"; }
    fs::path models() const { return data() / "models"; }
    fs::path llama_dir() const { return data() / "bin" / "llama"; }
    fs::path home() const { return tmp_ / "home"; }
    fs::path docs() const { return home() / "Documents" / "KELVA-AI"; }
    fs::path conversations() const { return docs() / "conversations"; }
    fs::path bio() const { return docs() / "memory" / "user_biography.md"; }
    fs::path indexer_log() const { return data() / "logs" / "memory_indexer.log"; }
    std::string model_name() const { return "test-" + tmp_.path().filename().string() + ".gguf"; }

    // The test model under this test's own name, as a link into the third-party folder.
    fs::path add_model() const {
        fs::path m = models() / model_name();
        fs::create_symlink(testsupport::LlamaServer::model_path(), m);
        return m;
    }

    // bin/llama/llama-server: runs the real server with the grammar and two threads. With
    // fail_on_gpu, a start with GPU layers fails the way a missing GPU does.
    void add_llama_launcher(bool fail_on_gpu = false) const {
        std::string script = "#!/bin/sh\n";
        if (fail_on_gpu)
            script += "for a in \"$@\"; do if [ \"$a\" = \"-ngl\" ]; then echo 'no usable GPU found'; exit 1; fi; done\n";
        script += "exec '" + testsupport::LlamaServer::binary_path().string() + "' \"$@\" -t 2 -np 1 --grammar '" +
                  grammar_arg() + "'\n";
        fs::path p = llama_dir() / "llama-server";
        testsupport::write_text(p, script);
        ::chmod(p.c_str(), 0755);
    }

    void add_conversation(const std::string& day, const std::string& user_text) const {
        testsupport::write_text(conversations() / (day + "_training.jsonl"),
                                conversation_line(day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2) + "_190000",
                                                  user_text, "That sounds lovely."));
    }

    // Put before the program on its command line (a program that runs it as another user).
    std::vector<std::string> launcher;

    // Runs the installed program with a clean environment of this installation.
    process::RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> extra_env = {},
                           std::chrono::minutes bound = std::chrono::minutes(4)) const {
        auto [argv, opts] = command(args, std::move(extra_env));
        return process::run(argv, bound, {}, opts);
    }
    // The same, started without waiting for it.
    process::Child start(const std::vector<std::string>& args, std::map<std::string, std::string> extra_env = {}) const {
        auto [argv, opts] = command(args, std::move(extra_env));
        opts.stdout_mode = opts.stderr_mode = "null";
        return process::spawn(argv, opts);
    }

    // bin/llama/llama-server: the stand-in whose chat answers never come.
    fs::path add_llama_standin() const {
        fs::path p = llama_dir() / "llama-server";
        fs::create_directories(llama_dir());
        fs::copy_file(LLAMA_STANDIN, p);
        return p;
    }

    std::string log_text() const {
        std::error_code ec;
        return fs::exists(indexer_log(), ec) ? testsupport::read_text(indexer_log()) : std::string();
    }

private:
    std::pair<std::vector<std::string>, process::SpawnOptions> command(const std::vector<std::string>& args,
                                                                       std::map<std::string, std::string> extra_env) const {
        std::map<std::string, std::string> env = {{"HOME", home().string()},
                                                  {"XDG_CONFIG_HOME", (home() / ".config").string()},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"ORT_DISABLE_TELEMETRY", "1"}};
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(keep)) env[keep] = v;
        for (auto& [k, v] : extra_env) env[k] = v;
        std::vector<std::string> argv = launcher;
        argv.push_back(program().string());
        argv.insert(argv.end(), args.begin(), args.end());
        process::SpawnOptions opts;
        opts.env = env;
        opts.cwd = root();
        return {argv, opts};
    }

    testsupport::TempDir tmp_;
};

inline bool has(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

}  // namespace indexertest
