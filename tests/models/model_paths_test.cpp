/*
 * Checks how model files are verified and carried from a legacy folder to a shared one. The first
 * tests take the stages one at a time: a structural test of the copy, the lookup of the digest it
 * should have, and the verdict that joins the two. The fixture tests then run copy_stranded_models
 * on a temporary folder tree and compare four results: the returned lists, the files on disk, the
 * messages sent to two callbacks and the JSON lines of the migration log. Where a folder has to
 * refuse changes, a scope guard locks it and unlocks it again before the temporary tree is
 * deleted.
 */
#include "models/zandrel_model_paths.h"

#include "gguf_fixture.h"
#include "platform/crypto.h"
#include "platform/json_text.h"
#include "support/test_support.h"
#include "zandrel_model_digests.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace mp = zandrel_model_paths;
namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::TempDir;
using testsupport::write_text;

namespace {

// A file of `size` bytes that starts with `head`; the rest is a hole (no disk used).
void sparse_file(const fs::path& p, const std::string& head, std::uintmax_t size) {
    // The head has to be written first: resize_file then extends the file with zero bytes and
    // leaves the head intact. A size below the head's length would cut it.
    write_text(p, head);
    fs::resize_file(p, size);
}

// The text goes in unescaped, so a caller can pass JSON escapes: a backslash followed by n reaches
// the parser as a newline.
std::string manifest_oid(const std::string& oid) { return R"({"lfs": {"oid": ")" + oid + R"("}})"; }
std::string manifest_sha(const std::string& sha) { return R"({"sha256": ")" + sha + R"("})"; }

// Line ends are dropped, and a file that cannot be opened gives an empty list.
std::vector<std::string> read_lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// directory_iterator promises no order, so the names are sorted to compare equal to a fixed list.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Makes a folder refuse new entries and the deletion of its entries, also for root (the
// immutable flag).
class UndeletableDir {
public:
    explicit UndeletableDir(const fs::path& dir) : dir_(dir) {
        // Without root, taking away the folder's write bit is enough: adding or deleting an entry
        // needs write access to the folder, not to the file. Root ignores permission bits, hence
        // the flag below.
        if (::geteuid() != 0) {
            fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
            ok_ = true;
            return;
        }
        // The descriptor stays open for the object's lifetime, because the destructor clears the
        // flag through it. If the open or either ioctl fails, as on a filesystem without these
        // flags, ok_ stays false.
        fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            ok_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    // Must run before the TempDir is destroyed, or the locked folder would block its removal. In
    // the fixture tests the guard is a local and the TempDir a member, so that order holds.
    ~UndeletableDir() {
        if (::geteuid() != 0) {
            fs::permissions(dir_, fs::perms::owner_all);
        } else if (fd_ >= 0) {
            int flags = 0;
            // The flags are read again so that only the immutable bit changes and the others keep
            // their current values.
            if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
            }
            ::close(fd_);
        }
    }
    // Has to be asserted before a test relies on the lock; when false, the folder still accepts
    // changes.
    bool ok() const { return ok_; }

private:
    fs::path dir_;
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace

TEST(StructuralTest, ByKindSizeAndMagic) {
    TempDir t;
    struct Case {
        std::string name;
        std::string head;
        std::uintmax_t size;
        bool ok;
    };
    // The sizes sit on both sides of each floor: 1023 and 1024 bytes for .gguf, 99999999 and
    // 100000000 for ggml-*.bin. The suffix picks the rule, so ggml-tiny.gguf passes at 4096 bytes
    // in spite of its prefix. Names are case-sensitive: X.GGUF fails with a correct head.
    // small.bin has the right head and size but lacks the prefix.
    const std::vector<Case> cases = {
        {"x.gguf", "GGUF", 1023, false},
        {"x.gguf", "GGUF", 1024, true},
        {"x.gguf", "GGUX", 4096, false},
        {"X.GGUF", "GGUF", 4096, false},
        {"ggml-tiny.gguf", "GGUF", 4096, true},
        {"ggml-small.bin", "lmgg", 99999999, false},
        {"ggml-small.bin", "lmgg", 100000000, true},
        {"ggml-small.bin", "GGUF", 100000000, false},
        {"small.bin", "lmgg", 100000000, false},
        {"notes.txt", "text", 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.size));
        fs::path p = t / c.name;
        sparse_file(p, c.head, c.size);
        EXPECT_EQ(mp::_structural_ok(t / "src", p, c.name), c.ok);
        // Several cases share a name, so each one starts without the file of the one before.
        fs::remove(p);
    }
    // The test reads the copy, never the source.
    EXPECT_FALSE(mp::_structural_ok(t / "x.gguf", t / "missing.gguf", "x.gguf"));
}

TEST(StructuralTest, RealAndCorruptGgufFiles) {
    TempDir t;
    auto model = gguf_fixture::small_model();
    std::string bytes = model.bytes();
    // If the fixture were under the 1024-byte floor, the bad-head and all-zero cases below would
    // fail for their size and prove nothing about the content check.
    ASSERT_GE(bytes.size(), 1024u);
    write_text(t / "ok.gguf", bytes);
    EXPECT_TRUE(mp::_structural_ok({}, t / "ok.gguf", "ok.gguf"));

    // The first 1000 bytes still hold the magic, so this case is about the size floor.
    write_text(t / "short.gguf", bytes.substr(0, 1000));
    EXPECT_FALSE(mp::_structural_ok({}, t / "short.gguf", "short.gguf"));

    std::string bad = bytes;
    // One changed byte in the magic, at full length, is enough for rejection.
    bad[0] = 'g';
    write_text(t / "bad.gguf", bad);
    EXPECT_FALSE(mp::_structural_ok({}, t / "bad.gguf", "bad.gguf"));

    write_text(t / "zero.gguf", std::string(bytes.size(), '\0'));
    EXPECT_FALSE(mp::_structural_ok({}, t / "zero.gguf", "zero.gguf"));
}

TEST(StructuralTest, SmallModelMarker) {
    TempDir t;
    // The marker is judged as text and has no size floor: six bytes pass. Whitespace alone counts
    // as empty, a leading UTF-8 byte order mark is accepted, and invalid UTF-8 fails although it
    // is not blank. The space after \xFE also keeps the b of "bad" from being read as another hex
    // digit.
    const std::vector<std::pair<std::string, bool>> cases = {
        {" \n\t\r\n", false},
        {"", false},
        {"\xEF\xBB\xBFkelva_v4_qwen4b.q4km", true},
        {"model\n", true},
        {"\xFF\xFE bad utf-8", false},
    };
    for (const auto& [body, ok] : cases) {
        write_text(t / "active_small.txt", body);
        EXPECT_EQ(mp::_structural_ok({}, t / "active_small.txt", "active_small.txt"), ok) << body;
    }
}

TEST(ExpectedDigest, ManifestFormsAndOrder) {
    // Each digest repeats a different digit, so a wrong result shows at once which manifest was
    // picked.
    const std::string d1(64, '1'), d2(64, '2'), d3(64, '3'), d4(64, '4');
    // Six letters and 58 zeros make 64 characters. Letters are needed because a digest of digits
    // alone looks the same in both cases.
    std::string upper = "ABCDEF" + std::string(58, '0');
    std::string lower = "abcdef" + std::string(58, '0');
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> legacy;  // file -> content
        std::vector<std::pair<std::string, std::string>> shared;
        // An empty optional means that no usable digest was found in either folder.
        std::optional<std::string> want;
    };
    // Two dots keep the three manifest names apart: a.q4km (stem), a.q4km.gguf (whole name) and a
    // (up to the first dot). With a.gguf the first and the last would be the same.
    const std::string n = "a.q4km.gguf";
    // Candidates are tried folder by folder, legacy first, and inside a folder as stem, whole
    // name, first dot. Within one manifest lfs.oid comes before sha256. A non-empty but malformed
    // oid rejects the whole manifest: with 63 characters next to a valid d1, the answer is d2 from
    // the next candidate. An empty oid, or an lfs that is no object, lets sha256 count. Digests
    // are trimmed and lower-cased, and must then be exactly 64 hex digits.
    const std::vector<Case> cases = {
        {"upper-case oid with blanks", {{"a.q4km.api.json", manifest_oid("  " + upper + " \\n")}}, {}, lower},
        {"63-char oid skips the candidate, not just the member",
         {{"a.q4km.api.json", R"({"lfs": {"oid": ")" + std::string(63, 'a') + R"("}, "sha256": ")" + d1 + R"("})"},
          {"a.q4km.gguf.api.json", manifest_sha(d2)}},
         {},
         d2},
        {"lfs as text falls back to sha256", {{"a.api.json", R"({"lfs": "x", "sha256": ")" + d3 + R"("})"}}, {}, d3},
        {"empty oid falls back to sha256", {{"a.api.json", R"({"lfs": {"oid": ""}, "sha256": ")" + d3 + R"("})"}}, {},
         d3},
        {"legacy folder wins", {{"a.api.json", manifest_sha(d1)}}, {{"a.q4km.api.json", manifest_sha(d2)}}, d1},
        {"stem form wins over whole name and first dot",
         {{"a.api.json", manifest_sha(d3)}, {"a.q4km.gguf.api.json", manifest_sha(d2)}, {"a.q4km.api.json", manifest_sha(d1)}},
         {},
         d1},
        {"whole name wins over first dot", {{"a.api.json", manifest_sha(d3)}, {"a.q4km.gguf.api.json", manifest_sha(d2)}},
         {}, d2},
        {"shared folder used when the legacy one has none", {}, {{"a.api.json", manifest_oid(d4)}}, d4},
        {"broken manifests are skipped",
         {{"a.q4km.api.json", "{not json"}, {"a.q4km.gguf.api.json", "[\"" + d1 + "\"]"},
          {"a.api.json", "\xFF\xFE{}"}},
         {{"a.q4km.api.json", "\xEF\xBB\xBF" + manifest_sha(d2)}},
         d2},
        {"no manifest, no entry", {}, {}, std::nullopt},
        {"trailing garbage in the digest", {{"a.api.json", manifest_sha(d1 + "z")}}, {}, std::nullopt},
        {"number is not a digest", {{"a.api.json", R"({"sha256": 12})"}}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps the manifests of one from answering for the next.
        TempDir t;
        fs::create_directories(t / "old");
        fs::create_directories(t / "new");
        for (const auto& [f, body] : c.legacy) write_text(t / "old" / f, body);
        for (const auto& [f, body] : c.shared) write_text(t / "new" / f, body);
        // No model file is written here; the lookup works from the paths and the manifests beside
        // them.
        EXPECT_EQ(mp::_expected_sha(t / "old" / n, t / "new" / n, n), c.want);
    }
}

TEST(ExpectedDigest, PinnedDigestOutranksEveryManifest) {
    TempDir t;
    const std::string known = mp::DEFAULT_MODEL_FILE;
    const std::string pinned(64, 'd');
    fs::create_directories(t / "old");
    fs::create_directories(t / "new");
    // The legacy manifest carries the shortest name form and the shared one a longer form. Getting
    // 'e' in the last check therefore shows that the folder is weighed before the name form.
    write_text(t / "old" / "kelva_v4_qwen4b.api.json", manifest_sha(std::string(64, 'e')));
    write_text(t / "new" / "kelva_v4_qwen4b.q4km.api.json", manifest_sha(std::string(64, 'f')));
    EXPECT_EQ(mp::_expected_sha(t / "old" / known, t / "new" / known, known, {{known, pinned}}), pinned);
    // Without a pinned digest the manifests decide, the legacy folder's first.
    EXPECT_EQ(mp::_expected_sha(t / "old" / known, t / "new" / known, known, {}), std::string(64, 'e'));
}

TEST(ExpectedDigest, OnlyADigestTheBuildWasGivenIsPinned) {
    // Either outcome is valid, depending on the build: no digest means an empty table, a digest
    // means exactly one entry, for the default model.
    const std::string given = mp::BUILD_DEFAULT_MODEL_SHA256;
    if (given.empty()) {
        EXPECT_TRUE(mp::KNOWN_MODEL_SHA256().empty());
    } else {
        // The outer parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        EXPECT_EQ(mp::KNOWN_MODEL_SHA256(), (mp::DigestTable{{mp::DEFAULT_MODEL_FILE, given}}));
        // regex_match must cover the whole string, so 63 or 65 digits, or an upper-case letter,
        // fail.
        EXPECT_TRUE(std::regex_match(given, std::regex("[0-9a-f]{64}"))) << given;
    }
}

TEST(VerifyCopy, Methods) {
    TempDir t;
    fs::create_directories(t / "old");
    fs::create_directories(t / "new");
    auto model = gguf_fixture::small_model().bytes();
    const std::string digest = crypto::sha256_hex(model);

    // The model exists only under new, so the digest in the result can only come from the copy.
    // With no digest to compare against, it is merely recorded, and the method says so.
    write_text(t / "new" / "m.gguf", model);
    auto r = mp::_verify_copy(t / "old" / "m.gguf", t / "new" / "m.gguf", "m.gguf");
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.method, "structural+sha-recorded");
    EXPECT_EQ(r.sha256, digest);

