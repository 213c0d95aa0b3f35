// A test installation of KELVA-AI: an install folder holding a copy of the program and a
// zandrel-core of the test's choice (the real one, the recording stand-in or a script), a
// shared data folder under PROGRAMDATA whose bin/llama holds the real llama-server, and a home
// folder with the assistant's quiet config.yaml.
#pragma once

#include "platform/process.h"
#include "support/llama_server.h"
#include "support/test_support.h"

#include <sys/stat.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace boottest {

namespace fs = std::filesystem;

inline fs::path built_program() { return testsupport::binary_dir() / "assistant" / "KELVA-AI"; }
inline fs::path built_core() { return testsupport::binary_dir() / "assistant" / "zandrel-core"; }
inline fs::path recording_program() { return testsupport::binary_dir() / "tests" / "recording_program"; }

inline constexpr const char* REPLY = "Hello there, friend.";

inline void write_script(const fs::path& p, const std::string& body) {
    testsupport::write_text(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
}

class Installation {
public:
    Installation() {
        fs::create_directories(install());
        fs::create_directories(models());
        fs::create_directories(llama_dir());
        fs::create_directories(docs());
        // An unusable wake threshold leaves zandrel-core without audio capture, so without a
        // window it runs its text prompt rather than the console voice loop.
        testsupport::write_text(docs() / "config.yaml", "tts_engine: none\nindex_on_shutdown: false\noww_threshold: none\n");
    }

    fs::path root() const { return tmp_.path(); }
    fs::path install() const { return tmp_ / "install"; }
    fs::path data() const { return tmp_ / "programdata" / "Morvane" / "KELVA-AI"; }
    fs::path models() const { return data() / "models"; }
    fs::path llama_dir() const { return data() / "bin" / "llama"; }
    fs::path logs() const { return data() / "logs"; }
    fs::path home() const { return tmp_ / "home"; }
    fs::path docs() const { return home() / "Documents" / "KELVA-AI"; }
    fs::path core_record() const { return install() / "zandrel-core.record"; }

    // KELVA-AI copied into the install folder, with the given zandrel-core beside it.
    fs::path install_program_with_core(const fs::path& core) {
        fs::copy_file(built_program(), install() / "KELVA-AI", fs::copy_options::overwrite_existing);
        fs::copy_file(core, install() / "zandrel-core", fs::copy_options::overwrite_existing);
        return install() / "KELVA-AI";
    }
    // A launcher of the real llama-server: small and light, and a grammar makes the random
    // test model answer REPLY.
    void install_real_llama_server() {
        write_script(llama_dir() / "llama-server",
                     "exec '" + testsupport::LlamaServer::binary_path().string() +
                         "' \"$@\" --no-webui -c 4096 -t 2 -np 1 --grammar 'root ::= \"" + REPLY + "\"'\n");
    }
    void add_model(const std::string& name) {
        fs::create_symlink(testsupport::LlamaServer::model_path(), models() / name);
    }

    std::map<std::string, std::string> env() const {
        return {{"HOME", home().string()},
                {"USERPROFILE", home().string()},
                {"APPDATA", (tmp_ / "appdata").string()},
                {"PROGRAMDATA", (tmp_ / "programdata").string()},
                {"XDG_CONFIG_HOME", (tmp_ / "xdg").string()},
                {"KELVA_NET_PROBE_ADDR", "127.0.0.1:9"},
                {"ZANDREL_GEO_URL", "http://127.0.0.1:9"},
                {"PATH", "/usr/bin:/bin"}};
    }

    process::RunResult run(const fs::path& program, std::vector<std::string> args = {}, const std::string& input = {},
                           std::map<std::string, std::string> extra_env = {}) const {
        args.insert(args.begin(), program.string());
        process::SpawnOptions opt;
        opt.env = env();
        for (auto& [k, v] : extra_env) (*opt.env)[k] = v;
        opt.cwd = root();
        return process::run(args, std::chrono::seconds(120), input, opt);
    }

    // The real KELVA-AI with its input kept open (zandrel-core then waits at its prompt) and
    // its output in out.txt and err.txt.
    // KELVA-AI (or the given program) with standard input kept open and its output in
    // out.txt / err.txt.
    process::Child start_with_open_input(const fs::path& program = built_program(),
                                         std::vector<std::string> args = {}) const {
        process::SpawnOptions opt;
        opt.env = env();
        opt.cwd = root();
        opt.stdin_mode = "pipe";
        opt.stdout_mode = (root() / "out.txt").string();
        opt.stderr_mode = (root() / "err.txt").string();
        args.insert(args.begin(), program.string());
        return process::spawn(args, opt);
    }
    std::string out_text() const { return testsupport::read_text(root() / "out.txt"); }

    std::string boot_log() const { return testsupport::read_text(logs() / "bootstrapper.log"); }
    std::vector<std::string> recorded_args() const {
        std::vector<std::string> args;
        std::ifstream in(core_record());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
        return args;
    }

    // Processes whose command line mentions this installation's folder, or that run inside it.
    std::vector<int> processes_left() const {
        std::vector<int> pids;
        DIR* d = ::opendir("/proc");
        if (!d) return pids;
        while (dirent* e = ::readdir(d)) {
            int pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
            std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string state;
            std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
            std::getline(st, state);
            bool zombie = state.find(") Z ") != std::string::npos;
            // searx names no path of ours on its command line, but runs in our data folder.
            std::error_code ec;
            std::string cwd = fs::read_symlink("/proc/" + std::string(e->d_name) + "/cwd", ec).string();
            bool ours = cmd.find(root().string()) != std::string::npos || cwd.rfind(root().string() + "/", 0) == 0;
            if (!zombie && ours) pids.push_back(pid);
        }
        ::closedir(d);
        return pids;
    }

private:
    testsupport::TempDir tmp_;
};

inline bool has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// The value after `option` in args, or "" when absent.
inline std::string value_of(const std::vector<std::string>& args, const std::string& option) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == option) return args[i + 1];
    return "";
}

}  // namespace boottest
