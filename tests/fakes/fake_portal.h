// A loopback stand-in for the maker's portal device API, speaking its JSON answer form
// {"success", "data", "error"} with real HTTP statuses from its own socket (127.0.0.1, port 0).
//
// Point a client at it with KELVA_API_URL = base_url(). Routes under "/api/v1":
//   GET  /themes.php[?search=]      {"success":true,"data":{"themes":[...]}}
//   GET  /themes.zip.php?id=N       the pack's zip bytes, header X-Theme-Zip-Sum
//   GET  /models.php                {"success":true,"data":{"models":[...],"assigned":...}}
//   GET  /oww/device.php            the JSON set with set_wake_word_answer
//   PUT  /backup.php?sum=S&keep=K   stores the body when its SHA-256 is S, prunes to K
//   GET  /backup.php                {"success":true,"data":{"backups":[{"sum","date","bytes"}...]}}
//   GET  /backup.php?sum=S          the stored envelope (optionally throttled)
//   DELETE /backup.php?sum=S        {"success":true} / 404
// Bearer check: with a device credential set, a request without "Authorization: Bearer <it>"
// gets 401 {"success":false,"error":"Invalid device credential."}.
// Fault switches: fail every request with a status/body, answer 401 to everything, pad JSON
// answers past a size, script an exact answer for one method and path, or take a method and
// path's requests without ever answering (a stalled portal).
// Thread-safe: the server runs on its own thread; every setter and getter takes a lock.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

class FakePortal {
public:
    struct Seen {
        std::string method;
        std::string path;                             // as requested, with the query
        std::map<std::string, std::string> headers;   // names in lower case
        std::string body;
    };
    struct Scripted {
        int status = 200;
        std::string body;
        std::map<std::string, std::string> headers;
    };
    struct StoredBackup {
        std::string sum;
        long long created = 0;
        std::string data;
        std::string file;  // served from this file instead of `data` when set
    };

    // credential: the device credential the portal accepts; empty = no bearer check.
    explicit FakePortal(std::string credential = "");
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>/api/v1"
    std::string base_url() const;

    // Faults.
    void fail_all(int status, std::string body = "");  // status 0: stop failing
    void answer_401(bool on);
    void pad_json_to(std::size_t bytes);               // 0: no padding
    void script(const std::string& method, const std::string& path_with_query, Scripted answer);
    // Requests of this method and path (the query not counted) are taken and never answered:
    // each waits until its client hangs up or the portal goes.
    void stall(const std::string& method, const std::string& path);
    // Stalled requests taken so far, and how many of them their client ended by hanging up.
    std::size_t stalled_requests() const;
    std::size_t stalled_hung_up() const;
    void clear_faults();  // stalls too

    // Content.
    void add_theme(nlohmann::ordered_json info, std::string zip_bytes);
    // Ends the assignment of every pack whose "slug" is slug.
    void remove_theme(const std::string& slug);
    void set_models(nlohmann::ordered_json models, nlohmann::ordered_json assigned);
    void set_wake_word_answer(nlohmann::ordered_json answer);
    void put_backup(const std::string& sum, std::string data, long long created);
    // A stored backup served from a file as it is read (large backups stay out of memory).
    void put_backup_file(const std::string& sum, const std::string& path, long long created);
    // Backup downloads go out `bytes` at a time with a pause after each (0: at full speed).
    void throttle_downloads(std::size_t bytes, int pause_ms);
    // Body bytes of backup downloads sent so far.
    std::uint64_t download_bytes_sent() const;

    std::vector<Seen> requests() const;
    std::optional<Seen> last_request() const;
    std::vector<StoredBackup> backups() const;  // newest first

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace fakes