    write_text(t / "old" / "m.api.json", manifest_sha(digest));
    r = mp::_verify_copy(t / "old" / "m.gguf", t / "new" / "m.gguf", "m.gguf");
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.method, "structural+sha256");

    // A mismatch reports the same method as a match, so callers have to look at verified. The
    // sha256 field holds the digest computed from the copy, not the expected one.
    write_text(t / "old" / "m.api.json", manifest_sha(std::string(64, '0')));
    r = mp::_verify_copy(t / "old" / "m.gguf", t / "new" / "m.gguf", "m.gguf");
    EXPECT_FALSE(r.verified);
    EXPECT_EQ(r.method, "structural+sha256");
    EXPECT_EQ(r.sha256, digest);

    // A pinned digest holds the default model to it, even against a manifest naming the copy's
    // own digest; without one the default model is checked like any other.
    const std::string dflt = mp::DEFAULT_MODEL_FILE;
    write_text(t / "new" / dflt, model);
    const mp::DigestTable pinned = {{dflt, std::string(64, 'a')}};
    r = mp::_verify_copy(t / "old" / dflt, t / "new" / dflt, dflt, pinned);
    EXPECT_FALSE(r.verified);
    EXPECT_EQ(r.method, "structural+sha256");
    EXPECT_EQ(r.sha256, digest);
    // The explicit empty table keeps this result independent of whether the build pins a digest.
    r = mp::_verify_copy(t / "old" / dflt, t / "new" / dflt, dflt, {});
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.method, "structural+sha-recorded");
    write_text(t / "old" / "kelva_v4_qwen4b.api.json", manifest_sha(digest));
    r = mp::_verify_copy(t / "old" / dflt, t / "new" / dflt, dflt, {});
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.method, "structural+sha256");
    // The manifest from the step above still matches the copy, yet the pinned digest differs and
    // decides.
    r = mp::_verify_copy(t / "old" / dflt, t / "new" / dflt, dflt, pinned);
    EXPECT_FALSE(r.verified);
    r = mp::_verify_copy(t / "old" / dflt, t / "new" / dflt, dflt, {{dflt, digest}});
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.method, "structural+sha256");

    // For the marker the structural test is the whole check: no digest is returned, even on
    // success.
    write_text(t / "new" / "active_small.txt", "m");
    r = mp::_verify_copy(t / "old" / "active_small.txt", t / "new" / "active_small.txt", "active_small.txt");
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.method, "structural");
    EXPECT_EQ(r.sha256, std::nullopt);

    // Four bytes with the right magic are below the size floor. Verification ends at the
    // structural stage, so the result carries no digest.
    write_text(t / "new" / "x.gguf", "GGUF");
    r = mp::_verify_copy(t / "old" / "x.gguf", t / "new" / "x.gguf", "x.gguf");
    EXPECT_FALSE(r.verified);
    EXPECT_EQ(r.method, "structural");
    EXPECT_EQ(r.sha256, std::nullopt);
}

