/*
 * Plays a device portal on loopback: it serves themes, models, a wake-word answer and a small
 * backup store, and can be told to fail, stall, pad or slow down. Requests of four HTTP methods
 * meet in one handler, which records them, applies the faults in a fixed order, checks the
 * credential and then picks the answer by path. State is guarded by one mutex, held while an
 * answer is prepared; stalls and backup downloads run outside it and rely on atomics. The
 * destructor raises a closing flag before stopping the server, so that stalled handlers let go.
 */
#include "fakes/fake_portal.h"

#include "platform/crypto.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <set>
#include <thread>

namespace fakes {

using OJson = nlohmann::ordered_json;

struct FakePortal::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mu;
    std::string credential;
    // Zero means no blanket failure.
    int fail_status = 0;
    std::string fail_body;
    bool unauthorized = false;
    std::size_t pad_to = 0;
    std::map<std::pair<std::string, std::string>, Scripted> scripted;
    std::vector<std::pair<OJson, std::string>> themes;
    OJson models = OJson::array();
    // Sent as JSON null until set_models() gives a value.
    OJson assigned = nullptr;
    OJson wake_word = {{"success", true}, {"data", nullptr}};
    std::vector<StoredBackup> store;  // newest first
    std::vector<Seen> seen;
    // The atomics from here on are used by code that runs without mu: download providers, stalled
    // handlers and the getters that a test polls.
    std::atomic<std::size_t> throttle_bytes{0};
    std::atomic<int> throttle_pause_ms{0};
    std::atomic<std::uint64_t> sent{0};
    std::set<std::pair<std::string, std::string>> stalled;
    std::atomic<std::size_t> stalls_taken{0};
    std::atomic<std::size_t> stalls_hung_up{0};
    std::atomic<bool> closing{false};
    int port = 0;

