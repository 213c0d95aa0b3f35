/*
 * Terminates HTTPS for a plain HTTP backend on loopback, using a self-signed certificate built at
 * construction. The constructor writes that certificate out, binds a free port and starts an
 * accept thread, which hands a connection to its own relay thread. A relay reads one request head,
 * forwards it with closing forced, and copies bytes back until the backend closes. Destruction
 * stops the accept thread first, then waits for the relays, since they use the shared TLS context.
 */
#include "fakes/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace fakes {

// Keeps the OpenSSL types out of the header. The owner's destructor has to be defined after this
// struct, because unique_ptr needs the complete type to delete it.
struct TlsFront::Tls {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    SSL_CTX* ctx = nullptr;
    std::mutex mu;  // guards TlsFront::connections_
    // Also runs when the TlsFront constructor throws, as the member is already built by then, so
    // any of the pointers may still be null.
    ~Tls() {
        if (ctx) SSL_CTX_free(ctx);
        if (cert) X509_free(cert);
        if (key) EVP_PKEY_free(key);
    }
};

namespace {

// A certificate for `host`, signed by its own key, that a client may take as its own authority.
void make_certificate(EVP_PKEY*& key, X509*& cert, const std::string& host) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // X.509 versions count from zero: 2 means v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting a minute in the past tolerates a small clock difference; validity ends 24 hours
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    // Issuer equals subject, which together with CA:TRUE lets a client use this one certificate as
    // its trust root.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    const std::string san = "DNS:" + host;
    const std::pair<int, std::string> extensions[] = {
        {NID_subject_alt_name, san}, {NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,digitalSignature,keyCertSign"}};
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
        if (!ext) throw std::runtime_error("TlsFront: certificate extension refused");
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    X509_sign(cert, key, EVP_sha256());
}

// Loops because send may take only part of the data; false means the connection failed before
// everything was sent.
bool send_all_plain(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The request head with its own Connection headers replaced by "Connection: close", so the
// backend ends its answer by closing and the relay ends with it.
std::string closing_request(const std::string& request) {
    const std::size_t end = request.find("\r\n\r\n");
    std::string out;
    std::size_t at = 0;
    // The last header line ends at `end`, so the step past its line break moves `at` beyond `end`
    // and stops the loop. The caller must pass a request holding the blank line.
    while (at < end) {
        std::size_t eol = request.find("\r\n", at);
        const std::string line = request.substr(at, eol - at);
        std::string name = line.substr(0, line.find(':'));
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The request line at offset 0 is kept whatever it looks like; other names are compared in
        // lower case, so "CONNECTION: keep-alive" is dropped too.
        if (at == 0 || name != "connection") out += line + "\r\n";
        at = eol + 2;
    }
    return out + "Connection: close\r\n\r\n";
}

}  // namespace

TlsFront::TlsFront(const std::string& host, int backend_port, const std::filesystem::path& ca_file)
    : host_(host), backend_port_(backend_port), tls_(std::make_unique<Tls>()) {
    make_certificate(tls_->key, tls_->cert, host);
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(tls_->ctx, tls_->cert);
    SSL_CTX_use_PrivateKey(tls_->ctx, tls_->key);
    FILE* f = std::fopen(ca_file.c_str(), "w");
    if (!f) throw std::runtime_error("TlsFront: cannot write " + ca_file.string());
    PEM_write_X509(f, tls_->cert);
    std::fclose(f);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
        throw std::runtime_error("TlsFront: cannot listen");
    // Port 0 let the kernel choose, so the real port has to be read back for url() and port().
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: serve() needs the listening socket and the TLS context in place.
    accept_thread_ = std::thread([this] { serve(); });
}

TlsFront::~TlsFront() {
    // Set before the shutdown, so a connection accepted at that moment is closed instead of
    // getting a relay thread. The listener is closed only after the join, so accept never runs on
    // a reused descriptor.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(fd_);
    // No lock is needed here: the accept thread, the only one that appends, has ended.
    for (auto& t : connections_) t.join();
}

std::string TlsFront::url(const std::string& path) const {
    return "https://" + host_ + ":" + std::to_string(port_) + path;
}

void TlsFront::serve() {
    for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (stopping_) {
            ::close(c);
            return;
        }
        std::lock_guard<std::mutex> lk(tls_->mu);
        connections_.emplace_back([this, c] { relay(c); });
    }
}

// The request's head from the client (a GET carries no body), the backend's whole answer back.
void TlsFront::relay(int client) {
    // A client that hangs up early must not end the test binary; only this thread ignores it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // Limits each single read to 30 seconds, so a silent peer can't block the destructor's join
    // forever.
    timeval wait{30, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL* ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, client);
    std::string request;
    if (SSL_accept(ssl) == 1) {
        char buf[4096];
        // A head may arrive in pieces, even split inside the blank line, so the whole buffer is
        // searched again after each read.
        while (request.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
    }
    int backend = -1;
    // False after a failed handshake, a timeout or an early close; the backend is then not
    // contacted.
    if (request.find("\r\n\r\n") != std::string::npos) {
        backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(backend_port_));
        ::setsockopt(backend, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && send_all_plain(backend, closing_request(request))) {
            // Counted once the request is sent, before any answer returns, so a client that has
            // its answer finds it counted.
            ++relayed_;
            char buf[16384];
            for (;;) {
                ssize_t n = ::recv(backend, buf, sizeof buf, 0);
                if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
            }
        }
        ::close(backend);
    }
    SSL_shutdown(ssl);
    // SSL_set_fd leaves the socket owned by the caller, so it is closed separately.
    SSL_free(ssl);
    ::close(client);
}

}  // namespace fakes
