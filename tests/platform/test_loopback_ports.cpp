// Loopback ports: bind tests and the owners of listening sockets, from the kernel's own
// tables and from fixed table texts (another user's socket cannot be made in a test).
#include "platform/loopback_ports.h"
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(LoopbackPorts, AListeningPortCannotBeBoundAndIsOwnedByUs) {
    testsupport::LoopbackListener l;
    EXPECT_FALSE(loopback_ports::can_bind(l.port()));
    EXPECT_EQ(loopback_ports::listener_uids(l.port()), std::vector<uid_t>{::getuid()});
    EXPECT_TRUE(loopback_ports::listened_to_only_by(l.port(), ::getuid()));
    EXPECT_FALSE(loopback_ports::listened_to_only_by(l.port(), ::getuid() + 1));
    auto next = loopback_ports::first_bindable(l.port(), 50);
    ASSERT_TRUE(next.has_value());
    EXPECT_GT(*next, l.port());
}

TEST(LoopbackPorts, NobodyListeningMeansNoOwner) {
    int port;
    {
        testsupport::LoopbackListener l;
        port = l.port();
    }
    EXPECT_TRUE(loopback_ports::listener_uids(port).empty());
    EXPECT_FALSE(loopback_ports::listened_to_only_by(port, ::getuid()));
}

// A server that closes its side of a connection first leaves that connection in TIME_WAIT
// on its port: a server binding without SO_REUSEADDR cannot take the port for a minute, so
// it is not free.
TEST(LoopbackPorts, APortWithAConnectionInTimeWaitIsNotFree) {
    int port;
    {
        testsupport::LoopbackListener l;
        port = l.port();
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        int accepted = ::accept(l.fd(), nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        ::close(accepted);  // the server's side closes first: its end waits in TIME_WAIT
        char byte;
        EXPECT_EQ(::read(c, &byte, 1), 0);
        ::close(c);
    }
    EXPECT_FALSE(loopback_ports::can_bind(port));
    auto next = loopback_ports::first_bindable(port, 50);
    ASSERT_TRUE(next.has_value());
    EXPECT_NE(*next, port);
}

TEST(LoopbackPorts, ReadsOwnersFromBothKernelTables) {
    // Port 8080 is 1F90; states 0A listen, 01 established.
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0\n"
        "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 2 1 0\n"
        "   2: 0200007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 3 1 0\n"
        "   3: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1003        0 4 1 0\n"
        "   4: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1004        0 5 1 0\n";
    EXPECT_EQ(loopback_ports::listener_uids_in_table(tcp, 8080), (std::vector<uid_t>{1000, 1001}));
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000  2000        0 1 1 0\n"
        "   1: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000  2001        0 2 1 0\n"
        "   2: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000  2002        0 3 1 0\n";
    EXPECT_EQ(loopback_ports::listener_uids_in_table(tcp6, 8080), (std::vector<uid_t>{2000, 2001}));
    EXPECT_TRUE(loopback_ports::listener_uids_in_table("garbage\n\n", 8080).empty());
}

}  // namespace
