// A loopback stand-in for the Vadez receipt store's HTTP API, from its own socket (127.0.0.1,
// port 0). Four routes, as the store serves them:
//   GET  /api/documents/?q=..&page_size=N   {"results": [rows whose title or name holds q]}
//   GET  /api/documents/<id>/               one document row (404 when unknown)
//   GET  /api/documents/<id>/download       the stored bytes with their Content-Type
//   POST /api/documents/                    multipart "document" (+ "source_mtime"): the new row
// Every request must carry "Authorization: Token <token>", else 401. It can be told to answer
// garbage, a fixed status, a scripted upload answer, or to trickle: one byte at a time with a
// pause between bytes, never ending. Requests are recorded.
//
// Thread-safe: the server runs on its own threads; setters and getters take a lock.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

class FakeReceiptStore {
public:
    struct Seen {
        std::string method, path, target;
        std::map<std::string, std::string> headers;  // names in lower case
        std::map<std::string, std::string> fields;   // multipart text fields
        std::string file_name, file_type, file_content;
    };

    explicit FakeReceiptStore(std::string token = "s3cret");
    ~FakeReceiptStore();
    FakeReceiptStore(const FakeReceiptStore&) = delete;
    FakeReceiptStore& operator=(const FakeReceiptStore&) = delete;

    std::string base_url() const;
    // Adds a document; returns its id. Row keys beyond id/title/mime_type/original_name/sha256
    // come from `extra`.
    std::string add_document(const std::string& title, const std::string& original_name, const std::string& mime_type,
                             std::string content, nlohmann::ordered_json extra = nlohmann::ordered_json::object());
    // Download answers with this Content-Type (empty: no header) for one document.
    void set_download_type(const std::string& id, std::string type);
    // Every route answers 200 with this body.
    void set_garbage(std::optional<std::string> body);
    // Every route answers this status.
    void set_status(std::optional<int> status);
    // Every route answers 200 and then one byte per `every`, until the client goes away.
    void set_trickle(std::optional<std::chrono::milliseconds> every);
    // Trickled answers whose client went away.
    int trickles_abandoned() const;
    // The upload route answers 200 with exactly this body and type.
    void set_upload_answer(std::optional<std::string> body, std::string type = "application/json");

    std::vector<Seen> requests() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace fakes
