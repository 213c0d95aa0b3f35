// Wake-word provisioning, file level: names, the wake-word folder, path tokens, the config.yaml
// rewrite, the verified model download, URL resolution, the metadata fetch and the sidecar.
#include "oww_test_util.h"
#include "portal_test_util.h"
#include "support/server_process.h"

#include <gtest/gtest.h>

using namespace zandrel_oww;
using fakes::FileServer;
using oww_test::OwwHome;
using portal_test::LogCapture;
using testsupport::read_text;
using testsupport::write_text;

namespace {

// Each run of unsuitable characters becomes one underscore: in the last case the colon and
// backslash give one, and so does the two-byte é. Directory parts stay in the name, as C_dir_
// shows, while leading dots and separators go. A name with nothing usable left becomes oww_model,
// so the result is not empty.
TEST(OwwNames, SafeFileNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"Hey Tavio.onnx", "Hey_Tavio.onnx"}, {" my model (new).onnx ", "my_model_new_.onnx"},
        {"../../x.onnx", "x.onnx"},           {"", "oww_model"},
        {"   ", "oww_model"},                 {"***", "oww_model"},
        {"...", "oww_model"},                 {"C:\\dir\\v\u00e9.onnx", "C_dir_v_.onnx"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(_safe_name(in), out) << in;
}

// One leading hey, ok or okay is dropped, in either case, provided it is a whole word and another
// word follows: "hey" alone gives Hey, "hey hey tavio" loses just the first, and "heya" is kept. A
// letter after a digit is capitalised as well, so 2go turns into 2Go.
TEST(OwwNames, AssistantNameFromWakePhrase) {
    const std::pair<std::string, std::string> cases[] = {
        {"hey tavio", "Tavio"},     {"  HEY   TAVIO  ", "Tavio"},  {"okay garden", "Garden"},
        {"ok garden", "Garden"},    {"hey", "Hey"},                {"hey hey tavio", "Hey Tavio"},
        {"heya tavio", "Heya Tavio"}, {"", ""},                    {"OK house computer", "House Computer"},
        {"hey max 2go", "Max 2Go"}, {"hey bok choy", "Bok Choy"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(assistant_name_from_wakeword(in), out) << in;
}

TEST(OwwFolder, SharedFolderWhenWritableElsePerUserWithWarning) {
    OwwHome home;
    EXPECT_EQ(wakeword_dir(), home.wake_dir());
    EXPECT_FALSE(fs::exists(home.wake_dir() / ".write-test"));

    // A file where the shared folder should be: it cannot be created.
    fs::remove_all(home.dir / "programdata");
    write_text(home.dir / "programdata", "not a folder");
    LogCapture log("Zandrel.OWW");
    // The answer is worked out anew on each call, so two calls give two warnings and two debug
    // lines.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(wakeword_dir(), home.dir / "appdata" / "KELVA-AI" / "wakeword");
    EXPECT_TRUE(fs::is_directory(home.dir / "appdata" / "KELVA-AI" / "wakeword"));
    EXPECT_EQ(log.messages(logging::WARNING).size(), 2u);
    EXPECT_EQ(log.messages(logging::DEBUG).size(), 2u);
    EXPECT_EQ(log.messages(logging::WARNING)[0],
              "OWW: shared wakeword dir not writable; using " + (home.dir / "appdata" / "KELVA-AI" / "wakeword").string());
}

TEST(OwwFolder, PathTokens) {
    OwwHome home;
    const std::string pd = (home.dir / "programdata").string();
    // The default path holds the %SCRIPT_DIR% token and must come back unexpanded, because the
    // config stores it in that literal form.
    EXPECT_EQ(_expand_config_path(DEFAULT_OWW_MODEL_PATH), DEFAULT_OWW_MODEL_PATH);
    EXPECT_EQ(_expand_config_path("%PROGRAMDATA%/a/%PROGRAMDATA%"), pd + "/a/" + pd);
    EXPECT_EQ(_expand_config_path("%programdata%/x"), "%programdata%/x");
    EXPECT_EQ(_expand_config_path("  "), "");
    EXPECT_EQ(_expand_config_path("%DOCUMENTS_DIR%/m.onnx"), (home.dir / "profile" / "Documents" / "KELVA-AI").string() + "/m.onnx");
    // With the variable empty the token stays in the text; replacing it would leave /m.onnx, a
    // path at the root.
    testsupport::ScopedEnv no_appdata("APPDATA", "");
    EXPECT_EQ(_expand_config_path("%APPDATA%/m.onnx"), "%APPDATA%/m.onnx");
}

TEST(OwwConfigRewrite, WritesTheWholeRecordInOrderOrNothing) {
    OwwHome home("b: 1\na: [1, 2]\n");
    EXPECT_FALSE(_write_config(std::nullopt, home.config));
    EXPECT_FALSE(_write_config(fs::path(), home.config));
    EXPECT_EQ(home.config_text(), "b: 1\na: [1, 2]\n");

    home.config.set("wake_word", "hey nova");
    ASSERT_TRUE(_write_config(home.config_path, home.config));
    // The file is written out from the record, not patched: keys keep their order, b before a, and
    // the new key goes last, but the style of the source is lost, so the flow list [1, 2] comes
    // back in block form.
    EXPECT_EQ(home.config_text(), "b: 1\na:\n- 1\n- 2\nwake_word: hey nova\n");

    // Another path than the record's: written too, folder created, nothing left beside it.
    const fs::path other = home.dir / "new" / "config.yaml";
    ASSERT_TRUE(_write_config(other, home.config));
    EXPECT_EQ(read_text(other), home.config_text());
    EXPECT_FALSE(fs::exists(home.dir / "new" / "config.yaml.tmp"));
}

TEST(OwwConfigRewrite, FailureWarnsAndKeepsTheEarlierFile) {
    OwwHome home("wake_word: hey tavio\n");
    const fs::path blocked = home.dir / "blocked" / "config.yaml";
    fs::create_directories(blocked);  // a folder in the file's place: the rename fails
    home.config.set("wake_word", "hey nova");
    LogCapture log("Zandrel.OWW");
    EXPECT_FALSE(_write_config(blocked, home.config));
    ASSERT_EQ(log.messages(logging::WARNING).size(), 1u);
    EXPECT_EQ(log.messages(logging::WARNING)[0].rfind("OWW: could not update " + blocked.string() + ": ", 0), 0u);
    EXPECT_TRUE(fs::is_directory(blocked));
    // A failed write does not undo the change in memory, so the running program keeps the new
    // phrase.
    EXPECT_EQ(home.cfg("wake_word"), "hey nova");
}

// ---- download ----

struct DownloadCase {
    // home has to be declared before dest and part: members are initialised in declaration order
    // and both paths are built from home.dir.
    OwwHome home;
    FileServer files;
    fs::path dest = home.dir / "model.onnx";
    fs::path part = home.dir / "model.onnx.part";
    DownloadCase() { write_text(dest, "old model"); }
    // Runs a download that has to be refused and returns its message. Each refusal must remove the
    // partial file and leave the old model, which also lets many calls share one DownloadCase. A
    // success is recorded as a test failure and gives an empty string; exceptions other than
    // OwwDownloadError pass through to the test.
    std::string fails_with(const std::string& url, const std::string& sha = "", std::int64_t size = 0) {
        try {
            _download(url, dest, sha, size);
        } catch (const OwwDownloadError& e) {
            EXPECT_FALSE(fs::exists(part));
            EXPECT_EQ(read_text(dest), "old model");
            return e.what();
        }
        ADD_FAILURE() << "download of " << url << " succeeded";
        return "";
    }
};

TEST(OwwDownload, RefusalsAndMismatchesKeepTheWorkingModel) {
    DownloadCase c;
    const std::string body(99, 'm');
    c.files.add_file("/m.onnx", body);
    c.files.add_file("/empty.onnx", "");
    c.files.add_file("/captive.html", "<html><body>Please log in to the hotel Wi-Fi</body></html>");
    c.files.add_file("/cut.onnx", std::string(1000, 'c'), oww_test::cut_after(400));
    // The first URL is plain http, so the scheme has to be checked again on the redirect target.
    c.files.add_redirect("/to-ftp", "ftp://127.0.0.1/m.onnx");
    const std::string sha = crypto::sha256_hex(body);

    EXPECT_EQ(c.fails_with("ftp://127.0.0.1/m.onnx"), "unsupported model URL scheme: ftp");
    EXPECT_EQ(c.fails_with("file:///etc/passwd"), "unsupported model URL scheme: file");
    EXPECT_EQ(c.fails_with(c.files.url("/to-ftp")), "unsupported model URL scheme: ftp");
    EXPECT_NE(c.fails_with(c.files.url("/missing.onnx")).find("404"), std::string::npos);
    EXPECT_EQ(c.fails_with(c.files.url("/m.onnx"), "", 100), "size mismatch (99 != 100)");
    // Both checks would fail here; the size is the one reported.
    EXPECT_EQ(c.fails_with(c.files.url("/m.onnx"), std::string(64, '0'), 100), "size mismatch (99 != 100)");
    // The expected digest is not trimmed: one trailing space makes it a different value.
    EXPECT_EQ(c.fails_with(c.files.url("/m.onnx"), sha + " "), "sha256 mismatch");
    EXPECT_EQ(c.fails_with(c.files.url("/captive.html"), sha, 99), "size mismatch (58 != 99)");
    EXPECT_EQ(c.fails_with(c.files.url("/captive.html"), sha), "sha256 mismatch");
    EXPECT_EQ(c.fails_with(c.files.url("/empty.onnx")), "empty model file received");
    // The server stops after 400 of 1,000 bytes. The wording depends on the HTTP layer, so the
    // test asks just for some message.
    EXPECT_FALSE(c.fails_with(c.files.url("/cut.onnx"), "", 1000).empty());
    const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port());
    EXPECT_FALSE(c.fails_with(refused + "/m.onnx").empty());
}

TEST(OwwDownload, InstallsExactlyTheVerifiedBytes) {
    DownloadCase c;
    const std::string body = FileServer::pattern(600000);  // more than two read pieces
    c.files.add_file("/m.onnx", body);
    // A stale partial file must be replaced, not appended to, or the digest would be wrong.
    write_text(c.part, "left by a killed run");
    const std::string sha = crypto::sha256_hex(body);
    std::string upper = sha;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The expected digest is compared without regard to case, while the result reports it in lower
    // case.
    DownloadResult r = _download(c.files.url("/m.onnx"), c.dest, upper, 600000);
    EXPECT_EQ(r.sha256, sha);
    EXPECT_EQ(r.size, 600000);
    EXPECT_EQ(read_text(c.dest), body);
    EXPECT_FALSE(fs::exists(c.part));
    // Neither test asked for: any non-empty body does.
    c.files.add_file("/other.onnx", "x");
    EXPECT_EQ(_download(c.files.url("/other.onnx"), c.dest).size, 1);
    EXPECT_EQ(c.files.requests().back().headers.count("authorization"), 0u);
}

// A body that never ends (here: far longer than anything declared) is cut off at once,
// with or without a declared size; the working model stays.
TEST(OwwDownload, EndlessBodyStopsAtTheDeclaredSizeOrTheCap) {
    DownloadCase c;
    fakes::FileBehaviour endless;
    // With no length announced, the client can find the excess only by counting what it reads.
    endless.no_length = true;
    c.files.add_generated("/endless.onnx", 1ull << 40, endless);  // a terabyte: never sent whole
    c.files.add_generated("/big.onnx", static_cast<std::uint64_t>(_MAX_UNSIZED_BYTES) + 1);
    const auto start = std::chrono::steady_clock::now();
    // The count in the message depends on how much had arrived when reading stopped, so only its
    // start and its end are compared.
    std::string sized = c.fails_with(c.files.url("/endless.onnx"), "", 1280);
    EXPECT_EQ(sized.rfind("size mismatch (", 0), 0u) << sized;
    EXPECT_NE(sized.find(" != 1280)"), std::string::npos) << sized;
    EXPECT_EQ(c.fails_with(c.files.url("/endless.onnx")),
              "model larger than " + std::to_string(_MAX_UNSIZED_BYTES) + " bytes without a declared size");
    EXPECT_EQ(c.fails_with(c.files.url("/big.onnx")),
              "model larger than " + std::to_string(_MAX_UNSIZED_BYTES) + " bytes without a declared size");
    // Well above two capped downloads on a loaded machine, far below reading the terabyte.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    // Exactly the cap is still a model.
    c.files.add_generated("/at-cap.onnx", static_cast<std::uint64_t>(_MAX_UNSIZED_BYTES));
    // The limit is inclusive: a body of the cap passes and one byte more is refused. This download
    // replaces the old model, so it has to come after the fails_with calls, which expect that text
    // in dest.
    EXPECT_EQ(_download(c.files.url("/at-cap.onnx"), c.dest).size, _MAX_UNSIZED_BYTES);
}

TEST(OwwDownload, GzipEncodedModelIsAskedForAndDecoded) {
    DownloadCase c;
    const std::string model = "onnx model " + std::string(1269, 'w');  // 1,280 bytes, compresses well
    fakes::FileBehaviour gz;
    gz.gzip = true;
    c.files.add_file("/m.onnx", model, gz);
    // Digest and size describe the decoded model: 11 characters of text plus 1,269 times w make
    // the 1,280 bytes expected.
    DownloadResult r = _download(c.files.url("/m.onnx"), c.dest, crypto::sha256_hex(model), 1280);
    EXPECT_EQ(r.size, 1280);
    EXPECT_EQ(read_text(c.dest), model);
    auto asked = c.files.requests().back().headers["accept-encoding"];
    EXPECT_NE(asked.find("gzip"), std::string::npos) << asked;
}

TEST(OwwUrls, AbsoluteUrl) {
    const std::string base = "http://files.example:8080/models/x.onnx?sig=1";
    EXPECT_EQ(_absolute_url(Json(nullptr), base), "");
    EXPECT_EQ(_absolute_url("", base), "");
    // A URL starting with two slashes takes its scheme from the model's URL, or https when that
    // has none.
    EXPECT_EQ(_absolute_url("//cdn.example/m.json", base), "http://cdn.example/m.json");
    EXPECT_EQ(_absolute_url("//cdn.example/m.json", "models/x.onnx"), "https://cdn.example/m.json");
    // A rooted path takes scheme, host and port from the base and drops the base's own path and
    // query.
    EXPECT_EQ(_absolute_url("/meta/x.json?v=2", base), "http://files.example:8080/meta/x.json?v=2");
    EXPECT_EQ(_absolute_url("/meta/x.json", "relative/x.onnx"), "/meta/x.json");
    // Other relative names are handed back as they are, not joined to the base's folder.
    EXPECT_EQ(_absolute_url("meta.json", base), "meta.json");
    EXPECT_EQ(_absolute_url("https://other.example/m.json", base), "https://other.example/m.json");
}

TEST(OwwMetadata, OnlyAnObjectCountsAndNothingFails) {
    OwwHome home;
    FileServer files;
    files.add_file("/meta/ok.json", R"({"wakeword": "hey nova", "assistantName": "Nova"})");
    files.add_file("/meta/list.json", "[1, 2]");
    files.add_file("/meta/html.json", "<html>");
    files.add_file("/meta/err.json", "{}", oww_test::answering(500));
    const std::string base = files.url("/models/x.onnx");
    LogCapture log("Zandrel.OWW");
    EXPECT_EQ(_fetch_sidecar(Json(nullptr), base), Json::object());
    EXPECT_EQ(files.requests().size(), 0u);
    EXPECT_EQ(_fetch_sidecar("/meta/ok.json", base)["assistantName"], "Nova");
    EXPECT_EQ(_fetch_sidecar("/meta/list.json", base), Json::object());
    EXPECT_EQ(_fetch_sidecar("/meta/html.json", base), Json::object());
    EXPECT_EQ(_fetch_sidecar("/meta/err.json", base), Json::object());
    EXPECT_EQ(_fetch_sidecar("ftp://127.0.0.1/m.json", base), Json::object());
    auto debug = log.messages(logging::DEBUG);
    // Five of the six calls give an empty object but just three log lines are expected, so an
    // empty answer by itself need not be logged.
    ASSERT_EQ(debug.size(), 3u);
    for (const auto& line : debug) EXPECT_EQ(line.rfind("OWW: sidecar fetch failed: ", 0), 0u) << line;
}

TEST(OwwSidecar, WriteKeepsOrderAndUtf8) {
    OwwHome home;
    const fs::path sidecar = home.dir / "sub" / "m.json";
    Json payload = Json::object();
    payload["wakeword"] = "hola se\u00f1or";
    payload["formatVersion"] = 1;
    ASSERT_TRUE(_write_sidecar(sidecar, payload));
    // Insertion order is kept, wakeword before formatVersion, and ñ is written as UTF-8 rather
    // than as an escape.
    EXPECT_EQ(read_text(sidecar), "{\n  \"wakeword\": \"hola se\u00f1or\",\n  \"formatVersion\": 1\n}\n");
    EXPECT_FALSE(fs::exists(home.dir / "sub" / "m.json.tmp"));

    fs::create_directories(home.dir / "dir.json");
    LogCapture log("Zandrel.OWW");
    EXPECT_FALSE(_write_sidecar(home.dir / "dir.json", payload));
    EXPECT_TRUE(log.contains("OWW: could not write sidecar " + (home.dir / "dir.json").string() + ": "));
}

TEST(OwwSidecar, BackFillOfTheSourceMark) {
    OwwHome home;
    const fs::path s = home.dir / "m.json";
    // A source equal to portal, whatever its case, leaves the file byte for byte alone. Another
    // object gets the mark, appended when source is missing or in its place when it holds a
    // different value such as manual, and is then laid out anew. Text that is not a JSON object is
    // left alone without a log line.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"source": "Portal", "a": 1})", R"({"source": "Portal", "a": 1})"},
        {R"({"sourceUrl": "u", "a": 1})", "{\n  \"sourceUrl\": \"u\",\n  \"a\": 1,\n  \"source\": \"portal\"\n}\n"},
        {R"({"source": "manual", "a": 1})", "{\n  \"source\": \"portal\",\n  \"a\": 1\n}\n"},
        {"[1]", "[1]"},
        {"{not json", "{not json"},
    };
    LogCapture log("Zandrel.OWW");
    for (const auto& [before, after] : cases) {
        write_text(s, before);
        _mark_sidecar_portal(s);
        EXPECT_EQ(read_text(s), after) << before;
    }
    _mark_sidecar_portal(home.dir / "missing.json");
    EXPECT_TRUE(log.messages().empty());
    // A missing file gives an empty digest, which equals no real one.
    EXPECT_EQ(_file_sha256(home.dir / "missing.onnx"), "");
    EXPECT_EQ(_sidecar_path("/w/Hey_Nova.onnx"), fs::path("/w/Hey_Nova.json"));
    EXPECT_EQ(_sidecar_path("/w/voice"), fs::path("/w/voice.json"));
}

}  // namespace
