// Safe extraction of a pack archive into its pack folder, and the manifest search.
//
// Two passes over the archive: the first lists every entry and checks counts, declared sizes,
// the compression ratio, names, links and duplicates before anything is written; the second
// streams the file entries into a private staging folder, never more bytes than each entry
// declared. The pack is then renamed into place beside the installed one, which is removed
// only once the new one stands.
#include "themes/zandrel_theme.h"

#include "branding/zandrel_config.h"
#include "platform/archive_names.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/logging.h"
#include "platform/text.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

namespace zandrel_theme {

namespace {

logging::Logger& log() { return logging::get_logger("Zandrel.Theme"); }

// Reader faults: the archive's structure or data ("not a valid zip").
struct ZipInvalid : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A refusal that has already been logged.
struct Refused {};

struct Reader {
    text::ArchiveNameCtype names{text::ArchiveNameCtype::ReadingZip};  // whatever the process locale
    struct archive* a = archive_read_new();
    explicit Reader(const fs::path& path) {
        archive_read_support_format_zip(a);
        if (archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
            ZipInvalid failure(error());
            archive_read_free(a);  // no destructor runs for a constructor that throws
            throw failure;
        }
    }
    ~Reader() { archive_read_free(a); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    std::string error() const {
        const char* e = archive_error_string(a);
        return e ? e : "unreadable archive";
    }
    // Next header; false at the end.
    bool next(archive_entry*& e) {
        int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) return false;
        if (r < ARCHIVE_WARN) throw ZipInvalid(error());
        return true;
    }
};

std::string raw_name(archive_entry* e) {
    const char* n = archive_entry_pathname_utf8(e);
    if (!n) n = archive_entry_pathname(e);
    return n ? n : "";
}

// Folder entries (a name ending in "/" or "\\", or a folder type) do not count.
bool is_file_entry(archive_entry* e) {
    std::string norm = text::replace_all(raw_name(e), "\\", "/");
    return !(!norm.empty() && norm.back() == '/') && archive_entry_filetype(e) != AE_IFDIR;
}

std::uint32_t le(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The entry count of the archive's end record, for the refusal message; no value when there
// is no plain end record (a zip64 archive) or the file cannot be read.
std::optional<std::size_t> declared_entries(const fs::path& zip) {
    std::ifstream in(zip, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::streamoff size = in.tellg();
    const std::streamoff tail = std::min<std::streamoff>(size, 22 + 65535);
    std::string buf(static_cast<std::size_t>(tail), '\0');
    in.seekg(size - tail);
    if (!in.read(buf.data(), tail)) return std::nullopt;
    for (std::size_t at = buf.size() >= 22 ? buf.size() - 22 : std::string::npos; at != std::string::npos; --at) {
        const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + at);
        if (le(p, 4) == 0x06054b50 && le(p + 20, 2) == buf.size() - at - 22) {
            std::uint32_t total = le(p + 10, 2);
            if (total == 0xffff) return std::nullopt;
            return total;
        }
        if (at == 0) break;
    }
    return std::nullopt;
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool ends_with_ci(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && lower_ascii(s.substr(s.size() - suffix.size())) == suffix;
}

bool is_manifest_name(const std::string& name) { return ends_with_ci(name, ".yaml") || ends_with_ci(name, ".yml"); }

bool inside(const fs::path& root, const fs::path& p) {
    auto rel = p.lexically_relative(root);
    return !rel.empty() && (rel == "." || *rel.begin() != "..");
}

// Lower-cased components, for the manifest search's path order.
std::vector<std::string> sort_key(const fs::path& p) {
    std::vector<std::string> k;
    for (const auto& part : p) k.push_back(text::lower(part.string()));
    return k;
}

fs::path sibling_name(const fs::path& dir, const char* prefix) {
    return dir / (std::string(prefix) + crypto::uuid4_hex().substr(0, 8));
}

}  // namespace

// One planned file of the archive.
struct ThemeLibrary::Extraction {
    fs::path zip_path;
    std::string zip_name;  // file name for the messages
    fs::path staging;
    fs::path root;         // staging, absolute and canonical
    std::uint64_t archive_bytes = 0;
    bool require_theme_named = false;
    struct Planned {
        std::string name;  // as listed
        fs::path dest;
        std::uint64_t declared = 0;
        bool size_known = false;
    };
    std::map<std::string, Planned> files;  // by the archive's own (listed) name
    std::vector<std::string> order;
    bool any_manifest = false;

    void warn(const std::string& what) const { log().warning("zip " + zip_name + ": " + what); }
};

bool ThemeLibrary::list_and_check(Extraction& x) {
    Reader rd(x.zip_path);
    struct Listed {
        std::string name;
        bool link = false;
        std::string target;
        std::int64_t size = 0;
        bool size_known = false;
    };
    std::vector<Listed> listed;
    std::size_t folders = 0;
    archive_entry* e = nullptr;
    while (rd.next(e)) {
        if (!is_file_entry(e)) {
            ++folders;
            continue;
        }
        // Listing stops at the limit: an archive of 100,000 entries is refused at entry 201.
        // The count shown is the end record's, less the folders listed so far.
        if (listed.size() == _MAX_ZIP_MEMBERS) {
            std::size_t files = listed.size() + 1;
            if (auto total = declared_entries(x.zip_path); total && *total >= folders + files) files = *total - folders;
            x.warn(text::format("too many members (%zu)", files));
            return false;
        }
        Listed l;
        l.name = raw_name(e);
        l.link = archive_entry_filetype(e) == AE_IFLNK;
        if (l.link && archive_entry_symlink(e)) l.target = archive_entry_symlink(e);
        l.size_known = archive_entry_size_is_set(e);
        l.size = l.size_known ? archive_entry_size(e) : 0;
        listed.push_back(std::move(l));
        archive_read_data_skip(rd.a);
    }
    std::uint64_t total = 0;
    std::set<fs::path> dests;
    for (const auto& l : listed) {
        const std::uint64_t size = l.size > 0 ? static_cast<std::uint64_t>(l.size) : 0;
        if (size > _MAX_MEMBER_BYTES) return x.warn("member too large (" + l.name + ")"), false;
        total += size;
        if (total > _MAX_TOTAL_BYTES) return x.warn("total size exceeds cap"), false;
        if (total > _RATIO_FLOOR_BYTES && total > _MAX_RATIO * x.archive_bytes)
            return x.warn("compression ratio exceeds cap"), false;
        const std::string shown = text::repr(text::sanitize_utf8(l.name));
        std::string norm = text::replace_all(l.name, "\\", "/");
        bool drive = norm.size() >= 2 && norm[1] == ':' &&
                     ((norm[0] >= 'A' && norm[0] <= 'Z') || (norm[0] >= 'a' && norm[0] <= 'z'));
        if (norm.empty() || norm[0] == '/' || drive || !text::is_valid_utf8(norm))
            return x.warn("unsafe member path " + shown), false;
        fs::path rel;
        for (const auto& part : text::split(norm, "/")) {
            if (part.empty() || part == ".") continue;
            if (part == "..") return x.warn("zip-slip member " + shown), false;
            rel /= part;
        }
        const fs::path dest = fs::weakly_canonical(x.root / rel);
        if (!inside(x.root, dest) || dest == x.root) return x.warn("member escapes staging " + shown), false;
        if (l.link) {
            // Links are never created; one that points out of the pack refuses the archive.
            fs::path target = fs::path(text::replace_all(l.target, "\\", "/"));
            if (target.is_absolute() || !inside(x.root, (dest.parent_path() / target).lexically_normal()))
                return x.warn("link escapes staging " + shown), false;
            continue;
        }
        if (!dests.insert(dest).second) return x.warn("duplicate member " + shown), false;
        if (is_manifest_name(dest.filename().string())) x.any_manifest = true;
        x.files[l.name] = {l.name, dest, size, l.size_known};
        x.order.push_back(l.name);
    }
    return true;
}

std::optional<bool> ThemeLibrary::_lists_theme_manifest(const fs::path& zip_path) const {
    {
        std::ifstream probe(zip_path, std::ios::binary);
        if (!probe) return std::nullopt;
    }
    try {
        Reader rd(zip_path);
        archive_entry* e = nullptr;
        for (std::size_t files = 0; files <= _MAX_ZIP_MEMBERS && rd.next(e);) {
            if (!is_file_entry(e)) continue;
            ++files;
            std::string name = lower_ascii(fs::path(text::replace_all(raw_name(e), "\\", "/")).filename().string());
            if (name == "theme.yaml" || name == "theme.yml") return true;
        }
    } catch (const ZipInvalid&) {
    }
    return false;
}

bool ThemeLibrary::write_members(Extraction& x) {
    Reader rd(x.zip_path);
    archive_entry* e = nullptr;
    std::uint64_t total = 0;
    std::vector<char> buf(64 * 1024);
    while (rd.next(e)) {
        auto it = x.files.find(raw_name(e));
        if (it == x.files.end() || archive_entry_filetype(e) == AE_IFLNK) continue;
        const auto& plan = it->second;
        // Unknown sizes are bounded by the caps; known ones by what the entry declared.
        const std::uint64_t limit = plan.size_known ? plan.declared : _MAX_MEMBER_BYTES;
        fs::create_directories(plan.dest.parent_path());
        std::ofstream out(plan.dest, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + plan.dest.string() + ": " + std::strerror(errno));
        std::uint64_t written = 0;
        for (;;) {
            la_ssize_t n = archive_read_data(rd.a, buf.data(), buf.size());
            if (n < 0) throw ZipInvalid(rd.error());
            if (n == 0) break;
            written += static_cast<std::uint64_t>(n);
            total += static_cast<std::uint64_t>(n);
            if (written > limit || total > _MAX_TOTAL_BYTES) {
                x.warn("member larger than declared (" + plan.name + ")");
                return false;
            }
            out.write(buf.data(), n);
            if (!out) throw std::runtime_error("write failed for " + plan.dest.string() + ": " + std::strerror(errno));
        }
    }
    return true;
}

std::optional<ManifestFound> ThemeLibrary::_read_manifest(const fs::path& staging) const {
    std::error_code ec;
    if (!fs::is_directory(staging, ec)) return std::nullopt;
    std::vector<fs::path> yaml, yml;
    for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        std::string n = it->path().filename().string();
        if (ends_with_ci(n, ".yaml")) yaml.push_back(it->path());
        else if (ends_with_ci(n, ".yml")) yml.push_back(it->path());
    }
    auto by_path = [&](const fs::path& a, const fs::path& b) {
        return sort_key(a.lexically_relative(staging)) < sort_key(b.lexically_relative(staging));
    };
    std::sort(yaml.begin(), yaml.end(), by_path);
    std::sort(yml.begin(), yml.end(), by_path);
    std::vector<fs::path> cands = yaml;
    cands.insert(cands.end(), yml.begin(), yml.end());
    auto rank = [](const fs::path& p) {
        std::string n = lower_ascii(p.filename().string());
        return (n == "theme.yaml" || n == "theme.yml") ? 0 : 1;
    };
    std::stable_sort(cands.begin(), cands.end(), [&](const fs::path& a, const fs::path& b) { return rank(a) < rank(b); });
    for (const auto& c : cands) {
        Json doc;
        try {
            doc = zandrel_config::parse_yaml_document(fs_util::read_file(c));
        } catch (const std::exception& e) {
            log().warning("Unparsable theme manifest " + c.string() + ": " + e.what());
            continue;
        }
        if (doc.is_null()) doc = Json::object();
        if (!doc.is_object()) continue;
        const std::string name = _manifest_name(doc);
        bool themeish = !name.empty();
        for (const char* k : {"colors", "fonts", "assets", "character", "accent"}) themeish = themeish || doc.contains(k);
        if (!themeish) continue;
        ManifestFound f;
        f.theme_root = c.parent_path();
        f.manifest_path = c;
        f.theme_named = rank(c) == 0;
        f.name = name;
        // An unnamed pack keeps its folder's name (one that cannot be a pack folder passes the
        // slug rule); one at the top is named after nothing yet (the caller uses the archive's).
        const std::string folder = f.theme_root.filename().string();
        if (!name.empty()) f.slug = _slugify(name);
        else if (f.theme_root != staging) f.slug = _is_safe_slug(folder) ? folder : _slugify(folder);
        return f;
    }
    return std::nullopt;
}

namespace {

// "theme", "theme_2", ...: the folders that names without an ASCII letter or digit (and
// "Theme") share out between them. 0 for any other name.
int stand_in_number(const std::string& slug) {
    if (slug == "theme") return 1;
    if (slug.size() < 7 || slug.compare(0, 6, "theme_") != 0 || slug.size() > 15) return 0;
    if (!std::all_of(slug.begin() + 6, slug.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
    const long n = std::stol(slug.substr(6));
    return n >= 2 && slug[6] != '0' ? static_cast<int>(n) : 0;
}

}  // namespace

// Each distinct pack gets a folder of its own among the stand-in folders, and a new version of
// a pack replaces only its own: the one whose manifest has the same name, or, for a pack with
// no name, the folder of the name it came in (a nameless pack from the top of an archive claims
// none, so it never replaces another). Else the wanted folder when it is free, else the first
// free one.
std::string ThemeLibrary::stand_in_slug(const std::string& wanted, const std::string& name,
                                        const std::string& claimed) const {
    auto name_in = [&](const std::string& slug) -> std::optional<std::string> {
        std::error_code ec;
        const fs::path manifest = themes_dir / slug / "theme.yaml";
        if (!fs::is_regular_file(manifest, ec)) return std::nullopt;
        try {
            return _manifest_name(zandrel_config::parse_yaml_document(fs_util::read_file(manifest)));
        } catch (const std::exception&) {
            return std::nullopt;  // an unreadable manifest is some other pack's
        }
    };
    std::error_code ec;
    auto taken = [&](const std::string& slug) { return fs::exists(fs::symlink_status(themes_dir / slug, ec)); };
    if (name.empty()) {
        if (!claimed.empty() && (!taken(claimed) || name_in(claimed) == std::string())) return claimed;
    } else {
        std::map<int, std::string> folders;
        for (auto it = fs::directory_iterator(themes_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            if (int n = stand_in_number(it->path().filename().string())) folders.emplace(n, it->path().filename().string());
        for (const auto& [n, slug] : folders)
            if (name_in(slug) == name) return slug;
    }
    if (!taken(wanted)) return wanted;
    for (int n = 1;; ++n) {
        const std::string slug = n == 1 ? std::string("theme") : "theme_" + std::to_string(n);
        if (!taken(slug)) return slug;
    }
}

bool ThemeLibrary::swap_in(const fs::path& from, const fs::path& target) {
    std::error_code ec;
    fs::path old;
    if (fs::exists(fs::symlink_status(target, ec))) {
        // Named so that a start after a crash right here can put it back.
        old = themes_dir / (".old_" + crypto::uuid4_hex().substr(0, 8) + "." + target.filename().string());
        fs::rename(target, old);
    }
    fs::rename(from, target, ec);
    if (ec) {
        if (!old.empty()) fs::rename(old, target, ec);
        throw std::runtime_error("cannot place the pack: " + ec.message());
    }
    if (!old.empty()) fs::remove_all(old, ec);
    return true;
}

void ThemeLibrary::normalise_manifest_name(const fs::path& pack, const fs::path& manifest_name) {
    if (manifest_name == "theme.yaml") return;
    std::error_code ec;
    const fs::path src = pack / manifest_name;
    if (!fs::exists(src, ec)) return;
    fs::remove(pack / "theme.yaml", ec);
    fs::rename(src, pack / "theme.yaml", ec);
}

std::optional<std::string> ThemeLibrary::place_pack(Extraction& x, const ManifestFound& found) {
    if (x.require_theme_named && !found.theme_named) return std::nullopt;
    std::string slug = found.slug;
    if (slug.empty()) slug = _slugify(x.zip_path.stem().string());
    if (stand_in_number(slug)) slug = stand_in_slug(slug, found.name, found.name.empty() ? found.slug : "");
    const fs::path target = themes_dir / slug;
    swap_in(found.theme_root, target);
    normalise_manifest_name(target, found.manifest_path.filename());
    return slug;
}

std::optional<std::string> ThemeLibrary::_extract_zip(const fs::path& zip_path, bool require_theme_named) {
    std::lock_guard lock(mu_);
    Extraction x;
    x.zip_path = zip_path;
    x.zip_name = zip_path.filename().string();
    x.require_theme_named = require_theme_named;
    x.staging = sibling_name(themes_dir, ".staging_");
    std::optional<std::string> slug;
    try {
        {
            std::ifstream probe(zip_path, std::ios::binary);
            if (!probe) throw std::runtime_error(std::strerror(errno));
        }
        x.archive_bytes = fs::file_size(zip_path);
        fs::create_directories(x.staging);
        x.root = fs::weakly_canonical(fs::absolute(x.staging));
        if (!list_and_check(x)) throw Refused{};
        if (!x.any_manifest) {
            x.warn("no theme manifest (theme.yaml/*.yaml with a name:) found");
            throw Refused{};
        }
        if (!write_members(x)) throw Refused{};
        auto found = _read_manifest(x.staging);
        if (!found) {
            x.warn("no theme manifest (theme.yaml/*.yaml with a name:) found");
            throw Refused{};
        }
        slug = place_pack(x, *found);
        if (!slug) x.warn("manifest is not a theme.yaml; not installed from outside the themes folder");
    } catch (const Refused&) {
        slug.reset();
    } catch (const ZipInvalid& e) {
        x.warn(std::string("not a valid zip (") + e.what() + ")");
        slug.reset();
    } catch (const std::exception& e) {
        x.warn(std::string("extract failed (") + e.what() + ")");
        slug.reset();
    }
    std::error_code ec;
    fs::remove_all(x.staging, ec);
    return slug;
}

}  // namespace zandrel_theme
