// A real outside server started as a child on a free loopback port, waited for until its
// health path answers 200, and stopped with SIGTERM (SIGKILL after 10 s). Construction throws
// std::runtime_error with a clear message when the binary or model is missing or the server
// does not come up, so a suite that needs it fails loudly.
#pragma once

#include "platform/process.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A loopback port that was free a moment ago: bound, read back and closed, never listening,
// so a connect to it is refused until someone else takes it.
int free_loopback_port();

// A loopback port kept for a server that comes and goes: bound with SO_REUSEADDR and
// SO_REUSEPORT but never listening, so a connect is refused while no server holds it, nobody
// else can take it in between, and a server that sets both options may listen on it.
class HeldLoopbackPort {
public:
    HeldLoopbackPort();
    ~HeldLoopbackPort();
    HeldLoopbackPort(const HeldLoopbackPort&) = delete;
    HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Sets SO_REUSEADDR and SO_REUSEPORT on a socket about to listen on a held port.
void share_held_port(int fd);

class ServerProcess {
public:
    struct Spec {
        std::string name;                 // "llama-server"
        std::filesystem::path binary;
        std::filesystem::path model;
        std::string fetch_hint;           // which script builds it
        std::string health_path;          // "/health"
        std::function<std::vector<std::string>(int port)> argv;
    };
    explicit ServerProcess(Spec spec);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int stop();
    // What the server has written to its output so far.
    std::string output() const;

private:
    process::Child child_;
    int port_ = 0;
    bool running_ = false;
    std::filesystem::path log_;
};

}  // namespace testsupport
