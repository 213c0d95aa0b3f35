/*
 * Copies reusable model files from an old folder into a new one and gives each copy its final name
 * only after it has passed its checks. copy_stranded_models() drives the work: copy_to_temp()
 * writes and hashes, _verify_copy() tests structure and digest, rename_no_replace() publishes, and
 * _append_record() logs the result. The order matters, because a source may be deleted only once
 * its copy stands under the final name. Trouble with one file is logged and the loop goes on to
 * the next. The one object kept between calls is the table of pinned digests, built on first use.
 */
#include "models/zandrel_model_paths.h"

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "zandrel_model_digests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

namespace zandrel_model_paths {

namespace {

// Buffer size for both copy_to_temp() and _sha256_file(), so a model is copied and hashed without
// being held in memory whole.
constexpr std::size_t kHashChunk = 1048576;

bool ends_with(std::string_view s, std::string_view suffix) {
    // The length test must come first: without it the unsigned subtraction would wrap for a name
    // shorter than the suffix.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
// substr() clamps to the text's length, so a text shorter than the prefix compares unequal and
// needs no length test.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_gguf_name(const std::string& name) { return ends_with(name, ".gguf"); }
bool is_whisper_name(const std::string& name) { return starts_with(name, "ggml-") && ends_with(name, ".bin"); }

std::string drop_bom(std::string s) {
    if (starts_with(s, "\xEF\xBB\xBF")) s.erase(0, 3);
    return s;
}

// Accepts lower case only, so the text has to be lowered first, as digest_from_manifest() does.
bool is_hex64(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The scripting language's falsy values, for the lfs.oid fallback.
bool falsy(const Json& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0.0;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return v.empty();
    return false;
}

// Yields a digest only from a readable JSON object in valid UTF-8. Every other outcome is no
// value, which lets _expected_sha() go on to its next candidate.
std::optional<std::string> digest_from_manifest(const fs::path& path) {
    auto raw = fs_util::try_read_file(path);
    if (!raw) return std::nullopt;
    std::string body = drop_bom(*raw);
    if (!text::is_valid_utf8(body)) return std::nullopt;
    auto parsed = json_text::try_parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& doc = *parsed;
    Json value = nullptr;
    if (doc.contains("lfs") && doc["lfs"].is_object() && doc["lfs"].contains("oid")) value = doc["lfs"]["oid"];
    // The fallback depends on the oid being falsy, not on its being malformed. With oid null,
    // sha256 is used; with oid 5 the value stays 5, fails the string test below, and the manifest
    // gives no digest.
    if (falsy(value)) value = doc.contains("sha256") ? doc["sha256"] : Json(nullptr);
    if (!value.is_string()) return std::nullopt;
    std::string s = text::lower(text::strip(value.get<std::string>()));
    if (!is_hex64(s)) return std::nullopt;
    return s;
}

std::string err_text(const std::error_code& ec) { return ec.message(); }

std::string path_text(const fs::path& p) { return p.string(); }

// The digest and size describe the bytes read from the source, not those in the copy.
// copy_stranded_models() reads the copy back and compares the two.
struct TempCopy {
    fs::path path;
    std::string source_sha;
    std::uintmax_t source_size = 0;
};

// Reads errno at the moment of the throw, so a caller that closes or unlinks first has to save
// errno and put it back.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Copies src into a new hidden sibling inside dir (a name no migratable test accepts), hashing
// the source bytes on the way, with the source's permission bits and times. On failure the
// temporary file is removed and the error is thrown.
TempCopy copy_to_temp(const fs::path& src, const fs::path& dir, const std::string& name) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw_errno("cannot open " + src.string());
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        int e = errno;
        ::close(in);
        errno = e;
        throw_errno("cannot stat " + src.string());
    }
    TempCopy out;
    int fd = -1;
    // Only a name collision is worth another try, up to 16 in all; any other error ends the loop
    // at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        out.path = dir / ("." + name + ".copy-" + crypto::token_hex(4));
        // O_EXCL makes the call fail on an existing name rather than open it. Mode 0600 keeps the
        // half-written file to its owner until fchmod() below sets the source's bits.
        fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        int e = errno;
        ::close(in);
        errno = e;
        throw_errno("cannot create a temporary copy in " + dir.string());
    }
    // Never returns, since throw_errno() throws. It closes both descriptors, so it may be used
    // only while both are open; the failed close() at the end has its own path for that reason.
    auto cleanup = [&](const std::string& what) {
        int e = errno;
        ::close(in);
        ::close(fd);
        ::unlink(out.path.c_str());
        errno = e;
        throw_errno(what);
    };
    crypto::Hasher h;
    std::vector<char> buf(kHashChunk);
    std::uintmax_t total = 0;
    while (true) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            cleanup("cannot read " + src.string());
        }
        if (n == 0) break;
        // The digest is taken from what was read, before it is written, so it stands for the
        // source. Damage on the way into the copy shows when the copy is hashed again.
        h.update(buf.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uintmax_t>(n);
        std::size_t off = 0;
        // write() may take fewer bytes than asked, so the rest is sent from the new offset. If
        // 1,048,576 bytes were read and 1,000,000 written, the next call sends 48,576.
        while (off < static_cast<std::size_t>(n)) {
            ssize_t w = ::write(fd, buf.data() + off, static_cast<std::size_t>(n) - off);
            if (w < 0) {
                if (errno == EINTR) continue;
                cleanup("cannot write " + out.path.string());
            }
            off += static_cast<std::size_t>(w);
        }
    }
    // Flush before the caller renames the copy or deletes the source; otherwise a power loss could
    // leave the final name on incomplete data.
    if (::fsync(fd) != 0) cleanup("cannot flush " + out.path.string());
    // fchmod() is not subject to the umask, unlike the mode given to open(). The mask drops the
    // file-type bits of st_mode.
    if (::fchmod(fd, st.st_mode & 07777) != 0) cleanup("cannot set the mode of " + out.path.string());
    // Set after the last write, because a write would change the modification time again.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd, times) != 0) cleanup("cannot set the times of " + out.path.string());
    ::close(in);
    // close() can report a write error that was held back, so its result counts. Both descriptors
    // are done with by then, leaving only the name to remove.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(out.path.c_str());
        errno = e;
        throw_errno("cannot close " + out.path.string());
    }
    out.source_sha = h.hex_digest();
    out.source_size = total;
    return out;
}