// Builds a legacy folder with one file for each outcome: copied, failed, already present, ignored.
// GoogleTest makes a new fixture object for each test, so files and collected messages never carry
// over.
class StrandedModels : public ::testing::Test {
protected:
    // Declared first because the paths below are built from it; members are initialised in
    // declaration order and destroyed in reverse.
    TempDir t;
    fs::path appdata = t / "appdata";
    fs::path old_dir = appdata / "models";
    fs::path data = t / "programdata";
    fs::path new_dir = data / "models";
    // lines collects what the first callback receives (copies and failed verifications), debug
    // what the second receives (file operations that failed).
    std::vector<std::string> lines, debug;
    std::string model_a = gguf_fixture::small_model("a").bytes();
    std::string model_c = gguf_fixture::small_model("c").bytes();

    void SetUp() override {
        fs::create_directories(old_dir);
        // Migratable and verifiable.
        write_text(old_dir / "a.gguf", model_a);
        write_text(old_dir / "active_small.txt", "a\n");
        // Mode 0640 differs from the 0644 a new file gets under the common umask 022, so the later
        // comparison can tell a kept mode from a default one.
        fs::permissions(old_dir / "a.gguf", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        // Migratable but corrupt.
        write_text(old_dir / "bad.gguf", std::string(2000, 'x'));
        // The head is right, but 1000 bytes are far below the speech model floor.
        sparse_file(old_dir / "ggml-tiny.bin", "lmgg", 1000);
        // Present in both folders.
        write_text(old_dir / "c.gguf", model_c);
        // Ignored.
        write_text(old_dir / "X.GGUF", model_a);
        write_text(old_dir / "notes.txt", "n");
        // A folder with a matching name: the suffix alone must not make an entry a model.
        fs::create_directories(old_dir / "folder.gguf");
        fs::create_directories(new_dir);
        // This text would fail verification as a model, so keeping it shows that presence alone
        // decides, not content.
        write_text(new_dir / "c.gguf", "whatever is there stays");
    }

    // A speech model passes the size floor only at 100 MB; its copy is real data, so only the
    // tests that need it make one.
    void add_speech_model() { sparse_file(old_dir / "ggml-small.bin", "lmgg", 100000000); }

    // With move set, a source is deleted once its copy is verified. Messages add up over several
    // runs, so a test that runs twice has to clear them in between.
    mp::StrandedModels run(bool move) {
        return mp::copy_stranded_models(
            old_dir, new_dir, [this](const std::string& s) { lines.push_back(s); },
            [this](const std::string& s) { debug.push_back(s); }, move);
    }
    // The log lies beside the models folder, under the shared folder's parent. Tests pass only
    // new_dir, so the tested code derives this path itself.
    fs::path migration_log() const { return data / "logs" / "model_migration.jsonl"; }
};

TEST_F(StrandedModels, CopiesVerifiedFilesAndKeepsSources) {
    add_speech_model();
    auto r = run(false);
    EXPECT_EQ(r.copied, (std::vector<std::string>{"a.gguf", "active_small.txt", "ggml-small.bin"}));
    // ggml-tiny.bin failed as well but is not listed: still_missing names .gguf files of the
    // legacy folder that have no counterpart in the shared one.
    EXPECT_EQ(r.still_missing, (std::vector<std::string>{"bad.gguf"}));

    EXPECT_EQ(read_text(new_dir / "a.gguf"), model_a);
    EXPECT_EQ(read_text(new_dir / "c.gguf"), "whatever is there stays");
    // Only final names: no temporary copy and nothing of the failed ones.
    EXPECT_EQ(names_in(new_dir), (std::vector<std::string>{"a.gguf", "active_small.txt", "c.gguf", "ggml-small.bin"}));
    // The copy keeps the source's mode and modification time.
    EXPECT_EQ(fs::status(new_dir / "a.gguf").permissions(), fs::status(old_dir / "a.gguf").permissions());
    EXPECT_EQ(fs::last_write_time(new_dir / "a.gguf"), fs::last_write_time(old_dir / "a.gguf"));
    for (const auto& n : {"a.gguf", "active_small.txt", "ggml-small.bin", "bad.gguf", "c.gguf"})
        EXPECT_TRUE(fs::exists(old_dir / n)) << n;

    const std::string old_s = old_dir.string(), new_s = new_dir.string();
    // Files are handled in name order, so failures appear between the copies. c.gguf, already
    // present, and the ignored entries give no message.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Copied model file a.gguf from " + old_s + " to " + new_s + " (structural+sha-recorded).",
                         "Copied model file active_small.txt from " + old_s + " to " + new_s + " (structural).",
                         "Model migration: bad.gguf failed structural verification; keeping the legacy source and "
                         "removing the copied file.",
                         "Copied model file ggml-small.bin from " + old_s + " to " + new_s +
                             " (structural+sha-recorded).",
                         "Model migration: ggml-tiny.bin failed structural verification; keeping the legacy source "
                         "and removing the copied file.",
                     }));
    EXPECT_TRUE(debug.empty());

    auto records = read_lines(migration_log());
    // One record for each copied file, none for failures. It is an ASSERT because the records are
    // indexed below.
    ASSERT_EQ(records.size(), 3u);
    // UTC time with an explicit +00:00 offset; the six-digit fraction may be absent.
    std::regex ts(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
    auto first = json_text::parse(records[0]);
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"destination", "name", "sha256", "size", "source", "source_removed",
                                              "timestamp", "verification"}));
    EXPECT_EQ(first["destination"], (new_dir / "a.gguf").string());
    EXPECT_EQ(first["source"], (old_dir / "a.gguf").string());
    EXPECT_EQ(first["sha256"], crypto::sha256_hex(model_a));
    EXPECT_EQ(first["size"], model_a.size());
    EXPECT_EQ(first["source_removed"], false);
    EXPECT_EQ(first["verification"], "structural+sha-recorded");
    EXPECT_TRUE(std::regex_match(first["timestamp"].get<std::string>(), ts));
    // The exact line form: ", " and ": " separators.
    EXPECT_EQ(records[0].rfind("{\"destination\": \"" + (new_dir / "a.gguf").string() + "\", \"name\": \"a.gguf\", ", 0),
              0u);
    auto marker = json_text::parse(records[1]);
    EXPECT_EQ(marker["name"], "active_small.txt");
    EXPECT_TRUE(marker["sha256"].is_null());
    EXPECT_EQ(marker["verification"], "structural");

    // A second run finds nothing left to do but the files that keep failing.
    lines.clear();
    // The copied files now have a destination and are skipped, so the log stays at three records.
    auto again = run(false);
    EXPECT_TRUE(again.copied.empty());
    EXPECT_EQ(again.still_missing, (std::vector<std::string>{"bad.gguf"}));
    EXPECT_EQ(read_lines(migration_log()).size(), 3u);
    EXPECT_EQ(lines.size(), 2u);  // the two failed verifications, tried again
}

