// Stand-in for llama-server as tallowmere starts it (`-m <model> --port <n> ...`): the scripted
// LLM server on 127.0.0.1:<n>, naming its model by the path it was given, whose chat answers
// never come. Writes its process id to "<its own path>.pid" once it listens, then serves
// until it is stopped.
#include "fakes/fake_llm_server.h"

#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    int port = 0;
    std::string model;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port") port = std::stoi(argv[++i]);
        else if (a == "-m") model = argv[++i];
    }
    if (port <= 0) {
        std::fprintf(stderr, "llama_standin: no --port\n");
        return 2;
    }
    fakes::FakeLlmServer server(port);
    server.set_model_id(model);
    fakes::FakeLlmReply never = fakes::FakeLlmReply::text("- never");
    never.hold = true;
    server.set_default(never);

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
