// Install of the portal-assigned custom model against the loopback portal and file server:
// the one assigned file lands in the models folder verified, a small one is pinned for the
// bootstrapper, and every assignment that cannot be honoured is skipped with nothing on disk.
#include "assistant/app.h"
#include "assistant/custom_models.h"
#include "fakes/fake_portal.h"
#include "fakes/file_server.h"
#include "platform/crypto.h"
#include "platform/shared_data.h"
#include "portal/zandrel_morvane.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/small_tmpfs.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <poll.h>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testsupport::read_text;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_text;
using zandrel_custom_models::_download_custom_models;

namespace {

// Rig uses this one name both for the capture and for app.logger; if the two differed, lines()
// would stay empty and the tests that expect silence would pass for nothing.
const char* const kLogger = "CustomModelTest";

// An App with just what the install reads: configuration, portal client and logger.
struct Rig {
    // Declaration order is construction order here: portal must exist before api takes its
    // base_url(), and api sets KELVA_API_URL before dm is built. app comes after dm, so the
    // pointer it holds to dm stays valid until app is gone.
    TempDir dir;
    fakes::FakePortal portal;
    fakes::FileServer files;
    ScopedEnv api{"KELVA_API_URL", portal.base_url()};
    zandrel_morvane::DeviceManager dm{dir / "portal"};
    zandrel_app::App app{{"zandrel-core"}};
    testsupport::LogCapture log{kLogger};
    // Only a path; Rig does not create the folder. Tests that need it beforehand call
    // create_directories, and the skip cases rely on its absence.
    fs::path models = dir / "models";