TEST_F(StrandedModels, WithTheMarkerVerifiedSourcesAreMoved) {
    add_speech_model();
    auto r = run(true);
    EXPECT_EQ(r.copied, (std::vector<std::string>{"a.gguf", "active_small.txt", "ggml-small.bin"}));
    EXPECT_EQ(r.still_missing, (std::vector<std::string>{"bad.gguf"}));
    for (const auto& n : {"a.gguf", "active_small.txt", "ggml-small.bin"}) EXPECT_FALSE(fs::exists(old_dir / n)) << n;
    // Failed and skipped files stay where they are.
    for (const auto& n : {"bad.gguf", "ggml-tiny.bin", "c.gguf"}) EXPECT_TRUE(fs::exists(old_dir / n)) << n;
    EXPECT_EQ(read_text(new_dir / "a.gguf"), model_a);
    // The wording changes from "Copied" to "Moved verified" only when the source is really gone.
    EXPECT_EQ(lines.front(), "Moved verified model file a.gguf from " + old_dir.string() + " to " + new_dir.string() +
                                 " (structural+sha-recorded).");
    for (const auto& rec : read_lines(migration_log())) EXPECT_EQ(json_text::parse(rec)["source_removed"], true);
}

TEST_F(StrandedModels, SourceThatCannotBeRemovedIsReportedAndRecorded) {
    // Locked after SetUp has filled the folder. Its files stay readable, so copying works and only
    // the deletion fails.
    UndeletableDir guard(old_dir);
    ASSERT_TRUE(guard.ok()) << "cannot make the legacy folder refuse deletions on this machine";
    auto r = run(true);
    // A source that cannot be deleted does not undo the copy: the file still counts as copied.
    EXPECT_EQ(r.copied, (std::vector<std::string>{"a.gguf", "active_small.txt"}));
    EXPECT_TRUE(fs::exists(old_dir / "a.gguf"));
    ASSERT_FALSE(debug.empty());
    // Only the prefix is compared, because the text after it is the system's error message.
    EXPECT_EQ(debug[0].rfind("Model migration: could not remove " + (old_dir / "a.gguf").string() + ": ", 0), 0u)
        << debug[0];
    // Even with move requested, the message falls back to "Copied", in line with source_removed
    // being false in the log.
    EXPECT_EQ(lines.front().rfind("Copied model file a.gguf", 0), 0u);
    for (const auto& rec : read_lines(migration_log())) EXPECT_EQ(json_text::parse(rec)["source_removed"], false);
}

