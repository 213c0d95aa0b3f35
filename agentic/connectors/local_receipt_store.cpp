/*
 * Copies receipt files into a folder under names built from their digest and keeps one record per
 * document in a JSON index, which the lookups then read. An upload hashes the source, stores the
 * copy, and only then adds the record to the index, so a record is not written before its file is
 * in place. Lookups by id and by text build their results from the index alone; resolving a
 * document to its path also checks that the stored file is still there. The index file is the only
 * state the methods share, and the constructor must have created it before any of them runs.
 */
#include "agentic/connectors/local_receipt_store.h"

#include "agentic/connectors/ledger_entry.h"
#include "agentic/connectors/media_types.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/text.h"

#include <algorithm>

namespace agentic::connectors::vadez {

namespace fs = std::filesystem;

namespace {

// The constructor's clean-up and the index write in upload must use the same name, or a leftover
// temporary would not be found.
constexpr const char* kIndexTemp = "index.json.tmp";
constexpr std::string_view kCopySuffix = ".partial";

// "<64 hex digits><extension>.partial": a receipt copy an upload was killed in.
bool is_partial_copy(std::string_view name) {
    // The name must exceed 64 + 8 = 72 characters, so something has to stand between digest and
    // suffix; this also keeps the substr below within the name.
    if (name.size() <= 64 + kCopySuffix.size() || !name.ends_with(kCopySuffix)) return false;
    return crypto::is_lower_hex(name.substr(0, 64));
}

// A string is taken as it is, without JSON quotes; other values go through text_form, so a numeric
// id in the metadata still gives a string key.
std::string value_text(const Json& v) { return v.is_string() ? v.get<std::string>() : json_text::text_form(v); }

std::string entry_text(const Json& entry, const char* key) {
    auto it = entry.find(key);
    return it == entry.end() ? "" : value_text(*it);
}

// The copy is made beside its final name and renamed into place: a file under a digest's
// name is always whole, so a later upload of the same receipt never keeps a torn copy.
void copy_with_times(const fs::path& from, const fs::path& to) {
    fs::path partial = to;
    partial += kCopySuffix;
    // Overwriting lets the copy succeed even when a partial of the same digest is already there.
    fs::copy_file(from, partial, fs::copy_options::overwrite_existing);
    // Time and permissions are set before the rename, so the final name appears with both already
    // in place.
    fs::last_write_time(partial, fs::last_write_time(from));
    fs::permissions(partial, fs::status(from).permissions());
    fs::rename(partial, to);
}

}  // namespace

// root_ is declared first and so initialised first; the other two paths build on the member
// because the argument has been moved from.
LocalVadezStore::LocalVadezStore(fs::path root)
    : root_(std::move(root)), docs_(root_ / "documents"), index_path_(root_ / "index.json") {
    // Creates root_ as well, being the parent of docs_; the clean-up and the index write below
    // need both.
    fs::create_directories(docs_);
    // The index's temporary, left by an upload that was killed.
    fs_util::remove_leftover_files(root_, [](std::string_view name) { return name == kIndexTemp; });
    fs_util::remove_leftover_files(docs_, is_partial_copy);
    if (!fs::exists(index_path_)) fs_util::write_file(index_path_, "{}");
}

Json LocalVadezStore::_index() const {
    Json index = gnucash::read_json_file(index_path_);
    // An array or a bare value is refused here, since the callers look entries up by id.
    if (!index.is_object()) throw ValueError("receipt index must hold a JSON object");
    return index;
}

ReceiptRecord LocalVadezStore::upload(const fs::path& path, const Json& metadata) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw FileNotFoundError("receipt not found: " + path.string());
    std::string digest = crypto::sha256_file_hex(path.string());
    std::string name = path.filename().string();
    std::string type = media_types::guess_type(name);
    fs::path destination = docs_ / (digest + stable_extension_for(type, name));
    // The same content with the same extension shares one stored file, though each upload gets its
    // own record.
    if (!fs::exists(destination)) copy_with_times(path, destination);

