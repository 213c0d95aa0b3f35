// TLS in front of a loopback fake: a listener on 127.0.0.1 (port 0) that takes HTTPS with a
// certificate made for the test and issued for `host` (its own issuer), reads each request and
// relays it to the plain HTTP fake on `backend_port`, and the answer back. One request per
// connection, as the fakes answer. The certificate's PEM is written to `ca_file` for the
// client to trust. Thread-safe: one thread per connection.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

class TlsFront {
public:
    TlsFront(const std::string& host, int backend_port, const std::filesystem::path& ca_file);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    int port() const { return port_; }
    // "https://<host>:<port>" + path
    std::string url(const std::string& path) const;
    // Requests relayed to the backend so far.
    int relayed() const { return relayed_.load(); }

private:
    struct Tls;
    void serve();
    void relay(int client);

    std::string host_;
    int backend_port_;
    std::unique_ptr<Tls> tls_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> relayed_{0};
    std::thread accept_thread_;
    std::vector<std::thread> connections_;
    std::atomic<bool> stopping_{false};
};

}  // namespace fakes
