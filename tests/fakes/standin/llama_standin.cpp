// Stand-in for llama-server as tallowmere starts it (`-m <model> --port <n> ...`): the scripted
// LLM server on 127.0.0.1:<n>, naming its model by the path it was given, whose chat answers
// never come (with LLAMA_STANDIN_ANSWER set: that text, at once). Writes its process id to
// "<its own path>.pid" once it listens, then serves until it is stopped.
// With --crash-after-probe first (the way KELVA-AI starts it, `--port <n> --model <path>`), it
// ends with code 3 once the first request has come in and been read, as a server that fails
// while its model loads: its side of that connection closes first, so the port is left in
// TIME_WAIT with nothing listening on it.
// With --answer <text> first, every chat request is answered with that text at once (whole or
// streamed, as asked) and no pid file is written: a model server of its own for a test.
#include "fakes/fake_llm_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

[[noreturn]] void crash_after_probe(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        std::fprintf(stderr, "llama_standin: couldn't bind port %d\n", port);
        ::_exit(1);
    }
    int conn = ::accept(fd, nullptr, nullptr);
    // Read the whole request: unread bytes would make the close a reset, leaving no TIME_WAIT.
    std::string request;
    char buf[1024];
    while (conn >= 0 && request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    std::fprintf(stderr, "llama_standin: the model failed to load\n");
    ::_exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string model;
    const bool crash = argc > 1 && std::string(argv[1]) == "--crash-after-probe";
    std::optional<std::string> answer;
    if (argc > 2 && std::string(argv[1]) == "--answer") answer = argv[2];
    for (int i = crash ? 2 : answer ? 3 : 1; i + 1 < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port") port = std::stoi(argv[++i]);
        else if (a == "-m" || a == "--model") model = argv[++i];
    }
    if (port <= 0) {
        std::fprintf(stderr, "llama_standin: no --port\n");
        return 2;
    }
    if (crash) crash_after_probe(port);
    fakes::FakeLlmServer server(port);
    if (answer) {
        server.set_default_text(*answer);
        for (;;) ::pause();
    }
    server.set_model_id(model);
    if (const char* scripted = std::getenv("LLAMA_STANDIN_ANSWER")) {
        server.set_default(fakes::FakeLlmReply::text(scripted));
    } else {
        fakes::FakeLlmReply never = fakes::FakeLlmReply::text("- never");
        never.hold = true;
        server.set_default(never);
    }

    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string path(self, static_cast<std::size_t>(n));
        if (FILE* f = std::fopen((path + ".pid.tmp").c_str(), "w")) {
            std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
            std::fclose(f);
            std::rename((path + ".pid.tmp").c_str(), (path + ".pid").c_str());
        }
    }
    for (;;) ::pause();
}
