/*
 * Probes IPv4 loopback ports by binding them, and finds the users behind listening sockets by
 * parsing the kernel's TCP tables. The ownership check runs from listened_to_only_by through
 * listener_uids, which reads both tables, to listener_uids_in_table, which keeps the rows whose
 * state, port and address fit. Nothing is kept between calls and each answer is a snapshot, so a
 * port that could be bound a moment ago may be taken by the time the caller uses it.
 */
#include "platform/loopback_ports.h"

#include "platform/fs_util.h"
#include "platform/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace loopback_ports {

namespace {

constexpr const char* TCP_LISTEN = "0A";

// Up to eight hexadecimal digits.
std::optional<std::uint32_t> hex_number(std::string_view s) {
    // Eight digits fill 32 bits exactly; a ninth would shift the top digit out.
    if (s.empty() || s.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
}

// One 32-bit word as the kernel prints it: the in-memory bytes read as a host integer.
std::optional<std::uint32_t> hex_word(std::string_view s) {
    if (s.size() != 8) return std::nullopt;
    return hex_number(s);
}

// Does a socket bound to this address (kernel hex form) take connections to 127.0.0.1?
bool accepts_ipv4_loopback(std::string_view addr) {
    if (addr.size() == 8) {
        auto w = hex_word(addr);
        return w && (*w == htonl(INADDR_LOOPBACK) || *w == htonl(INADDR_ANY));
    }
    if (addr.size() != 32) return false;
    std::uint32_t words[4];
    for (int i = 0; i < 4; ++i) {
        auto w = hex_word(addr.substr(static_cast<std::size_t>(i) * 8, 8));
        if (!w) return false;
        words[i] = *w;
    }
    bool wildcard = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
    // The mapped form is ::ffff:127.0.0.1. A socket bound to ::1 fits neither test, since it takes
    // no IPv4 connections.
    bool mapped_loopback =
        words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) && words[3] == htonl(INADDR_LOOPBACK);
    return wildcard || mapped_loopback;
}

}  // namespace

bool can_bind(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // No SO_REUSEADDR: a port that still has connections in TIME_WAIT is not free for a
    // server that binds without it (whisper-server does).
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::optional<int> first_bindable(int start, int count) {
    // Numbers outside 1 to 65535 are skipped, not reported: start 65534 with count 5 tries just
    // 65534 and 65535.
    for (int port = start; port < start + count; ++port)
        if (port > 0 && port < 65536 && can_bind(port)) return port;
    return std::nullopt;
}

std::vector<uid_t> listener_uids_in_table(std::string_view table, int port) {
    std::vector<uid_t> uids;
    for (const auto& line : text::split(table, "\n")) {
        // The table's heading line falls out here too, because its fourth word is not the listen
        // state.
        auto f = text::split_ws(line);
        // sl local rem st queues timer retrnsmt uid ...
        if (f.size() < 8 || f[3] != TCP_LISTEN) continue;
        auto colon = f[1].rfind(':');
        if (colon == std::string::npos) continue;
        // The port is printed in plain hexadecimal with no byte swap, so 1F90 is 8080.
        auto p = hex_number(std::string_view(f[1]).substr(colon + 1));
        if (!p || static_cast<int>(*p) != port || !accepts_ipv4_loopback(std::string_view(f[1]).substr(0, colon)))
            continue;
        long long uid = 0;
        if (!text::parse_int(f[7], uid) || uid < 0) continue;
        uids.push_back(static_cast<uid_t>(uid));
    }
    return uids;
}

std::vector<uid_t> listener_uids(int port) {
    std::vector<uid_t> all;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = fs_util::try_read_file(table);
        if (!text) continue;
        auto some = listener_uids_in_table(*text, port);
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

bool listened_to_only_by(int port, uid_t uid) {
    auto uids = listener_uids(port);
    // Without this test the loop below would report success for a port nobody listens on.
    if (uids.empty()) return false;
    for (uid_t u : uids)
        if (u != uid) return false;
    return true;
}

}  // namespace loopback_ports
