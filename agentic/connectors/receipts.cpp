/*
 * Holds the naming and path rules that the receipt stores and tools share. A media type and an
 * original name are turned into a storage extension, which is then narrowed to the linkable list.
 * Separate helpers choose the default folder, resolve paths and test containment; is_within relies
 * on its callers having resolved both paths first.
 */
#include "agentic/connectors/receipts.h"

#include "agentic/connectors/media_types.h"
#include "platform/text.h"
#include "platform/url.h"

#include <algorithm>
#include <cstdlib>

namespace agentic::connectors::vadez {

namespace fs = std::filesystem;

bool _doc_id_ok(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool _ext_ok(std::string_view ext) {
    if (ext.size() < 2 || ext.size() > 9 || ext[0] != '.') return false;
    return std::all_of(ext.begin() + 1, ext.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::string last_component(std::string_view name) {
    auto slash = name.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Unlike guess_type, a trailing dot is handled here: "scan." gives an empty suffix, as does
// ".pdf".
std::string path_suffix(std::string_view name) {
    std::string base = last_component(name);
    auto dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == base.size()) return "";
    return base.substr(dot);
}

std::string _extension_for(std::string_view mime_type, std::string_view original_name) {
    std::string ext;
    if (!mime_type.empty()) {
        // Parameters are cut before the lookup: "Application/PDF; x=1" becomes "application/pdf".
        // Without a semicolon, find returns npos and the whole text is kept.
        std::string bare = text::lower(text::strip(mime_type.substr(0, mime_type.find(';'))));
        ext = media_types::preferred_extension(bare);
    }
    // The name counts only when the type gave nothing, so a known type wins over a conflicting
    // suffix.
    if (ext.empty() && !original_name.empty()) ext = text::lower(path_suffix(original_name));
    if (text::lower(mime_type) == "image/jpeg") ext = ".jpg";
    // The table never yields .jpe, so it can only come from the file name. Left as it is, it would
    // miss the linkable list and end as .bin.
    if (ext == ".jpe") ext = ".jpg";
    if (ext == ".htm") ext = ".html";
    return _ext_ok(ext) ? ext : ".bin";
}

namespace {
bool listed(const std::vector<std::string>& list, std::string_view ext) {
    return std::find(list.begin(), list.end(), ext) != list.end();
}
}  // namespace

bool is_receipt_extension(std::string_view ext) { return listed(RECEIPT_EXTENSIONS, ext); }
bool is_linkable_extension(std::string_view ext) { return listed(LINKABLE_EXTENSIONS, ext); }

std::string stable_extension_for(std::string_view mime_type, std::string_view original_name) {
    std::string ext = _extension_for(mime_type, original_name);
    return is_linkable_extension(ext) ? ext : ".bin";
}

fs::path _default_receipt_root() {
    fs::path base;
    for (const char* name : {"LOCALAPPDATA", "USERPROFILE", "HOME"}) {
        const char* v = std::getenv(name);
        // A variable that is set but empty is skipped like an unset one; if none is usable, the
        // current folder is the base.
        if (v && *v) {
            base = v;
            break;
        }
    }
    if (base.empty()) base = fs::current_path();
    return base / "KELVA" / "receipts";
}

fs::path resolve_path(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

// Comparing whole components keeps /a/bc out of /a/b, which a plain string prefix test would let
// in.
bool is_within(const fs::path& path, const fs::path& folder) {
    auto p = path.begin(), f = folder.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end()) return true;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

}  // namespace agentic::connectors::vadez