    Json details = metadata.is_object() ? metadata : Json::object();
    ReceiptRecord r;
    // contains must come first: on a mutable JSON object, [] would insert a null "id" that then
    // ends up in the stored metadata.
    r.id = details.contains("id") && json_text::is_set(details["id"]) ? value_text(details["id"]) : crypto::uuid4_hex().substr(0, 12);
    r.source = "vadez";
    std::string suffix = path_suffix(name);
    r.title = details.contains("title") && json_text::is_set(details["title"]) ? value_text(details["title"])
                                                                               : name.substr(0, name.size() - suffix.size());
    r.sha256 = digest;
    r.mime_type = type.empty() ? "application/octet-stream" : type;
    r.original_name = name;
    r.metadata = details;

    Json index = _index();
    if (index.contains(r.id)) throw ValueError("document id already stored: " + r.id);
    // "path" is kept in the index only, not in the returned record; stable_uri reads it back from
    // here.
    index[r.id] = Json{{"id", r.id},
                       {"source", r.source},
                       {"title", r.title},
                       {"sha256", r.sha256},
                       {"mime_type", r.mime_type},
                       {"original_name", r.original_name},
                       {"metadata", r.metadata},
                       {"path", destination.string()}};
    fs_util::AtomicWriteOptions o;
    o.fixed_temp_name = kIndexTemp;
    fs_util::atomic_write(index_path_, gnucash::ledger_json_text(index), o);
    return r;
}

ReceiptRecord LocalVadezStore::get(const std::string& document_id) {
    Json index = _index();
    auto it = index.find(document_id);
    if (it == index.end() || !json_text::is_set(*it)) throw KeyError("unknown document: " + document_id);
    const Json& e = *it;
    if (!e.is_object() || !e.contains("id")) throw KeyError("id");
    ReceiptRecord r;
    r.id = value_text(e["id"]);
    // The entry is const, where [] on an absent key is undefined, hence the contains test before
    // each such read.
    r.source = e.contains("source") ? value_text(e["source"]) : "vadez";
    r.title = entry_text(e, "title");
    r.sha256 = entry_text(e, "sha256");
    r.mime_type = entry_text(e, "mime_type");
    r.original_name = entry_text(e, "original_name");
    r.metadata = e.contains("metadata") && e["metadata"].is_object() ? e["metadata"] : Json::object();
    return r;
}

std::vector<ReceiptRecord> LocalVadezStore::search(const std::string& query, long long limit) {
    std::string needle = text::lower(text::strip(query));
    // A limit of 0 or -5 becomes 1, and 500 becomes 200.
    long long cap = std::clamp(limit, 1LL, 200LL);
    std::vector<ReceiptRecord> out;
    const Json index = _index();
    for (const auto& [key, entry] : index.items()) {
        if (!entry.is_object()) continue;
        std::string hay = text::lower(entry_text(entry, "id") + " " + entry_text(entry, "title") + " " +
                                      entry_text(entry, "original_name"));
        // An empty or blank query matches every object entry, up to the cap.
        if (needle.empty() || hay.find(needle) != std::string::npos) {
            if (!entry.contains("id")) throw KeyError("id");
            // get reads the index again and looks up the entry's own "id", which must therefore
            // equal its key, as upload ensures.
            out.push_back(get(entry_text(entry, "id")));
        }
        if (static_cast<long long>(out.size()) >= cap) break;
    }
    return out;
}

// Going through get makes an unknown id a KeyError; the overload below, given a record whose id is
// not indexed, throws FileNotFoundError instead.
std::string LocalVadezStore::stable_uri(const std::string& document_id) { return stable_uri(get(document_id)); }

std::string LocalVadezStore::stable_uri(const ReceiptRecord& record) {
    Json index = _index();
    auto it = index.find(record.id);
    std::string path = it != index.end() && it->is_object() ? entry_text(*it, "path") : "";
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) throw FileNotFoundError("stable receipt is missing for " + record.id);
    return path;
}

}  // namespace agentic::connectors::vadez
