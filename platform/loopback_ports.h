// Loopback TCP ports: whether a port can be bound on 127.0.0.1, the first such port of a
// range, and who owns the sockets listening on a port (from the kernel's socket tables), so
// a program can tell a server of its own user from another user's.
// Thread-safe: plain functions.
#pragma once

#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace loopback_ports {

// Binds an IPv4 stream socket to 127.0.0.1:port, without SO_REUSEADDR (as the strictest
// server binds), and closes it again.
// False when the bind fails; throws std::system_error when no socket can be made at all.
bool can_bind(int port);
// The first port from start to start + count - 1 that can_bind accepts.
std::optional<int> first_bindable(int start, int count);

// Owners (user ids) of the listening sockets that take connections to 127.0.0.1:port:
// bound to 127.0.0.1 or the IPv4 wildcard, or over IPv6 to the wildcard or to the mapped
// form of 127.0.0.1. One entry per socket; empty when none is found.
std::vector<uid_t> listener_uids(int port);
// The same, read from the text of /proc/net/tcp or /proc/net/tcp6.
std::vector<uid_t> listener_uids_in_table(std::string_view table, int port);
// True when at least one socket listens there and every such socket belongs to `uid`.
bool listened_to_only_by(int port, uid_t uid);

}  // namespace loopback_ports
