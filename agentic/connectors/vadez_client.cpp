/*
 * Sends checked requests to the receipt store and maps the JSON rows that come back onto receipt
 * records. Searching, fetching and uploading all build their records in _record, while stable_uri
 * downloads an original and hands its bytes to keep_copy, which returns a path in the receipt
 * folder. The constructor settles the size limit first because the HTTP policy is derived from it;
 * the same limit later bounds uploads and downloads. After construction the methods share just the
 * HTTP client, the limit and the folder, and reassign none of them.
 */
#include "agentic/connectors/vadez_client.h"

#include "agentic/connectors/media_types.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/http_client.h"
#include "platform/text.h"
#include "platform/url.h"

#include <algorithm>

namespace agentic::connectors::vadez {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNumericIds = "Vadez document ids must be numeric";

// Missing and unset values both come back as "", which lets _record test for an empty string when
// it picks a substitute field.
std::string row_text(const Json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || !json_text::is_set(*it)) return "";
    return it->is_string() ? it->get<std::string>() : json_text::text_form(*it);
}

// The number 17 and the string "17" give the same id text, so later id checks see one form.
std::string id_text(const Json& value) { return value.is_string() ? value.get<std::string>() : json_text::text_form(value); }

// Raises the response limit to the download limit but never lowers it. With a download limit of
// 5000, a policy of 1000 becomes 5000 and one of 9000 stays, in which case the size test in
// stable_uri still stops at 5000.
local_http::LocalHttpPolicy effective_policy(const std::optional<local_http::LocalHttpPolicy>& given, long long max_download) {
    local_http::LocalHttpPolicy base = given.value_or(local_http::LocalHttpPolicy{});
    if (base.max_response_bytes() >= max_download) return base;
    local_http::LocalHttpPolicyFields f = base.fields();
    f.max_response_bytes = max_download;
    return local_http::LocalHttpPolicy(f);
}

std::string source_mtime_field(const Json& metadata) {
    if (!metadata.is_object() || !metadata.contains("source_mtime")) return "";
    const Json& v = metadata["source_mtime"];
    // Null and "" mean that no time was given, but a numeric 0 goes on to the checks below and is
    // refused.
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) return "";
    std::string t = v.is_string() ? v.get<std::string>() : json_text::text_form(v);
    bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    // A sign or a decimal point fails the digit test, so -5 and 1.5 are refused, and the last test
    // refuses "0" and "000". The text has no upper bound here and keeps its leading zeros.
    if (!digits || v.is_boolean() || std::all_of(t.begin(), t.end(), [](char c) { return c == '0'; }))
        throw ValueError("source_mtime must be a positive Unix-second integer");
    return t;
}

// "<64 hex digits>.<1-8 lowercase letters or digits>.tmp": a stable copy that a killed
// writer left half-written. Nothing else in the receipt folder is the client's to remove.
bool is_copy_temporary(std::string_view name) {
    constexpr std::string_view kTemp = ".tmp";
    constexpr std::size_t kDigest = 64;
    // A match needs more than 64 + 1 + 4 = 69 characters, which keeps the slices and the index
    // below in range. For 64 digits followed by ".pdf.tmp" the size is 72, and the extension is
    // the 72 - 64 - 1 - 4 = 3 characters "pdf".
    if (!name.ends_with(kTemp) || name.size() <= kDigest + 1 + kTemp.size()) return false;
    const std::string_view digest = name.substr(0, kDigest);
    const std::string_view extension = name.substr(kDigest + 1, name.size() - kDigest - 1 - kTemp.size());
    auto lower_alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); };
    return name[kDigest] == '.' && crypto::is_lower_hex(digest) && !extension.empty() &&
           extension.size() <= 8 && std::all_of(extension.begin(), extension.end(), lower_alnum);
}

}  // namespace

std::string _header(const std::map<std::string, std::string>& headers, std::string_view name) {
    std::string want = url_util::ascii_lower(name);
    // The map's own lookup may depend on case, so every name is lowered and compared in turn. If
    // two names differ only in case, the first in map order wins.
    for (const auto& [k, v] : headers)
        if (url_util::ascii_lower(k) == want) return v;
    return "";
}

VadezClient::VadezClient(std::string base_url, local_http::TokenProvider token_provider, VadezClientOptions options)
    : max_download_bytes_(options.max_download_bytes) {
    // Checked before anything is created, so a refused limit leaves no folder behind.
    if (max_download_bytes_ <= 0) throw ValueError("max_download_bytes must be positive");
    local_http::LocalHttpPolicy policy = effective_policy(options.policy, max_download_bytes_);
    // An empty path counts as not given and selects the default folder.
    fs::path root = options.receipt_root && !options.receipt_root->empty() ? *options.receipt_root : _default_receipt_root();
    fs::create_directories(root);
    http_ = std::make_shared<local_http::LocalHttpClient>(
        base_url, local_http::LocalHttpClientOptions{.policy = policy,
                                                     .transport = std::move(options.transport),
                                                     .token_provider = std::move(token_provider),
                                                     .token_scheme = options.token_scheme,
                                                     .stop = options.stop});
    receipt_root_ = resolve_path(root);
    // Finished copies do not end in ".tmp", so the predicate cannot match them.
    fs_util::remove_leftover_files(receipt_root_, is_copy_temporary);
}