// Gives the temporary copy its final name unless something took that name meanwhile.
// Returns false (temporary removed) when the name is taken; throws on other failures.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
    // The kernel checks and renames in one step, so no other process can take the name between a
    // test and the rename.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) {
        ::unlink(from.c_str());
        return false;
    }
    // EINVAL and ENOSYS mean the flag or the call is not supported, so control falls through to
    // link(). Other errors are final and leave the temporary file for the caller to remove.
    if (errno != EINVAL && errno != ENOSYS) throw_errno("cannot rename to " + to.string());
#endif
    // A file system without the flag: link(2) fails on an existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) {
            ::unlink(from.c_str());
            return false;
        }
        throw_errno("cannot rename to " + to.string());
    }
    ::unlink(from.c_str());
    // For a moment the file had both names; removing the old one leaves the data in place under
    // the new one.
    return true;
}

// A folder that cannot be opened gives an empty set, and an error midway ends the listing with the
// names found so far.
std::set<std::string> reusable_names(const fs::path& directory) {
    std::set<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        if (!it->is_regular_file(e2) || e2) continue;
        std::string name = it->path().filename().string();
        if (reusable(name)) names.insert(name);
    }
    return names;
}

// Only GGUF names are reported. With old {a.gguf, b.gguf, ggml-x.bin} and new {a.gguf}, the result
// is {b.gguf}.
std::vector<std::string> missing_ggufs(const std::set<std::string>& old_names, const std::set<std::string>& new_names) {
    std::vector<std::string> out;
    for (const auto& n : old_names) {
        if (is_gguf_name(n) && !new_names.count(n)) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

const DigestTable& KNOWN_MODEL_SHA256() {
    // Only a digest the build was given: a made-up one would fail every genuine copy.
    static const DigestTable table = [] {
        DigestTable t;
        if (*BUILD_DEFAULT_MODEL_SHA256) t.emplace(DEFAULT_MODEL_FILE, BUILD_DEFAULT_MODEL_SHA256);
        return t;
    }();
    return table;
}

std::string _sha256_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A stream need not set errno when it fails to open, so ENOENT fills in for zero, which would
    // read as success.
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot open " + path.string());
    crypto::Hasher h;
    std::vector<char> buf(kHashChunk);
    while (true) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::streamsize got = in.gcount();
        // The last read is usually short: it sets eof and fail but still delivers bytes, so they
        // must be hashed before the stream state is tested. A file of 1,500,000 bytes arrives as
        // 1,048,576 and then 451,424.
        if (got > 0) h.update(buf.data(), static_cast<std::size_t>(got));
        if (!in) {
            if (in.eof()) break;
            throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
        }
    }
    return h.hex_digest();
}