TEST_F(StrandedModels, FailedCopyLeavesNothingAndKeepsTheSource) {
    // A shared folder that takes no new entries: every copy fails before a byte is written.
    UndeletableDir guard(new_dir);
    ASSERT_TRUE(guard.ok()) << "cannot make the shared folder refuse new files on this machine";
    auto r = run(true);
    EXPECT_TRUE(r.copied.empty());
    EXPECT_EQ(names_in(new_dir), (std::vector<std::string>{"c.gguf"}));
    for (const auto& n : {"a.gguf", "active_small.txt"}) EXPECT_TRUE(fs::exists(old_dir / n)) << n;
    // One message each for a.gguf, active_small.txt, bad.gguf and ggml-tiny.bin. The corrupt files
    // are among them because copying comes before verification, which is also why lines stays
    // empty.
    ASSERT_EQ(debug.size(), 4u);
    EXPECT_EQ(debug[0].rfind("Model migration: could not copy a.gguf: ", 0), 0u) << debug[0];
    EXPECT_TRUE(lines.empty());
    // Only new_dir is locked and its parent still accepts entries, so the log is absent because
    // nothing was copied.
    EXPECT_FALSE(fs::exists(migration_log()));
    EXPECT_EQ(r.still_missing, (std::vector<std::string>{"a.gguf", "bad.gguf"}));
}