    // This server's socket of the connection from addr:peer_port (handlers are not given it).
    int socket_of(const std::string& addr, int peer_port) const {
        std::error_code ec;
        // Walks the process's open descriptors. The error code keeps an unreadable directory from
        // throwing on opening, in which case the result is -1.
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            int fd = -1;
            try {
                fd = std::stoi(e.path().filename().string());
            } catch (...) {
                continue;
            }
            sockaddr_in peer{}, local{};
            socklen_t plen = sizeof peer, llen = sizeof local;
            // Skips descriptors that are not connected IPv4 sockets, such as files and listening
            // sockets.
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 || peer.sin_family != AF_INET) continue;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            // A client in the same process has a socket on this connection too, with the ends
            // swapped. With the portal on port 40000 and the client on 50000, only the portal's
            // socket has 40000 as its local and 50000 as its peer port.
            if (ntohs(peer.sin_port) == peer_port && ntohs(local.sin_port) == port && addr == text) return fd;
        }
        return -1;
    }

    // Answers nothing until the client hangs up (counted) or the portal closes.
    void stall_until_hang_up(const httplib::Request& req) {
        // Counted at the start, so a test can wait until a request is really stuck before it acts.
        ++stalls_taken;
        const int fd = socket_of(req.remote_addr, req.remote_port);
        while (!closing.load()) {
            // Without a socket to watch, a hang-up cannot be seen, and the request stays stalled
            // until the portal closes.
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            // The 50 ms limit brings the loop back to check the closing flag even when the client
            // stays silent.
            if (::poll(&p, 1, 50) <= 0) continue;
            char c;
            // A peek that returns 0 is the end of the client's stream. Peeking leaves any bytes in
            // place for the server to read.
            if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) || ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                ++stalls_hung_up;
                return;
            }
            // Unread bytes make poll() return at once each time; the sleep keeps that from
            // becoming a busy loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    static std::uint64_t size_of(const StoredBackup& b) {
        std::error_code ec;
        // The error-code form is used so that a missing file does not throw.
        return b.file.empty() ? b.data.size() : static_cast<std::uint64_t>(std::filesystem::file_size(b.file, ec));
    }

    // Streams a stored backup, from memory or its file, at the throttled pace.
    void send_backup(const StoredBackup& b, httplib::Response& res) {
        // The provider runs after handle() has returned and released mu, when the store may
        // already have changed. It therefore works on its own copy of the data, or its own open
        // file.
        auto data = std::make_shared<std::string>(b.data);
        std::shared_ptr<std::ifstream> in;
        if (!b.file.empty()) in = std::make_shared<std::ifstream>(b.file, std::ios::binary);
        res.set_content_provider(
            static_cast<std::size_t>(size_of(b)), "application/octet-stream",
            [this, data, in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                const std::size_t step = throttle_bytes.load();
                // Without a throttle a piece is at most 1 MiB. With a throttle of 4096, a backup
                // of 10000 bytes goes out as 4096, 4096 and 1808.
                std::size_t n = std::min<std::size_t>(length, step ? step : 1 << 20);
                std::string buf;
                if (in) {
                    buf.resize(n);
                    in->seekg(static_cast<std::streamoff>(offset));
                    in->read(buf.data(), static_cast<std::streamsize>(n));
                    // Shrinks the buffer to what was really read, so a file that ends early does
                    // not send filler.
                    buf.resize(static_cast<std::size_t>(in->gcount()));
                } else {
                    buf = data->substr(offset, n);
                }
                // An empty piece means the file holds less than the announced length; returning
                // false breaks off the transfer instead of looping forever.
                if (buf.empty() || !sink.write(buf.data(), buf.size())) return false;
                sent += buf.size();
                // Both throttle values are read anew for each piece, so a test can change the pace
                // in the middle of a download.
                if (step) std::this_thread::sleep_for(std::chrono::milliseconds(throttle_pause_ms.load()));
                return true;
            });
    }

    void json_answer(httplib::Response& res, int status, OJson body) {
        std::string text = body.dump();
        // Reads pad_to, so mu must be held. The filler makes up the difference and its key comes
        // on top: {"success":true} has 16 bytes, so padding to 100 adds 84 letters and 13 bytes of
        // key and quotes, 113 in all. The target is thus a lower bound.
        if (pad_to > text.size() && body.is_object()) {
            body["padding"] = std::string(pad_to - text.size(), 'x');
            text = body.dump();
        }
        res.status = status;
        res.set_content(text, "application/json");
    }

    void handle(const std::string& method, const httplib::Request& req, httplib::Response& res) {
        // Held for the whole request except a stall, so requests are answered one at a time,
        // although the bytes of a backup are sent later.
        std::unique_lock lock(mu);
        Seen s;
        s.method = method;
        s.path = req.target;
        for (const auto& [k, v] : req.headers) {
            std::string lk = k;
            std::transform(lk.begin(), lk.end(), lk.begin(), [](unsigned char c) { return std::tolower(c); });
            // Names are lowercased so tests can look them up in one spelling; of a repeated header
            // the last value stays.
            s.headers[lk] = v;
        }
        s.body = req.body;
        // Recorded before faults and the credential check, so requests that were failed or refused
        // are seen as well.
        seen.push_back(s);
        // Matches the path without its query, unlike scripted answers, which compare the full
        // target.
        if (stalled.count({method, req.path})) {
            // Without this, one stalled request would block the others and the test's own calls.
            lock.unlock();
            stall_until_hang_up(req);
            res.status = 503;
            return;
        }

        // Wins over scripted answers, and like them comes before the credential check, so neither
        // needs a valid one.
        if (fail_status) {
            res.status = fail_status;
            res.set_content(fail_body, "application/json");
            return;
        }
        auto sc = scripted.find({method, req.target});
        if (sc != scripted.end()) {
            res.status = sc->second.status;
            for (const auto& [k, v] : sc->second.headers) res.set_header(k, v);
            res.set_content(sc->second.body, "application/json");
            return;
        }
        const std::string auth = req.get_header_value("Authorization");
        // An empty credential turns the check off, but answer_401() refuses requests even then.
        if (unauthorized || (!credential.empty() && auth != "Bearer " + credential)) {
            json_answer(res, 401, {{"success", false}, {"error", "Invalid device credential."}});
            return;
        }
        const std::string path = req.path;
        if (method == "GET" && path == "/api/v1/themes.php") {
            OJson list = OJson::array();
            for (const auto& t : themes) list.push_back(t.first);
            json_answer(res, 200, {{"success", true}, {"data", {{"themes", list}}}});
        } else if (method == "GET" && path == "/api/v1/themes.zip.php") {
            std::string id = req.get_param_value("id");
            for (const auto& t : themes) {
                // Compared as text, so an id of "07" does not find theme 7. Themes without an id
                // can be listed but not fetched.
                if (t.first.contains("id") && std::to_string(t.first["id"].get<long long>()) == id) {
                    res.set_header("X-Theme-Zip-Sum", crypto::sha256_hex(t.second));
                    res.set_content(t.second, "application/zip");
                    return;
                }
            }
            json_answer(res, 404, {{"success", false}, {"error", "Unknown theme pack."}});
        } else if (method == "GET" && path == "/api/v1/models.php") {
            json_answer(res, 200, {{"success", true}, {"data", {{"models", models}, {"assigned", assigned}}}});
        } else if (method == "GET" && path == "/api/v1/oww/device.php") {
            json_answer(res, 200, wake_word);
        } else if (path == "/api/v1/backup.php") {
            // Passes on whatever method came in; backup() itself answers 405 to the ones it does
            // not know.
            backup(method, req, res);
        } else {
            json_answer(res, 404, {{"success", false}, {"error", "Not found."}});
        }
    }

    // Runs with mu held by handle(), which the store and json_answer() both need.
    void backup(const std::string& method, const httplib::Request& req, httplib::Response& res) {
        const std::string sum = req.get_param_value("sum");
        auto it = std::find_if(store.begin(), store.end(), [&](const StoredBackup& b) { return b.sum == sum; });
        if (method == "PUT") {
            // Checked before the store is touched, so a damaged upload leaves the existing backups
            // as they were.
            if (crypto::sha256_hex(req.body) != sum) {
                json_answer(res, 400, {{"success", false}, {"error", "Backup hash does not match its content."}});
                return;
            }
            long long keep = 3;
            try {
                // A missing or unreadable number leaves 3. Zero and negative values become 1, so
                // the backup just uploaded is not trimmed away again.
                keep = std::max(1LL, std::stoll(req.get_param_value("keep")));
            } catch (...) {
            }
            long long created = 0;
            try {
                created = std::stoll(req.get_header_value("X-Backup-Created"));
            } catch (...) {
            }
            // An upload of a known sum replaces the old entry and moves to the front. The erase
            // has to precede the insert, which would invalidate the iterator.
            if (it != store.end()) store.erase(it);
            store.insert(store.begin(), StoredBackup{sum, created, req.body});
            // Newest come first, so cutting the tail drops the oldest: with keep at 3, a fourth
            // distinct backup pushes out the one stored longest ago.
            if (store.size() > static_cast<std::size_t>(keep)) store.resize(static_cast<std::size_t>(keep));
            json_answer(res, 200, {{"success", true}, {"data", {{"sum", sum}}}});
        } else if (method == "GET" && sum.empty()) {
            OJson list = OJson::array();
            for (const auto& b : store) {
                list.push_back({{"sum", b.sum}, {"date", b.created}, {"bytes", size_of(b)}});
            }
            json_answer(res, 200, {{"success", true}, {"data", {{"backups", list}}}});
        } else if (method == "GET") {
            if (it == store.end()) {
                json_answer(res, 404, {{"success", false}, {"error", "No such backup."}});
                return;
            }
            send_backup(*it, res);
        } else if (method == "DELETE") {
            if (it == store.end()) {
                json_answer(res, 404, {{"success", false}, {"error", "No such backup."}});
                return;
            }
            store.erase(it);
            json_answer(res, 200, {{"success", true}});
        } else {
            json_answer(res, 405, {{"success", false}, {"error", "Method not allowed."}});
        }
    }
};

