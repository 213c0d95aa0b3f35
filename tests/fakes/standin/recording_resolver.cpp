// A name resolver for a child process (loaded with LD_PRELOAD): every host name it is asked
// for is appended to the file ZANDREL_RECORD_LOOKUPS names, and none resolves, as on a
// machine without a network. Numeric addresses and "localhost" resolve as usual.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void note(const char* name) {
    const char* path = std::getenv("ZANDREL_RECORD_LOOKUPS");
    if (!path) return;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[1100];
    int n = std::snprintf(line, sizeof line, "%s\n", name);
    if (n > 0) {
        auto len = static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
        if (::write(fd, line, len) < 0) {
        }
    }
    ::close(fd);
}

bool numeric(const char* node) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET, node, buf) == 1 || ::inet_pton(AF_INET6, node, buf) == 1;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    if (node && !numeric(node)) {
        note(node);
        if (std::strcmp(node, "localhost") != 0) return EAI_NONAME;
    }
    static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return real(node, service, hints, res);
}