ReceiptRecord VadezClient::_record(const Json& row) {
    ReceiptRecord r;
    r.id = row.contains("id") && !row["id"].is_null() ? id_text(row["id"]) : "";
    r.source = "vadez";
    r.title = row_text(row, "title");
    r.sha256 = row_text(row, "sha256");
    // The substitutes depend on order: original_blob is read only when sha256 is empty, and the
    // title must already be set before it can stand in for original_name.
    if (r.sha256.empty()) r.sha256 = row_text(row, "original_blob");
    r.mime_type = row_text(row, "mime_type");
    r.original_name = row_text(row, "original_name");
    if (r.original_name.empty()) r.original_name = r.title;
    r.metadata = Json::object();
    for (const char* key : {"archive_serial_number", "tags", "correspondents", "jd_category_name", "created_at", "added_at",
                            "custom_fields", "system_code", "jd_address"})
        if (row.contains(key)) r.metadata[key] = row[key];
    return r;
}

Json VadezClient::get_json(const std::string& path) const {
    try {
        return http_->get_json(path);
    } catch (const nlohmann::json::exception&) {
        throw ValueError("Vadez answer is not valid JSON");
    }
}

std::vector<ReceiptRecord> VadezClient::search(const std::string& query, long long limit) {
    // A limit of 0 or -3 asks for one row and 500 asks for 200. Just one page is requested, and
    // the rows returned are not cut to the limit here.
    long long page = std::clamp(limit, 1LL, 200LL);
    Json answer = get_json("/api/documents/?" + http::build_query({{"q", query}, {"page_size", std::to_string(page)}}));
    std::vector<ReceiptRecord> out;
    // An answer of the wrong shape counts as no results, whereas get throws for one.
    if (!answer.is_object()) return out;
    auto it = answer.find("results");
    if (it == answer.end() || !it->is_array()) return out;
    for (const Json& row : *it)
        if (row.is_object()) out.push_back(_record(row));
    return out;
}

ReceiptRecord VadezClient::get(const std::string& document_id) {
    if (!_doc_id_ok(document_id)) throw ValueError(kNumericIds);
    Json answer = get_json("/api/documents/" + document_id + "/");
    if (!answer.is_object()) throw ValueError("Vadez answered a document request with something other than an object");
    return _record(answer);
}

ReceiptRecord VadezClient::upload(const fs::path& path, const Json& metadata) {
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing, so a missing
    // path, a folder and an unreadable path all end in the same error.
    if (!fs::is_regular_file(path, ec)) throw FileNotFoundError("receipt not found: " + path.string());
    std::string content = fs_util::read_file(path);
    if (static_cast<long long>(content.size()) > max_download_bytes_) throw ValueError("receipt is too large");
    std::vector<std::pair<std::string, std::string>> fields;
    // A bad time throws here, before any request is sent.
    if (std::string mtime = source_mtime_field(metadata); !mtime.empty()) fields.emplace_back("source_mtime", mtime);
    std::string type = media_types::guess_type(path.filename().string());
    if (type.empty()) type = "application/octet-stream";
    // The random part makes it very unlikely that the boundary occurs in the file's bytes. The
    // body and the content type header must carry the same value, or the form cannot be split into
    // its parts.
    std::string boundary = "kelva-" + crypto::uuid4_hex();
    std::string body = local_http::encode_multipart(fields, "document", path.filename().string(), content, type, boundary);
    local_http::HttpResponse resp =
        http_->_request("POST", "/api/documents/", body, "multipart/form-data; boundary=" + boundary);
    // Only a JSON object naming the new document counts; any other 2xx body is no id.
    auto answer = json_text::try_parse(text::strip(text::sanitize_utf8(resp.body)));
    if (!answer || !answer->is_object() || !answer->contains("id") || !json_text::is_set((*answer)["id"]))
        throw RuntimeError("Vadez did not return a document id");
    return _record(*answer);
}

// Only builds the address; no request is made, so the result does not show that the document
// exists.
std::string VadezClient::download_uri(const std::string& document_id) const {
    if (!_doc_id_ok(document_id)) throw ValueError(kNumericIds);
    return http_->base_url() + "/download/" + document_id;
}

// Costs two requests: the record supplies the name and the fallback media type, then the content
// is fetched.
std::string VadezClient::stable_uri(const std::string& document_id) { return stable_uri(get(document_id)); }

std::string VadezClient::stable_uri(const ReceiptRecord& record) {
    // The record may come from a store answer or straight from a caller, so its id is checked even
    // if get already checked the one it was asked for.
    if (!_doc_id_ok(record.id)) throw ValueError(kNumericIds);
    local_http::HttpResponse resp = http_->get_bytes("/api/documents/" + record.id + "/download");
    if (resp.body.empty()) throw LocalHttpError("Vadez returned an empty download");
    if (static_cast<long long>(resp.body.size()) > max_download_bytes_) throw LocalHttpError("Vadez download is too large");
    std::string mime = _header(resp.headers, "Content-Type");
    // The type sent with the download takes precedence over the one in the record.
    if (mime.empty()) mime = record.mime_type;
    return keep_copy(resp.body, stable_extension_for(mime, record.original_name));
}

std::string VadezClient::keep_copy(const std::string& body, const std::string& extension) const {
    // The same bytes with the same extension lead to the same path, so a repeated download writes
    // nothing. The same bytes with another extension make a second file.
    fs::path destination = receipt_root_ / (crypto::sha256_hex(body) + extension);
    std::error_code ec;
    if (!fs::is_regular_file(destination, ec)) {
        fs_util::AtomicWriteOptions o;
        // This name must keep the shape that is_copy_temporary accepts, or the cleanup in the
        // constructor would no longer find an interrupted write.
        o.fixed_temp_name = destination.filename().string() + ".tmp";
        fs_util::atomic_write(destination, body, o);
    }
    return destination.string();
}

}  // namespace agentic::connectors::vadez