    // An empty yaml means the default line; a non-empty one replaces that line entirely rather
    // than adding to it.
    explicit Rig(const std::string& yaml = "") {
        app.config.load_text(yaml.empty() ? std::string("tts_engine: none\n") : yaml);
        app.logger = &logging::get_logger(kLogger);
        app.morvane_manager = &dm;
    }
    // The catalogue with one entry for the file served at /m/<name>.
    void offer(const std::string& assigned, const std::string& content, ordered_json extra = ordered_json::object()) {
        // The served path is the same for whatever name is assigned, so tests set behaviours on
        // "/m/model" and the installed name can only come from the entry's "file".
        files.add_file("/m/model", content);
        ordered_json entry = {{"file", assigned}, {"url", files.url("/m/model")},
                              {"sha256", crypto::sha256_hex(content)}, {"size", content.size()}, {"tier", "small"}};
        // The extras go in last and so override the defaults: {"url", nullptr} leaves the key
        // present with a JSON null, and {"tier", " LARGE "} replaces "small".
        for (auto& [k, v] : extra.items()) entry[k] = v;
        portal.set_models(ordered_json::array({entry}), assigned);
    }
    void run() { _download_custom_models(app, models); }
    std::vector<std::string> lines() const { return log.level_lines(); }
    // Compares the whole line, level included. Tests whose message ends in a varying reason search
    // lines() for a prefix instead.
    bool logged(const std::string& level_and_text) const {
        for (const auto& l : lines())
            if (l == level_and_text) return true;
        return false;
    }
};

std::string dump(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

}  // namespace

// Three runs over one Rig: a fresh install, a run that must find nothing to do, and a repair after
// both the marker and the model were altered. The request count 1, 1, 2 tells them apart.
TEST(CustomModels, InstallsTheAssignedSmallModelVerifiedAndPinsIt) {
    Rig rig;
    const std::string content = fakes::FileServer::pattern(200000);
    // The digest in upper case with blanks around it, the size as text.
    std::string upper = crypto::sha256_hex(content);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Only the third element matches the assignment. The plain string must not break the search,
    // and the entry for other.gguf must be passed over. The assigned name mixes both kinds of
    // separator and a capital extension, yet the file must land as Tiny-Chat.Q4.GGUF directly in
    // the models folder; the blank tier still leads to a pin.
    ordered_json catalog = ordered_json::array(
        {"a plain text entry is skipped",
         {{"file", "other.gguf"}, {"url", "https://models.example/other.gguf"}, {"sha256", std::string(64, 'a')}},
         {{"file", "sub\\dir/Tiny-Chat.Q4.GGUF"},
          {"url", "  " + rig.files.url("/m/tiny") + " "},
          {"sha256", "  " + upper + " "},
          {"size", " 200000 "},
          {"tier", ""}}});
    rig.files.add_file("/m/tiny", content);
    rig.portal.set_models(catalog, "sub\\dir/Tiny-Chat.Q4.GGUF");
    fs::create_directories(rig.models);
    // Text that is no part of the model: were it taken as the start of the download, the content
    // check below would fail.
    write_text(rig.models / "Tiny-Chat.Q4.GGUF.part", "left by an older downloader");

    rig.run();
    EXPECT_EQ(read_text(rig.models / "Tiny-Chat.Q4.GGUF"), content) << dump(rig.lines());
    EXPECT_FALSE(fs::exists(rig.models / "Tiny-Chat.Q4.GGUF.part"));
    // The marker holds the file name without its extension and without a trailing newline:
    // Tiny-Chat.Q4.GGUF gives Tiny-Chat.Q4.
    EXPECT_EQ(read_text(rig.models / "active_small.txt"), "Tiny-Chat.Q4");
    EXPECT_EQ(shared_data::read_active_small(rig.models), "Tiny-Chat.Q4");  // as the bootstrapper reads it
    EXPECT_TRUE(rig.logged("DEBUG Custom model: removing legacy partial Tiny-Chat.Q4.GGUF.part")) << dump(rig.lines());
    EXPECT_TRUE(rig.logged("INFO Custom model: pinned 'Tiny-Chat.Q4' as the active small model; restart KELVA-AI to use it."));
    EXPECT_EQ(rig.files.request_count("/m/tiny"), 1u);

    // Installed and pinned: nothing is fetched or written again.
    rig.log.clear();
    // The log has to be cleared before this run, since the first one already logged the "pinned"
    // line that is now expected to be absent.
    rig.run();
    EXPECT_EQ(rig.files.request_count("/m/tiny"), 1u);
    EXPECT_TRUE(rig.logged("DEBUG Custom model: Tiny-Chat.Q4.GGUF already installed")) << dump(rig.lines());
    EXPECT_FALSE(rig.logged("INFO Custom model: pinned 'Tiny-Chat.Q4' as the active small model; restart KELVA-AI to use it."));

    // A marker in other letter case is rewritten; a damaged file is fetched again.
    write_text(rig.models / "active_small.txt", "tiny-chat.q4");
    // Seven bytes in place of 200000, under the right name: a file's mere presence must not count
    // as installed.
    write_text(rig.models / "Tiny-Chat.Q4.GGUF", "damaged");
    rig.log.clear();
    rig.run();
    EXPECT_TRUE(rig.logged("INFO Custom model: Tiny-Chat.Q4.GGUF hash mismatch; re-downloading.")) << dump(rig.lines());
    EXPECT_EQ(read_text(rig.models / "Tiny-Chat.Q4.GGUF"), content);
    EXPECT_EQ(read_text(rig.models / "active_small.txt"), "Tiny-Chat.Q4");
    EXPECT_EQ(rig.files.request_count("/m/tiny"), 2u);
}

TEST(CustomModels, ALargeModelIsInstalledWithoutTouchingTheMarker) {
    Rig rig;
    // The tier is matched after trimming and without regard to case, so " LARGE " counts as large
    // and skips the pin.
    rig.offer("big.gguf", "large model bytes", {{"tier", " LARGE "}});
    fs::create_directories(rig.models);
    write_text(rig.models / "active_small.txt", "kept");
    rig.run();
    EXPECT_EQ(read_text(rig.models / "big.gguf"), "large model bytes");
    EXPECT_EQ(read_text(rig.models / "active_small.txt"), "kept");
    EXPECT_TRUE(rig.logged(
        "INFO Custom model: installed; the bootstrapper will use it on the next launch if its routing supports it."))
        << dump(rig.lines());
}

// Each of these is skipped: the models folder is not even made and nothing is downloaded.
TEST(CustomModels, AssignmentsThatCannotBeHonouredChangeNothing) {
    // A case is a configuration, a change to a fresh Rig and the exact log line expected. An empty
    // yaml selects Rig's default configuration.
    struct Case {
        const char* name;
        std::string yaml;
        std::function<void(Rig&)> setup;
        std::string line;  // the one line logged, "" for none
    } cases[] = {
        {"switched off", "custom_models_sync_enabled: '  Off '\n", [](Rig& r) { r.offer("m.gguf", "x"); }, ""},
        {"nothing assigned", "", [](Rig& r) { r.portal.set_models(ordered_json::array(), "   "); }, ""},
        {"credential refused", "", [](Rig& r) { r.portal.answer_401(true); },
         "DEBUG Custom model: portal lookup failed: Invalid device credential."},
        {"portal error", "", [](Rig& r) { r.portal.fail_all(500); }, "DEBUG Custom model: portal lookup failed: HTTP 500"},
        {"catalogue of the wrong shape", "",
         [](Rig& r) { r.portal.script("GET", "/api/v1/models.php", {200, R"({"success":true,"data":"garbage"})", {}}); },
         "DEBUG Custom model: portal lookup failed: Malformed models response."},
        {"not in the catalogue", "", [](Rig& r) { r.portal.set_models(ordered_json::array(), "gone.gguf"); },
         "INFO Custom model: portal assigned 'gone.gguf', but that file is not in the catalog; skipping."},
        {"not a gguf", "", [](Rig& r) { r.offer("dir/notes.txt", "x"); },
         "INFO Custom model: assigned file 'dir/notes.txt' is not a .gguf; skipping."},
        {"plain http", "", [](Rig& r) { r.offer("m.gguf", "x", {{"url", "http://models.example/m.gguf"}}); },
         "INFO Custom model: assigned model 'm.gguf' has no usable URL (plain http; only https downloads are "
         "installed); skipping."},
        {"scheme in capitals", "", [](Rig& r) { r.offer("m.gguf", "x", {{"url", "HTTPS://models.example/m.gguf"}}); },
         "INFO Custom model: assigned model 'm.gguf' has no usable URL; skipping."},
        {"another scheme", "", [](Rig& r) { r.offer("m.gguf", "x", {{"url", "ftp://127.0.0.1/m.gguf"}}); },
         "INFO Custom model: assigned model 'm.gguf' has no usable URL; skipping."},
        {"no address", "", [](Rig& r) { r.offer("m.gguf", "x", {{"url", nullptr}}); },
         "INFO Custom model: assigned model 'm.gguf' has no usable URL; skipping."},
        {"no digest", "", [](Rig& r) { r.offer("m.gguf", "x", {{"sha256", ""}}); },
         "INFO Custom model: assigned model 'm.gguf' has no SHA-256 digest to verify it against; skipping."},
        {"digest that is not one", "", [](Rig& r) { r.offer("m.gguf", "x", {{"sha256", "md5:abc"}}); },
         "INFO Custom model: assigned model 'm.gguf' has no SHA-256 digest to verify it against; skipping."},
    };
    for (const Case& c : cases) {
        // A new Rig for each case keeps log lines, requests and a created folder from leaking into
        // the next one.
        Rig rig(c.yaml);
        c.setup(rig);
        rig.run();
        const auto lines = rig.lines();
        // Comparing the whole vector also rejects additional lines, so a skip has to be reported
        // exactly once.
        if (c.line.empty()) EXPECT_TRUE(lines.empty()) << c.name << "\n" << dump(lines);
        else EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.name;
        // Shows that the checks on the assignment come before the folder is created.
        EXPECT_FALSE(fs::exists(rig.models)) << c.name;
        EXPECT_TRUE(rig.files.requests().empty()) << c.name;
    }
    // An unquoted YAML boolean here, against the quoted and padded '  Off ' in the table; both
    // have to switch the install off.
    Rig off("custom_models_sync_enabled: false\n");
    off.run();
    EXPECT_TRUE(off.portal.requests().empty());  // switched off: the portal is not even asked
}

TEST(CustomModels, AFailedDownloadInstallsNothingAndAnInterruptedOneResumesNextLaunch) {
    {
        Rig rig;
        // The file is served whole but under the digest of other text. The null size replaces the
        // 14 that offer() would give, which leaves the digest as the reason for rejection.
        rig.offer("m.gguf", "the real bytes", {{"sha256", crypto::sha256_hex("other bytes")}, {"size", nullptr}});
        rig.run();
        EXPECT_FALSE(fs::exists(rig.models / "m.gguf"));
        EXPECT_FALSE(fs::exists(rig.models / "active_small.txt"));
        bool reported = false;
        const std::string told = "WARNING Custom model: could not download m.gguf to " + (rig.models / "m.gguf").string() +
                                 ": sha256 mismatch";
        // rfind with position 0 can match only at the start of the line, so this is a prefix test
        // and anything may follow the reason.
        for (const auto& l : rig.lines()) reported |= l.rfind(told, 0) == 0;
        EXPECT_TRUE(reported) << dump(rig.lines());
    }
    {
        Rig rig;
        // 3145728 bytes with the cut set at 1048576: about a third arrives, enough to leave a part
        // worth resuming.
        const std::string content = fakes::FileServer::pattern(3 * 1048576);
        rig.offer("m.gguf", content);
        fakes::FileBehaviour cut;
        cut.drop_after = 1048576;
        rig.files.set_behaviour("/m/model", cut);
        rig.run();
        EXPECT_FALSE(fs::exists(rig.models / "m.gguf"));
        bool kept = false;
        // The first find pins the start of the line and the second may match anywhere after it,
        // because the transfer error between them varies.
        for (const auto& l : rig.lines())
            kept |= l.find("WARNING Custom model: could not download m.gguf to " + (rig.models / "m.gguf").string() +
                           ": transfer interrupted: ") == 0 &&
                    l.find("; the part received is kept and the download resumes on the next launch.") !=
                        std::string::npos;
        EXPECT_TRUE(kept) << dump(rig.lines());

        // A default behaviour lifts the cut, so the second run can finish.
        rig.files.set_behaviour("/m/model", {});
        rig.run();
        // EXPECT_TRUE on the comparison keeps a failure from printing 3 MiB of content, as
        // EXPECT_EQ would.
        EXPECT_TRUE(read_text(rig.models / "m.gguf") == content);
        const auto seen = rig.files.requests();
        // Must be an ASSERT: back() on an empty vector is undefined.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().headers.count("range"), 1u);  // resumed, not fetched again from the start
    }
}

// A models folder with no room left: the user is warned, with the file and the reason, and
// nothing is installed; the next launch, with room again, installs the model.
TEST(CustomModels, AFullModelsFolderIsAWarningNamingTheFile) {
    Rig rig;
    const std::string content = fakes::FileServer::pattern(200000);
    rig.offer("m.gguf", content);
    fs::create_directories(rig.models);
    // The mount point has to exist first, hence create_directories above. 512k is 524288 bytes, so
    // the 200000 byte model fits once the filler is gone. Declared after rig, disk is destroyed
    // before the temporary folder that contains it.
    testsupport::SmallTmpfs disk(rig.models, "512k");
    // Mounting can be refused, for instance without the needed privileges; that says nothing about
    // the install, so the test is skipped rather than failed.
    if (!disk.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.error();
    disk.fill();
    rig.run();
    EXPECT_FALSE(fs::exists(rig.models / "m.gguf"));
    const std::string told = "WARNING Custom model: could not download m.gguf to " + (rig.models / "m.gguf").string() + ": ";
    bool warned = false;
    for (const auto& l : rig.lines())
        warned |= l.rfind(told, 0) == 0 && l.find("No space left on device") != std::string::npos;
    EXPECT_TRUE(warned) << dump(rig.lines());

    // Frees the space that fill() took, while the mount itself stays in place for the second run.
    fs::remove(rig.models / "filler");
    rig.log.clear();
    rig.run();
    EXPECT_TRUE(read_text(rig.models / "m.gguf") == content) << dump(rig.lines());
}

// The program stopping while the portal has taken the catalogue request and not answered:
// the install ends as stopped, with no request for the model and nothing on disk.
TEST(CustomModels, AStopDuringAnUnansweredLookupEndsTheInstall) {
    Rig rig;
    rig.offer("m.gguf", "the model bytes");
    testsupport::LoopbackListener silent;
    // Set before silent_portal is constructed, the same order as api and dm in Rig. The offer
    // above stays available on the file server, so an install that went on would have something to
    // fetch.
    ScopedEnv url("KELVA_API_URL", "http://127.0.0.1:" + std::to_string(silent.port()) + "/api/v1");
    zandrel_morvane::DeviceManager silent_portal(rig.dir / "silent-portal");
    rig.app.morvane_manager = &silent_portal;
    std::thread stopper([&] {
        // A listening socket turns readable when a connection is waiting, so the stop is sent only
        // once the lookup has begun. The limit of 120 seconds keeps join() from waiting forever if
        // no connection comes.
        pollfd p{silent.fd(), POLLIN, 0};
        if (::poll(&p, 1, 120'000) == 1) rig.app.stop_source.request_stop();
    });
    rig.run();
    // Joined before the checks: the thread refers to locals of this test, and destroying a
    // joinable std::thread ends the process.
    stopper.join();
    EXPECT_TRUE(rig.logged("DEBUG Custom model: stopped during the portal lookup.")) << dump(rig.lines());
    EXPECT_TRUE(rig.files.requests().empty());
    EXPECT_FALSE(fs::exists(rig.models / "m.gguf"));
    EXPECT_FALSE(fs::exists(rig.models / "active_small.txt"));
}

// A stop while a large file in place is hashed leaves it where it is (not taken for a wrong
// one and removed) and downloads nothing. The stop goes once the hashing has read a good part.
TEST(CustomModels, AStopWhileTheFileInPlaceIsCheckedLeavesIt) {
    // The count covers the whole process, so a baseline is taken here and the stopper looks at the
    // difference.
    const std::optional<std::uint64_t> before = testsupport::bytes_read_so_far();
    if (!before) GTEST_SKIP() << "this system does not count the bytes a process reads";
    Rig rig;
    rig.offer("m.gguf", "the model bytes");
    fs::create_directories(rig.models);
    { std::ofstream(rig.models / "m.gguf"); }
    const std::uintmax_t large = 4ull << 30;  // sparse: seconds of hashing, no disk
    // Extends the empty file to 4294967296 bytes that read as zeros. Its digest cannot match the
    // offered one, so a check that ran to its end would log the mismatch ruled out below.
    fs::resize_file(rig.models / "m.gguf", large);
    std::thread stopper([&] {
        // Waits until 16777216 bytes have been read since the baseline, a small share of the 4
        // GiB. After 120000 rounds of at least 1 ms the stop is sent regardless, so the test
        // cannot hang here.
        for (int i = 0; i < 120000 && *testsupport::bytes_read_so_far() - *before < (16u << 20); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rig.app.stop_source.request_stop();
    });
    rig.run();
    stopper.join();
    EXPECT_TRUE(rig.logged("DEBUG Custom model: stopped while checking the installed file.")) << dump(rig.lines());
    // An ASSERT, because file_size on the next line throws when the file is missing.
    ASSERT_TRUE(fs::exists(rig.models / "m.gguf")) << dump(rig.lines());
    EXPECT_EQ(fs::file_size(rig.models / "m.gguf"), large);
    EXPECT_TRUE(rig.files.requests().empty());
    EXPECT_FALSE(rig.logged("INFO Custom model: m.gguf hash mismatch; re-downloading.")) << dump(rig.lines());
}

// A stop before any byte arrived is told as a stop, not as a failed download.
TEST(CustomModels, AStopBeforeTheFirstByteIsLoggedAsAStop) {
    Rig rig;
    rig.offer("m.gguf", "the model bytes");
    fakes::FileBehaviour stalled;
    stalled.stall_after = 0;
    rig.files.set_behaviour("/m/model", stalled);
    std::thread stopper([&] {
        // The stop waits until the file server has seen the request, so it falls in the download
        // and not in the portal lookup. The wait gives up after 12000 rounds of 10 ms, about two
        // minutes.
        for (int i = 0; i < 12000 && rig.files.requests().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rig.app.stop_source.request_stop();
    });
    rig.run();
    stopper.join();
    bool told = false;
    for (const auto& l : rig.lines()) {
        // Checked on each line, while the stop message needs to appear only once; a stop reported
        // both ways would still fail.
        EXPECT_EQ(l.find("download failed"), std::string::npos) << l;
        told |= l.rfind("DEBUG Custom model: download interrupted (download stopped)", 0) == 0;
    }
    EXPECT_TRUE(told) << dump(rig.lines());
    EXPECT_FALSE(fs::exists(rig.models / "m.gguf"));
}

TEST(CustomModels, TheSharedModelsFolderIsTheOneTheBootstrapperReads) {
    TempDir dir;
    ScopedEnv pd("PROGRAMDATA", dir.path().string());
    // Compares paths only; none of these folders has to exist under the temporary PROGRAMDATA.
    EXPECT_EQ(zandrel_custom_models::shared_models_dir(), dir.path() / "Morvane" / "KELVA-AI" / "models");
}