FakePortal::FakePortal(std::string credential) : impl_(std::make_unique<Impl>()) {
    impl_->credential = std::move(credential);
    auto& srv = impl_->server;
    // The handlers keep this raw pointer. It stays valid because the destructor joins the server
    // thread before impl_ is destroyed.
    Impl* self = impl_.get();
    srv.Get(".*", [self](const httplib::Request& q, httplib::Response& r) { self->handle("GET", q, r); });
    srv.Put(".*", [self](const httplib::Request& q, httplib::Response& r) { self->handle("PUT", q, r); });
    srv.Post(".*", [self](const httplib::Request& q, httplib::Response& r) { self->handle("POST", q, r); });
    srv.Delete(".*", [self](const httplib::Request& q, httplib::Response& r) { self->handle("DELETE", q, r); });
    // Allows request bodies of up to 1 GiB, enough for large backup uploads.
    srv.set_payload_max_length(1024ull * 1024 * 1024);
    port_ = srv.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake portal: cannot bind a loopback port");
    // Set before the thread starts, since socket_of() compares it without a lock.
    impl_->port = port_;
    impl_->thread = std::thread([self] { self->server.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::yield();
}

FakePortal::~FakePortal() {
    // Has to come before the stop: stalled handlers leave their loop on this flag alone if the
    // client does not hang up, and the join waits for them.
    impl_->closing = true;
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakePortal::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }

void FakePortal::fail_all(int status, std::string body) {
    std::lock_guard lock(impl_->mu);
    impl_->fail_status = status;
    impl_->fail_body = std::move(body);
}
void FakePortal::answer_401(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->unauthorized = on;
}
void FakePortal::pad_json_to(std::size_t bytes) {
    std::lock_guard lock(impl_->mu);
    impl_->pad_to = bytes;
}
void FakePortal::script(const std::string& method, const std::string& path_with_query, Scripted answer) {
    std::lock_guard lock(impl_->mu);
    // A later answer for the same method and target replaces the earlier one, and it is served
    // until clear_faults(), not just once. The query must match character for character.
    impl_->scripted[{method, path_with_query}] = std::move(answer);
}
// Resets the faults only; the credential, the stored content, the recorded requests and the
// download throttle stay. Requests that are already stalled remain so until the client hangs up or
// the portal closes.
void FakePortal::clear_faults() {
    std::lock_guard lock(impl_->mu);
    impl_->fail_status = 0;
    impl_->unauthorized = false;
    impl_->pad_to = 0;
    impl_->scripted.clear();
    impl_->stalled.clear();
}
void FakePortal::stall(const std::string& method, const std::string& path) {
    std::lock_guard lock(impl_->mu);
    impl_->stalled.insert({method, path});
}
std::size_t FakePortal::stalled_requests() const { return impl_->stalls_taken.load(); }
std::size_t FakePortal::stalled_hung_up() const { return impl_->stalls_hung_up.load(); }
void FakePortal::add_theme(nlohmann::ordered_json info, std::string zip_bytes) {
    std::lock_guard lock(impl_->mu);
    impl_->themes.emplace_back(std::move(info), std::move(zip_bytes));
}
void FakePortal::remove_theme(const std::string& slug) {
    std::lock_guard lock(impl_->mu);
    auto& t = impl_->themes;
    t.erase(std::remove_if(t.begin(), t.end(), [&](const auto& p) { return p.first.value("slug", "") == slug; }), t.end());
}
void FakePortal::set_models(nlohmann::ordered_json models, nlohmann::ordered_json assigned) {
    std::lock_guard lock(impl_->mu);
    impl_->models = std::move(models);
    impl_->assigned = std::move(assigned);
}
void FakePortal::set_wake_word_answer(nlohmann::ordered_json answer) {
    std::lock_guard lock(impl_->mu);
    impl_->wake_word = std::move(answer);
}
void FakePortal::put_backup(const std::string& sum, std::string data, long long created) {
    std::lock_guard lock(impl_->mu);
    // Goes in as given: the sum is not checked against the data and no limit on the number
    // applies, so a test can plant a backup whose content does not match.
    impl_->store.insert(impl_->store.begin(), StoredBackup{sum, created, std::move(data)});
}
void FakePortal::put_backup_file(const std::string& sum, const std::string& path, long long created) {
    std::lock_guard lock(impl_->mu);
    // Only the path is kept. The file is opened when a client downloads it and measured for each
    // listing, so it must stay in place until then.
    impl_->store.insert(impl_->store.begin(), StoredBackup{sum, created, "", path});
}
void FakePortal::throttle_downloads(std::size_t bytes, int pause_ms) {
    // The size is per piece, not per second: 65536 bytes with a pause of 100 ms gives at most
    // about 640 KiB a second. Zero bytes lifts the throttle, pause included.
    impl_->throttle_bytes = bytes;
    impl_->throttle_pause_ms = pause_ms;
}
// A running total over all backup downloads, which is never reset; compare two readings to measure
// one transfer.
std::uint64_t FakePortal::download_bytes_sent() const { return impl_->sent.load(); }
std::vector<FakePortal::Seen> FakePortal::requests() const {
    std::lock_guard lock(impl_->mu);
    // Returns a copy, so the list a test holds does not grow as more requests arrive.
    return impl_->seen;
}
std::optional<FakePortal::Seen> FakePortal::last_request() const {
    std::lock_guard lock(impl_->mu);
    if (impl_->seen.empty()) return std::nullopt;
    return impl_->seen.back();
}
std::vector<FakePortal::StoredBackup> FakePortal::backups() const {
    std::lock_guard lock(impl_->mu);
    return impl_->store;
}

}  // namespace fakes