TEST_F(StrandedModels, ExistingDestinationOfAnyKindIsNeverReplaced) {
    add_speech_model();
    // An empty file and a folder both occupy the name. The empty a.gguf is not reported as
    // missing, and both sources stay although move is set.
    write_text(new_dir / "a.gguf", "");
    fs::create_directories(new_dir / "active_small.txt");
    auto r = run(true);
    EXPECT_EQ(r.copied, (std::vector<std::string>{"ggml-small.bin"}));
    EXPECT_EQ(read_text(new_dir / "a.gguf"), "");
    EXPECT_TRUE(fs::is_directory(new_dir / "active_small.txt"));
    EXPECT_TRUE(fs::exists(old_dir / "a.gguf"));
    EXPECT_TRUE(fs::exists(old_dir / "active_small.txt"));
    EXPECT_EQ(r.still_missing, (std::vector<std::string>{"bad.gguf"}));
}

TEST_F(StrandedModels, SharedFolderThatCannotBeCreated) {
    write_text(t / "blocker", "a file where a folder should be");
    // The parent of this path is a regular file, so creating the folder fails for root as well.
    fs::path impossible = t / "blocker" / "models";
    auto r = mp::copy_stranded_models(
        old_dir, impossible, [this](const std::string& s) { lines.push_back(s); },
        [this](const std::string& s) { debug.push_back(s); }, true);
    EXPECT_TRUE(r.copied.empty());
    // c.gguf joins the list here because this destination holds no copy of it.
    EXPECT_EQ(r.still_missing, (std::vector<std::string>{"a.gguf", "bad.gguf", "c.gguf"}));
    // A single message for the folder, not one for each file: the run stops before any copy is
    // tried.
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].rfind("Model migration: could not create " + impossible.string() + ": ", 0), 0u) << debug[0];
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(fs::exists(old_dir / "a.gguf"));
}