std::optional<std::string> _expected_sha(const fs::path& source, const fs::path& destination, const std::string& name,
                                         const DigestTable& pinned) {
    // A digest pinned in the program is not open to a manifest lying beside a user's files.
    if (auto it = pinned.find(name); it != pinned.end()) return it->second;

    // For "ggml-base.en.bin" the candidates are "ggml-base.en.api.json",
    // "ggml-base.en.bin.api.json" and "ggml-base.api.json", in that order.
    const std::string stem = fs::path(name).stem().string();
    const std::string first_dot = name.substr(0, name.find('.'));
    const std::vector<std::string> forms = {stem + ".api.json", name + ".api.json", first_dot + ".api.json"};
    // All three forms are tried beside the source before any beside the copy. A manifest without a
    // valid digest is passed over and does not end the search.
    for (const fs::path& folder : {source.parent_path(), destination.parent_path()}) {
        for (const auto& form : forms) {
            if (auto d = digest_from_manifest(folder / form)) return d;
        }
    }
    return std::nullopt;
}

bool _structural_ok(const fs::path& source, const fs::path& destination, const std::string& name) {
    try {
        // Tests size before content, so a 1,023-byte .gguf file fails without being opened. A read
        // of fewer than four bytes fails too.
        auto magic_ok = [&](std::uintmax_t min_size, std::string_view magic) {
            std::error_code ec;
            auto size = fs::file_size(destination, ec);
            if (ec || size < min_size) return false;
            std::ifstream in(destination, std::ios::binary);
            if (!in) return false;
            char head[4] = {0, 0, 0, 0};
            in.read(head, 4);
            return in.gcount() == 4 && std::string_view(head, 4) == magic;
        };
        // The kind comes from `name`, not from the path, because during a migration `destination`
        // still carries its temporary name.
        if (is_gguf_name(name)) return magic_ok(GGUF_MIN_BYTES, GGUF_MAGIC);
        if (is_whisper_name(name)) return magic_ok(WHISPER_MIN_BYTES, WHISPER_MAGIC);
        if (name == "active_small.txt") {
            auto raw = fs_util::try_read_file(destination);
            if (!raw) return false;
            std::string body = drop_bom(*raw);
            if (!text::is_valid_utf8(body)) return false;
            return !text::strip(body).empty();
        }
        return false;
    } catch (...) {
        return false;
    }
}

VerifyResult _verify_copy(const fs::path& source, const fs::path& destination, const std::string& name,
                          const DigestTable& pinned) {
    if (!_structural_ok(source, destination, name)) return {false, "structural", std::nullopt};
    const bool is_model = is_gguf_name(name) || is_whisper_name(name);
    auto expected = _expected_sha(source, destination, name, pinned);
    // A file that is not a model and has no expected digest passes on structure alone and returns
    // no sha256, so the caller has to hash the copy itself.
    if (!is_model && !expected) return {true, "structural", std::nullopt};
    std::string digest = _sha256_file(destination);
    if (!expected) return {true, "structural+sha-recorded", digest};
    // A mismatch still returns the method and digest, which lets the caller's log line name the
    // check that failed.
    return {digest == *expected, "structural+sha256", digest};
}

void _append_record(const fs::path& new_dir, const std::string& name, const fs::path& source,
                    const fs::path& destination, std::uintmax_t size, const std::string& method,
                    const std::optional<std::string>& sha, bool moved) {
    // The log folder is a sibling of the models folder: for /srv/app/models the records go to
    // /srv/app/logs.
    fs::path logs = new_dir.parent_path() / "logs";
    fs::create_directories(logs);
    Json rec = Json::object();
    rec["destination"] = path_text(destination);
    rec["name"] = name;
    rec["sha256"] = sha ? Json(*sha) : Json(nullptr);
    rec["size"] = size;
    rec["source"] = path_text(source);
    rec["source_removed"] = moved;
    rec["timestamp"] = clock_util::utc_isoformat(clock_util::wall());
    rec["verification"] = method;
    fs_util::append_file(logs / "model_migration.jsonl", json_text::dumps(rec) + "\n");
}

bool reusable(const std::string& name) {
    return is_gguf_name(name) || name == "active_small.txt" || is_whisper_name(name);
}

