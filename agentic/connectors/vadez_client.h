// The client of the Vadez receipt store's loopback HTTP API ("/api/documents/", token scheme
// "Token"), and the stable copies it keeps of receipt originals in the receipt folder: one
// file per downloaded content, named by its SHA-256 and a linkable extension, written to a
// ".tmp" sibling and moved into place, never rewritten or removed. Construction removes the
// ".tmp" siblings that copies killed mid-write left in the folder.
//
// The client is immutable after construction and holds no connection; the token provider is
// asked for every request. Every answer is untrusted: a document id must be digits only
// before it goes into a URL, an upload answer must be a JSON object with an id, an answer
// that is not JSON is a ValueError.
//
// Errors: ValueError (bad id, file too large, bad source_mtime, answer not JSON), RuntimeError
// (no document id from an upload), FileNotFoundError (upload file missing), LocalHttpError
// (refusals of the loopback client, empty or too large download), OSError (connection).
#pragma once

#include "agentic/connectors/local_http.h"
#include "agentic/connectors/receipts.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace agentic::connectors::vadez {

struct VadezClientOptions {
    std::shared_ptr<local_http::HttpTransport> transport = nullptr;
    std::optional<local_http::LocalHttpPolicy> policy = std::nullopt;
    std::optional<std::filesystem::path> receipt_root = std::nullopt;
    long long max_download_bytes = 67108864;
    std::string token_scheme = "Token";
    std::stop_token stop = {};  // ends every request to the store at once
};

// Case-blind header lookup over name/value pairs; empty when absent.
std::string _header(const std::map<std::string, std::string>& headers, std::string_view name);

class VadezClient : public ReceiptStore {
public:
    VadezClient(std::string base_url, local_http::TokenProvider token_provider, VadezClientOptions options = {});

    std::vector<ReceiptRecord> search(const std::string& query, long long limit = 20) override;
    ReceiptRecord get(const std::string& document_id) override;
    ReceiptRecord upload(const std::filesystem::path& path, const Json& metadata = nullptr) override;
    std::string stable_uri(const std::string& document_id) override;
    std::string stable_uri(const ReceiptRecord& record) override;
    std::string download_uri(const std::string& document_id) const;

    static ReceiptRecord _record(const Json& row);

    const std::filesystem::path& receipt_root() const { return receipt_root_; }
    long long max_download_bytes() const { return max_download_bytes_; }
    const std::shared_ptr<local_http::LocalHttpClient>& http() const { return http_; }

private:
    Json get_json(const std::string& path) const;
    std::string keep_copy(const std::string& body, const std::string& extension) const;

    long long max_download_bytes_;
    std::shared_ptr<local_http::LocalHttpClient> http_;
    std::filesystem::path receipt_root_;
};

}  // namespace agentic::connectors::vadez