TEST_F(StrandedModels, MissingLegacyFolderDoesNothing) {
    fs::path nowhere = t / "nowhere";
    // Called without callbacks or the move flag, which are optional. The shared folder must not be
    // created when there is no legacy folder to read.
    auto r = mp::copy_stranded_models(nowhere, t / "fresh" / "models");
    EXPECT_TRUE(r.copied.empty());
    EXPECT_TRUE(r.still_missing.empty());
    EXPECT_FALSE(fs::exists(t / "fresh"));
    // A regular file in place of the legacy folder is treated like a missing one.
    write_text(t / "plainfile", "x");
    r = mp::copy_stranded_models(t / "plainfile", t / "fresh" / "models");
    EXPECT_TRUE(r.copied.empty());
    EXPECT_FALSE(fs::exists(t / "fresh"));
}

TEST_F(StrandedModels, DefaultModelIsCheckedAgainstItsManifest) {
    // With a pinned digest the small fixture model could not match, since a pin outranks the
    // manifest written below.
    if (!mp::KNOWN_MODEL_SHA256().empty()) GTEST_SKIP() << "this build pins the released default model's digest";
    const std::string dflt = mp::DEFAULT_MODEL_FILE;
    write_text(old_dir / dflt, model_a);
    write_text(old_dir / "kelva_v4_qwen4b.api.json", manifest_sha(crypto::sha256_hex(model_a)));
    auto r = run(true);
    EXPECT_EQ(std::count(r.copied.begin(), r.copied.end(), dflt), 1);
    EXPECT_EQ(read_text(new_dir / dflt), model_a);
    EXPECT_FALSE(fs::exists(old_dir / dflt));
    // Without this flag the loop would also pass if the log held no record for the default model.
    bool recorded = false;
    for (const auto& line : read_lines(migration_log())) {
        auto rec = json_text::parse(line);
        if (rec["name"] != dflt) continue;
        recorded = true;
        EXPECT_EQ(rec["verification"], "structural+sha256");
        EXPECT_EQ(rec["sha256"], crypto::sha256_hex(model_a));
    }
    EXPECT_TRUE(recorded);
    EXPECT_EQ(r.still_missing, (std::vector<std::string>{"bad.gguf"}));
}

TEST_F(StrandedModels, MigrationLogThatCannotBeWrittenDoesNotStopTheCopy) {
    // A regular file takes the name of the logs folder, so the log can be neither created nor
    // opened.
    write_text(data / "logs", "a file where the logs folder should be");
    auto r = run(false);
    EXPECT_EQ(r.copied, (std::vector<std::string>{"a.gguf", "active_small.txt"}));
    EXPECT_EQ(read_text(new_dir / "a.gguf"), model_a);
    // One message for each of the two copied files; the failed record leaves the copy and the
    // returned list as they are.
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[0].rfind("Model migration: could not record a.gguf: ", 0), 0u) << debug[0];
}
