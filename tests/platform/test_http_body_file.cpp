/*
 * Checks that a request body read from a file on disk reaches a real HTTP server intact, also
 * after a redirect, and that an absent file fails before anything is sent. The tests put a file
 * name into a request, send it through an HttpSession to a loopback server, and compare the result
 * with what the server's handler recorded. The handler runs on a server thread, so the record is
 * read under the server's mutex.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "support/test_support.h"

namespace {

// Loopback server that records each request's method, body and Content-Length.
class EchoServer {
public:
    EchoServer() {
        // Fields are overwritten by the next request, so a test sees the last one that reached
        // /store.
        auto record = [this](const httplib::Request& q, httplib::Response& r) {
            std::lock_guard lock(mu_);
            method = q.method;
            body = q.body;
            length = q.get_header_value("Content-Length");
            r.set_content("stored " + std::to_string(q.body.size()), "text/plain");
        };
        srv_.Put("/store", record);
        srv_.Post("/store", record);
        srv_.Patch("/store", record);
        srv_.Put("/moved", [this](const httplib::Request& q, httplib::Response& r) {
            r.status = 307;  // keeps the method and body: the file must be sent again
            r.set_header("Location", "http://127.0.0.1:" + std::to_string(port_) + "/store");
            (void)q;
        });
        // Binding here fixes the port before the thread starts, so url() and the /moved handler
        // can use it as soon as the server answers.
        port_ = srv_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
        while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~EchoServer() {
        // stop() makes listen_after_bind return. Without that join() would block, and without
        // join() destroying a running std::thread would terminate the program.
        srv_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // Guards the three strings below. It is public so that tests can hold it while they compare.
    std::mutex mu_;
    std::string method, body, length;

private:
    httplib::Server srv_;
    int port_ = 0;
    std::thread thread_;
};

std::string write_file(const testsupport::TempDir& dir, const std::string& name, std::size_t size) {
    std::string data(size, '\0');
    // The i / 1024 term shifts the pattern from one 1 KiB block to the next: byte 0 is 0 and byte
    // 1024 is 1. A skipped or swapped block therefore shows up in the comparison.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7919 + i / 1024) % 256);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a request opens it.
    std::ofstream(dir / name, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
}

TEST(HttpBodyFile, SendsTheFileWithItsLengthForEachMethod) {
    testsupport::TempDir dir;
    EchoServer server;
    struct Case {
        const char* method;
        std::size_t size;
    };
    // The sizes run from 3145745 bytes down to a single byte and an empty file, which must still
    // announce a Content-Length of 0.
    for (Case c : {Case{"PUT", 3 * 1024 * 1024 + 17}, Case{"POST", 70000}, Case{"PATCH", 1}, Case{"PUT", 0}}) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.size));
        const std::string data = write_file(dir, "body.bin", c.size);
        http::Request req;
        req.method = c.method;
        req.url = server.url("/store");
        req.body_file = dir / "body.bin";
        req.headers.set("Content-Type", "application/octet-stream");
        http::HttpSession session;
        http::Response resp = session.request(req);
        ASSERT_TRUE(resp.ok()) << resp.error << " " << resp.status << " " << resp.body;
        EXPECT_EQ(resp.body, "stored " + std::to_string(c.size));
        std::lock_guard lock(server.mu_);
        EXPECT_EQ(server.method, c.method);
        EXPECT_EQ(server.length, std::to_string(c.size));
        EXPECT_TRUE(server.body == data);
    }
}

TEST(HttpBodyFile, SentAgainAfterARedirectThatKeepsTheBody) {
    testsupport::TempDir dir;
    EchoServer server;
    const std::string data = write_file(dir, "body.bin", 200000);
    http::Request req;
    req.method = "PUT";
    // The first PUT ends in a 307, so the session has to supply the file from its beginning a
    // second time for /store.
    req.url = server.url("/moved");
    req.follow_redirects = true;
    req.body_file = dir / "body.bin";
    http::HttpSession session;
    http::Response resp = session.request(req);
    ASSERT_TRUE(resp.ok()) << resp.error;
    std::lock_guard lock(server.mu_);
    EXPECT_TRUE(server.body == data);
}

TEST(HttpBodyFile, MissingFileFailsWithoutSendingAndAStringBodyWins) {
    testsupport::TempDir dir;
    EchoServer server;
    http::HttpSession session;
    http::Request req;
    req.method = "PUT";
    req.url = server.url("/store");
    req.body_file = dir / "absent.bin";
    http::Response resp = session.request(req);
    EXPECT_EQ(resp.error_kind, http::ErrorKind::Other);
    EXPECT_NE(resp.error.find("absent.bin"), std::string::npos);
    EXPECT_EQ(resp.status, 0);
    {
        std::lock_guard lock(server.mu_);
        // Still empty because the handler never ran: the failure came before a request went out.
        EXPECT_EQ(server.method, "");
    }

    // body_file still names the absent file, so success here shows that a set body takes
    // precedence over it.
    req.body = "inline";
    resp = session.request(req);
    ASSERT_TRUE(resp.ok()) << resp.error;
    std::lock_guard lock(server.mu_);
    EXPECT_EQ(server.body, "inline");
}

}  // namespace