StrandedModels copy_stranded_models(const fs::path& old_dir, const fs::path& new_dir, LogFn log, LogFn log_debug,
                                    bool move_verified) {
    auto emit = [&](const std::string& m) {
        if (log) log(m);
    };
    auto debug = [&](const std::string& m) {
        if (log_debug) log_debug(m);
    };
    StrandedModels result;
    std::error_code ec;
    if (!fs::is_directory(old_dir, ec)) return result;

    fs::create_directories(new_dir, ec);
    if (ec || !fs::is_directory(new_dir)) {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        debug("Model migration: could not create " + path_text(new_dir) + ": " + err_text(ec));
        // Nothing can be copied now, so the empty second set makes each GGUF name found in the old
        // folder count as missing.
        result.still_missing = missing_ggufs(reusable_names(old_dir), {});
        return result;
    }

    // The folder is listed in full first, because the loop below may delete entries from it.
    // Sorting fixes the processing order, which directory_iterator leaves unspecified.
    std::vector<fs::path> entries;
    {
        fs::directory_iterator it(old_dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
        std::sort(entries.begin(), entries.end());
    }

    for (const fs::path& src : entries) {
        const std::string name = src.filename().string();
        std::error_code e;
        if (!fs::is_regular_file(src, e) || e || !reusable(name)) continue;
        const fs::path dest = new_dir / name;
        struct stat dest_st {};
        // Anything under that name (or a name we cannot even look at) is never replaced.
        if (::lstat(dest.c_str(), &dest_st) == 0 || errno != ENOENT) continue;

        TempCopy tmp;
        try {
            tmp = copy_to_temp(src, new_dir, name);
        } catch (const std::system_error& err) {
            debug("Model migration: could not copy " + name + ": " + err.code().message());
            continue;
        }
        auto drop_temp = [&] {
            std::error_code ignore;
            fs::remove(tmp.path, ignore);
        };

        VerifyResult v;
        bool matches_source = false;
        try {
            v = _verify_copy(src, tmp.path, name);
            if (v.verified) {
                std::uintmax_t copy_size = fs::file_size(tmp.path);
                // Hashes the copy only if _verify_copy() did not. This digest comes from reading
                // the copy back, the other from reading the source, so the comparison covers the
                // whole way between them.
                std::string copy_sha = v.sha256 ? *v.sha256 : _sha256_file(tmp.path);
                matches_source = copy_size == tmp.source_size && copy_sha == tmp.source_sha;
            }
        } catch (const std::exception& err) {
            drop_temp();
            debug("Model migration: could not copy " + name + ": " + err.what());
            continue;
        }
        if (!v.verified || !matches_source) {
            // A copy that differs from its source reads as failing the size and digest check.
            std::string method = v.verified ? "size+sha256" : v.method;
            emit("Model migration: " + name + " failed " + method +
                 " verification; keeping the legacy source and removing the copied file.");
            drop_temp();
            continue;
        }
        try {
            // On false, rename_no_replace() has already removed the temporary file; on a throw it
            // may still be there, hence drop_temp() below.
            if (!rename_no_replace(tmp.path, dest)) continue;  // the name was taken meanwhile
        } catch (const std::system_error& err) {
            drop_temp();
            debug("Model migration: could not copy " + name + ": " + err.code().message());
            continue;
        }
        result.copied.push_back(name);

        bool moved = false;
        // A failed delete does not undo the copy: the name stays in result.copied and the record
        // says the source was not removed.
        if (move_verified) {
            std::error_code re;
            if (fs::remove(src, re) && !re) {
                moved = true;
            } else {
                // remove() returns false without an error when the file is already gone, so that
                // case is given a code to put in the log line.
                if (!re) re = std::make_error_code(std::errc::no_such_file_or_directory);
                debug("Model migration: could not remove " + path_text(old_dir / name) + ": " + err_text(re));
            }
        }
        std::error_code se;
        std::uintmax_t size = fs::file_size(dest, se);
        if (se) size = 0;
        try {
            _append_record(new_dir, name, old_dir / name, new_dir / name, size, v.method, v.sha256, moved);
        } catch (const std::exception& err) {
            // The copy itself is sound; a log that cannot be written must not stop the start.
            debug(std::string("Model migration: could not record ") + name + ": " + err.what());
        }
        emit(std::string(moved ? "Moved verified" : "Copied") + " model file " + name + " from " + path_text(old_dir) +
             " to " + path_text(new_dir) + " (" + v.method + ").");
    }

    // Both folders are listed afresh, so a moved file is gone from the first set and a copied one
    // is present in the second. What remains are GGUF files that did not make it across.
    result.still_missing = missing_ggufs(reusable_names(old_dir), reusable_names(new_dir));
    return result;
}

}  // namespace zandrel_model_paths
