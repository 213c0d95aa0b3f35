// What the receipt stores share: the receipt record, the store contract the receipt tools
// hold, the storage extension rule, and the receipt folder of stable copies that the live
// ledger accepts as the only place of local document links.
//
// One list of receipt extensions serves both sides: a stable copy is named with a receipt
// extension or ".bin", and the ledger links exactly those (stable_extension_for /
// LINKABLE_EXTENSIONS), so every copy a store makes can be attached.
//
// Thread safety: records are values; the helpers are pure (receipt folders touch the disk).
#pragma once

#include "agentic/connectors/errors.h"
#include "platform/json_text.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace agentic::connectors::vadez {

struct ReceiptRecord {
    std::string id;
    std::string source;
    std::string title = "";
    std::string sha256 = "";
    std::string mime_type = "";
    std::string original_name = "";
    Json metadata = Json::object();

    bool operator==(const ReceiptRecord&) const = default;
};

class ReceiptStore {
public:
    virtual ~ReceiptStore() = default;
    virtual std::vector<ReceiptRecord> search(const std::string& query, long long limit = 20) = 0;
    virtual ReceiptRecord get(const std::string& document_id) = 0;
    virtual ReceiptRecord upload(const std::filesystem::path& path, const Json& metadata = nullptr) = 0;
    virtual std::string stable_uri(const std::string& document_id) = 0;
    virtual std::string stable_uri(const ReceiptRecord& record) = 0;
};

// "^\d+$" (ASCII digits) and "^\.[a-z0-9]{1,8}$", each over the whole text.
bool _doc_id_ok(std::string_view id);
bool _ext_ok(std::string_view ext);

// The suffix of the last path component ("/" and "\" separate), from its last dot when that
// dot is neither first nor last; empty otherwise. Case kept.
std::string path_suffix(std::string_view name);
// The last path component ("/" and "\" separate).
std::string last_component(std::string_view name);

// Extension (with its dot) under which a receipt file of this type and name is stored.
std::string _extension_for(std::string_view mime_type, std::string_view original_name = "");

// Extensions of receipt originals, lower case with the dot.
inline const std::vector<std::string> RECEIPT_EXTENSIONS = {".pdf", ".png",  ".jpg",  ".jpeg", ".tif",
                                                            ".tiff", ".webp", ".heic", ".txt"};
// What a document link may end in: the receipt extensions and the stores' ".bin".
inline const std::vector<std::string> LINKABLE_EXTENSIONS = {".pdf",  ".png",  ".jpg",  ".jpeg", ".tif",
                                                             ".tiff", ".webp", ".heic", ".txt",  ".bin"};
bool is_receipt_extension(std::string_view ext);
bool is_linkable_extension(std::string_view ext);

// _extension_for kept to the linkable list: anything else is stored as ".bin".
std::string stable_extension_for(std::string_view mime_type, std::string_view original_name = "");

// LOCALAPPDATA, else USERPROFILE, else the home folder; then KELVA/receipts. Not created.
std::filesystem::path _default_receipt_root();
// Absolute with links followed and dot steps folded (missing parts allowed).
std::filesystem::path resolve_path(const std::filesystem::path& p);
// Whether `path` is `folder` or lies below it, by whole components (both resolved).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace agentic::connectors::vadez
