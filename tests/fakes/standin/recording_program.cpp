// Stand-in for a program that another program starts in the background: records how it was
// started into "<its own path>.record" (written whole, then renamed into place), one item a
// line: "arg <text>" per argument after the program name, "own_session <0|1>",
// "fd<N> <target>" for the standard streams, "other_fd <N>" for every further open
// descriptor, and "env KELVA_INDEXER_NO_REUSE=<value>" when that variable is set.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string link_target(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string("(closed)") : std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
    std::string self = link_target("/proc/self/exe");
    std::string out;
    for (int i = 1; i < argc; ++i) out += std::string("arg ") + argv[i] + "\n";
    out += std::string("own_session ") + (::getsid(0) == ::getpid() ? "1" : "0") + "\n";
    for (int fd = 0; fd < 3; ++fd) out += "fd" + std::to_string(fd) + " " + link_target("/proc/self/fd/" + std::to_string(fd)) + "\n";
    if (DIR* d = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            int fd = std::atoi(e->d_name);
            if (e->d_name[0] == '.' || fd < 3 || fd == own) continue;
            out += "other_fd " + std::to_string(fd) + " " + link_target("/proc/self/fd/" + std::to_string(fd)) + "\n";
        }
        ::closedir(d);
    }
    if (const char* v = std::getenv("KELVA_INDEXER_NO_REUSE")) out += std::string("env KELVA_INDEXER_NO_REUSE=") + v + "\n";
    std::string tmp = self + ".record.tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
        std::rename(tmp.c_str(), (self + ".record").c_str());
    }
    return 0;
}
