// Wake-word model sync against the loopback portal and file server, the reset to the default
// model and the test of whether the configured model came from the sync.
#include "oww_test_util.h"
#include "portal_test_util.h"
#include "support/server_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace zandrel_oww;
using fakes::FakePortal;
using oww_test::OwwHome;
using oww_test::OwwPeers;
using portal_test::LogCapture;
using testsupport::read_text;
using testsupport::write_text;

namespace {

const std::string kModel = "onnx model bytes " + std::string(300, 'w');

struct SyncCase {
    OwwHome home;
    OwwPeers peers{home.dir / "state"};
    explicit SyncCase(const std::string& yaml = "wake_word: hey tavio\nai_name: Tavio\n") : home(yaml) {}
    Json sync() { return sync_assigned_oww(home.config, home.config_path, home.log(), peers.dm.get()); }
    // Where the assigned model lands: a modelFile of "Hey Nova.onnx" after its space is replaced.
    fs::path model() const { return home.wake_dir() / "Hey_Nova.onnx"; }
    std::size_t downloads() const { return peers.files.request_count("/models/custom.onnx"); }
};

// Every failed lookup: an error result, and no file or key changes.
TEST(OwwSync, FailedLookupsChangeNothing) {
    struct Case {
        std::function<void(FakePortal&)> set;
        std::string error, warning;
    };
    // The third answer carries a model but no success flag, and it counts as a failed lookup. The
    // fourth reports success with an array as data; that is logged under another text, sync failed
    // instead of portal lookup failed.
    const Case cases[] = {
        {[](FakePortal& p) { p.answer_401(true); }, "Invalid device credential.",
         "OWW: device credential rejected (401); skipping sync"},
        {[](FakePortal& p) { p.fail_all(500, "<html>oops</html>"); }, "HTTP 500", "OWW: portal lookup failed: HTTP 500"},
        {[](FakePortal& p) { p.set_wake_word_answer({{"data", {{"model", {{"publicUrl", "x"}}}}}}); },
         "portal lookup failed", "OWW: portal lookup failed: unknown error"},
        {[](FakePortal& p) { p.set_wake_word_answer({{"success", true}, {"data", {1, 2}}}); },
         "portal answer 'data' is not an object", "OWW: sync failed: portal answer 'data' is not an object"},
    };
    for (const auto& c : cases) {
        SyncCase s;
        c.set(s.peers.portal);
        const std::string before = s.home.config_text();
        LogCapture log("Zandrel.OWW");
        Json r = s.sync();
        EXPECT_EQ(r, (Json{{"status", "error"}, {"error", c.error}})) << c.warning;
        EXPECT_EQ(log.messages(logging::WARNING), std::vector<std::string>{c.warning});
        EXPECT_EQ(s.home.config_text(), before);
        EXPECT_TRUE(s.home.lines.empty());
        EXPECT_FALSE(fs::exists(s.home.wake_dir()) && !fs::is_empty(s.home.wake_dir()));
    }
}

TEST(OwwSync, UnreachablePortalLogsOnlyDebug) {
    OwwHome home;
    testsupport::ScopedEnv url("KELVA_API_URL",
                               "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()) + "/api/v1");
    zandrel_morvane::DeviceManager dm(home.dir / "state");
    LogCapture log("Zandrel.OWW");
    Json r = sync_assigned_oww(home.config, home.config_path, home.log(), &dm);
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["error"].get<std::string>().rfind("Could not reach the portal: ", 0), 0u);
    EXPECT_TRUE(log.contains("OWW: portal unreachable; skipping sync: ")) << testing::PrintToString(log.messages());
    // Being offline must stay out of the normal log: a single record above DEBUG fails the test,
    // whereas the refusals by a portal that answers give a warning.
    for (const auto& rec : log.records()) EXPECT_EQ(rec.level, logging::DEBUG) << rec.message;
    EXPECT_EQ(home.config_text(), "wake_word: hey tavio\n");
}

TEST(OwwSync, AssignedModelIsInstalledThenCurrent) {
    SyncCase s("wake_word: hey tavio\noww_threshold: 0.5\n");
    s.peers.files.add_file("/meta/nova.json", R"({"wakeword": "ignored"})");
    // Two sources compete here. The phrase in the portal's answer wins over the one in the
    // metadata, so "ignored" must not show up. The empty assistantName is filled by neither, so
    // the name is derived from the phrase: hey nova gives Nova.
    s.peers.assign(kModel, {{"assistantName", ""}, {"metadataUrl", "/meta/nova.json"}});
    Json r = s.sync();
    ASSERT_EQ(r["status"], "updated") << r.dump();
    EXPECT_EQ(r["wakeword"], "hey nova");
    EXPECT_EQ(r["assistantName"], "Nova");
    EXPECT_EQ(r["path"], s.model().string());
    EXPECT_EQ(r["changed"], true);
    EXPECT_EQ(read_text(s.model()), kModel);
    EXPECT_FALSE(fs::exists(s.model().string() + ".part"));

    Json sidecar = json_text::parse(read_text(s.home.wake_dir() / "Hey_Nova.json"));
    std::vector<std::string> keys;
    for (auto& [k, v] : sidecar.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"formatVersion", "source", "wakeword", "assistantName", "modelName",
                                              "modelFile", "sha256", "fileSize", "sourceUrl", "metadataUrl", "syncedAt"}));
    EXPECT_EQ(sidecar["sha256"], crypto::sha256_hex(kModel));
    EXPECT_EQ(sidecar["fileSize"], kModel.size());
    // The relative metadata path is stored in absolute form, resolved against the model's URL.
    EXPECT_EQ(sidecar["metadataUrl"], s.peers.files.url("/meta/nova.json"));
    EXPECT_EQ(sidecar["modelName"], "nova");

    const std::string synced = s.home.cfg("oww_model_synced_at");
    EXPECT_EQ(synced, sidecar["syncedAt"]);
    // Keys already in the file keep their place and new ones are appended, which leaves
    // oww_threshold second. The time stamp is quoted because plain YAML text of that shape can be
    // read as a timestamp instead of a string.
    EXPECT_EQ(s.home.config_text(), "wake_word: hey nova\noww_threshold: 0.5\noww_model_path: " + s.model().string() +
                                        "\noww_model_sha256: " + crypto::sha256_hex(kModel) +
                                        "\noww_model_synced_at: '" + synced + "'\nai_name: Nova\n");
    EXPECT_EQ(s.home.lines, (std::vector<std::string>{"OWW: downloading wake-word model Hey_Nova.onnx...",
                                                      "OWW: active wake word 'hey nova' -> assistant 'Nova' (" +
                                                          s.model().string() + ")"}));

    // Second start: nothing downloaded, nothing written.
    const std::string text = s.home.config_text();
    const auto requests = s.peers.files.requests().size();
    Json again = s.sync();
    EXPECT_EQ(again, (Json{{"status", "current"}, {"wakeword", "hey nova"}, {"assistantName", "Nova"},
                           {"path", s.model().string()}}));
    // The total is compared, not just the model's count, so the metadata must not be fetched again
    // either.
    EXPECT_EQ(s.peers.files.requests().size(), requests);
    EXPECT_EQ(s.home.config_text(), text);
}

// The model's name in the wake-word folder a link to a file the user keeps elsewhere: the new
// model goes to that file (its mode kept), the link stays, and the partial file a killed
// download left beside the file is swept.
TEST(OwwSync, ALinkedModelIsUpdatedAtItsTarget) {
    SyncCase s;
    s.peers.assign(kModel);
    const fs::path kept = s.home.dir / "models-disk" / "nova.onnx";
    write_text(kept, "old model");
    ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
    // Named after the link, not after nova.onnx: the partial file of a linked model lies in the
    // target's folder under the name used in the wake-word folder.
    write_text(kept.parent_path() / "Hey_Nova.onnx.part", "half of a download that was killed");
    fs::create_directories(s.home.wake_dir());
    fs::create_symlink(kept, s.model());

    Json r = s.sync();
    ASSERT_EQ(r["status"], "updated") << r.dump();
    EXPECT_EQ(r["path"], s.model().string());
    // Renaming the new model onto the link itself would replace the link with a plain file and
    // leave the user's file old; these checks tell the two results apart.
    ASSERT_TRUE(fs::is_symlink(s.model()));
    EXPECT_EQ(fs::read_symlink(s.model()), kept);
    EXPECT_EQ(read_text(kept), kModel);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::vector<std::string> partial;
    for (const fs::path& dir : {s.home.wake_dir(), kept.parent_path()})
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".part") partial.push_back(e.path().string());
    EXPECT_EQ(partial, std::vector<std::string>{});
    EXPECT_EQ(s.sync()["status"], "current");
    EXPECT_EQ(s.downloads(), 1u);
}

// Truncated, empty, captive-portal and missing bodies: the working model, its sidecar and
// config.yaml stay as they are.
TEST(OwwSync, BadBodiesKeepTheWorkingModel) {
    SyncCase s;
    s.peers.assign(kModel);
    ASSERT_EQ(s.sync()["status"], "updated");
    const std::string text = s.home.config_text();
    const std::string sidecar = read_text(s.home.wake_dir() / "Hey_Nova.json");

    const std::string newer = "newer model " + std::string(500, 'n');
    struct Case {
        std::string served;
        fakes::FileBehaviour behaviour;
        std::string error;
    };
    // The newer text is 512 bytes long, 12 plus 500, so the login page of 41 bytes gives size
    // mismatch (41 != 512). An empty expected error, as for the cut body, means the wording is not
    // compared.
    const Case cases[] = {
        {newer, oww_test::cut_after(100), ""},
        {"", {}, "size mismatch (0 != " + std::to_string(newer.size()) + ")"},
        {"<html>Sign in to the airport Wi-Fi</html>", {}, "size mismatch (41 != " + std::to_string(newer.size()) + ")"},
        {newer, oww_test::answering(404), "HTTP error 404 for url: " + s.peers.files.url("/models/custom.onnx")},
    };
    for (const auto& c : cases) {
        s.peers.files.add_file("/models/custom.onnx", c.served, c.behaviour);
        // The portal has to name the digest and size of the newer model. With the old digest the
        // installed file would still be current and no download would be tried.
        s.peers.portal.set_wake_word_answer(
            {{"success", true},
             {"data",
              {{"model", {{"publicUrl", s.peers.files.url("/models/custom.onnx")}, {"wakeword", "hey nova"},
                          {"modelFile", "Hey Nova.onnx"}, {"fileHash", crypto::sha256_hex(newer)},
                          {"fileSize", newer.size()}}}}}});
        LogCapture log("Zandrel.OWW");
        Json r = s.sync();
        ASSERT_EQ(r["status"], "error") << c.served;
        if (!c.error.empty()) {
            EXPECT_EQ(r["error"], c.error);
        }
        EXPECT_TRUE(log.contains("OWW: download failed: " + r["error"].get<std::string>()));
        EXPECT_EQ(read_text(s.model()), kModel);
        EXPECT_EQ(read_text(s.home.wake_dir() / "Hey_Nova.json"), sidecar);
        EXPECT_EQ(s.home.config_text(), text);
        EXPECT_FALSE(fs::exists(s.model().string() + ".part"));
    }
}

TEST(OwwSync, DescriptorEdgeCases) {
    {
        SyncCase s;
        s.peers.assign(kModel, {{"publicUrl", "   "}});
        EXPECT_EQ(s.sync(), (Json{{"status", "error"}, {"error", "missing publicUrl"}}));
    }
    {
        SyncCase s;
        // 12.5 is not a whole number of bytes. The failure has to end in an error result and a log
        // line, not in an exception that reaches the caller.
        s.peers.assign(kModel, {{"fileSize", "12.5"}});
        LogCapture log("Zandrel.OWW");
        Json r = s.sync();
        EXPECT_EQ(r["status"], "error");
        EXPECT_TRUE(log.contains("OWW: sync failed: "));
    }
    {
        // No phrase from the portal nor the metadata: wake_word untouched; both file names empty.
        SyncCase s;
        s.peers.assign(kModel, {{"wakeword", ""}, {"modelFile", ""}, {"modelName", ""}});
        Json r = s.sync();
        ASSERT_EQ(r["status"], "updated");
        EXPECT_EQ(r["path"], (s.home.wake_dir() / "onnx.onnx").string());
        // An empty phrase must not overwrite wake_word, since that would leave the assistant
        // without one; ai_name stays too, as there is no phrase to derive it from.
        EXPECT_EQ(s.home.cfg("wake_word"), "hey tavio");
        EXPECT_EQ(s.home.cfg("ai_name"), "Tavio");
        EXPECT_EQ(s.home.lines.back(),
                  "OWW: active wake word '' -> assistant '(derived)' (" + (s.home.wake_dir() / "onnx.onnx").string() + ")");
    }
}

TEST(OwwSync, LocalFileNames) {
    // Just the last path component counts, with slash or backslash as separator and a trailing one
    // ignored, so "../../etc/x.onnx/" ends up as x.onnx in the wake-word folder. The extension
    // test ignores case: x.ONNX stays, while voice gets .onnx. An empty modelFile falls back to
    // modelName, and a name with nothing usable, like two dots, to oww_model.
    const std::pair<Json, std::string> cases[] = {
        {Json{{"modelFile", "My Model.onnx"}}, "My_Model.onnx"}, {Json{{"modelFile", "models/x.ONNX"}}, "x.ONNX"},
        {Json{{"modelFile", "sub\\dir\\voice"}}, "voice.onnx"},
        {Json{{"modelFile", ""}, {"modelName", "custom voice"}}, "custom_voice.onnx"},
        {Json{{"modelFile", ".."}}, "oww_model.onnx"}, {Json{{"modelFile", "../../etc/x.onnx/"}}, "x.onnx"},
    };
    for (const auto& [names, file] : cases) {
        SyncCase s;
        s.peers.assign(kModel, names);
        Json r = s.sync();
        EXPECT_EQ(r["path"], (s.home.wake_dir() / file).string()) << names.dump();
        EXPECT_TRUE(fs::exists(_sidecar_path(s.home.wake_dir() / file)));
    }
}

TEST(OwwSync, CaseOnlyDifferenceIsCurrentButATokenPathIsRewritten) {
    SyncCase s;
    s.peers.assign(kModel);
    ASSERT_EQ(s.sync()["status"], "updated");
    const auto served = s.downloads();

    // Blanks and case are ignored when the phrase is compared, so this value still counts as hey
    // nova.
    s.home.config.set("wake_word", "  HEY Nova ");
    EXPECT_EQ(s.sync()["status"], "current");

    // Names the same file through a token. That counts as a difference in the config, so the
    // absolute path is written, yet the model's digest still matches and nothing is downloaded.
    s.home.config.set("oww_model_path", "%PROGRAMDATA%/Morvane/KELVA-AI/wakeword/Hey_Nova.onnx");
    s.peers.files.add_file("/meta.json", R"({"assistantName": "unused"})");
    Json r = s.sync();
    EXPECT_EQ(r["status"], "updated");
    EXPECT_EQ(s.downloads(), served);
    EXPECT_EQ(s.home.cfg("oww_model_path"), s.model().string());
    EXPECT_EQ(s.home.cfg("wake_word"), "hey nova");
}

TEST(OwwSync, WithoutFileHashTheSidecarDigestDecides) {
    SyncCase s;
    // No hash and no size from the portal: the first install has nothing to check against, and the
    // digest it writes to the sidecar becomes the reference for later runs.
    s.peers.assign(kModel, {{"fileHash", ""}, {"fileSize", 0}});
    ASSERT_EQ(s.sync()["status"], "updated");
    write_text(s.model(), "damaged on disk");
    Json r = s.sync();
    EXPECT_EQ(r["status"], "updated");
    EXPECT_EQ(read_text(s.model()), kModel);

    // The server now serves other bytes than the sidecar recorded: refused, model kept.
    write_text(s.model(), "damaged again");
    s.peers.files.add_file("/models/custom.onnx", "other bytes");
    // The recorded digest is also the one demanded of a new download. Bytes that differ from it
    // are refused even though the file on disk is damaged, and that file is left in place.
    EXPECT_EQ(s.sync(), (Json{{"status", "error"}, {"error", "sha256 mismatch"}}));
    EXPECT_EQ(read_text(s.model()), "damaged again");
}

TEST(OwwSync, UnwritableConfigStillAppliesForThisRun) {
    SyncCase s;
    s.peers.assign(kModel);
    const fs::path blocked = s.home.dir / "blocked.yaml";
    fs::create_directories(blocked);
    // A folder passed as config path makes the write fail after the record in memory is updated.
    // The result does not show it: status and changed are those of a normal install.
    Json r = sync_assigned_oww(s.home.config, blocked, s.home.log(), s.peers.dm.get());
    EXPECT_EQ(r["status"], "updated");
    EXPECT_EQ(r["changed"], true);
    EXPECT_EQ(s.home.cfg("wake_word"), "hey nova");
    EXPECT_EQ(s.home.config_text(), "wake_word: hey tavio\nai_name: Tavio\n");
}

TEST(OwwSync, UnassignedResetsOnlyASyncedModel) {
    SyncCase s;
    s.peers.assign(kModel);
    ASSERT_EQ(s.sync()["status"], "updated");
    s.peers.portal.set_wake_word_answer({{"success", true}, {"data", {{"model", nullptr}}}});
    Json r = s.sync();
    EXPECT_EQ(r, (Json{{"status", "reset"}, {"changed", true}}));
    EXPECT_EQ(s.home.cfg("oww_model_path"), DEFAULT_OWW_MODEL_PATH);
    EXPECT_EQ(s.home.cfg("wake_word"), "hey tavio");
    EXPECT_EQ(s.home.cfg("ai_name"), "Tavio");
    // The digest is emptied along with the path, since it described the model no longer in use.
    EXPECT_EQ(s.home.cfg("oww_model_sha256"), "");
    EXPECT_TRUE(fs::exists(s.model()));
    EXPECT_EQ(s.home.lines.back(), "OWW: no assigned model; reverted to bundled Hey Tavio.");

    // The user's own model survives a missing assignment.
    const fs::path own = s.home.dir / "mine.onnx";
    write_text(own, "mine");
    s.home.config.set("oww_model_path", own.string());
    // An empty array as model is taken as no assignment, like null above. The result is none
    // rather than reset because the model in use lies outside the wake-word folder and has no
    // sidecar to mark it as synced.
    s.peers.portal.set_wake_word_answer({{"success", true}, {"data", {{"model", Json::array()}}}});
    // Read after the change in memory: had the sync saved the record, the new path would be in the
    // file and the comparison below would fail.
    const std::string text = s.home.config_text();
    EXPECT_EQ(s.sync(), (Json{{"status", "none"}}));
    EXPECT_EQ(s.home.cfg("oww_model_path"), own.string());
    EXPECT_EQ(s.home.config_text(), text);
}

// ---- reset and the portal-managed test ----

TEST(OwwReset, ChangesOnlyWhatDiffers) {
    {
        // The three keys already have their defaults, so changed is false and the file is not
        // rewritten; the message is still given.
        OwwHome home("wake_word: hey tavio\nai_name: Tavio\noww_model_path: '%SCRIPT_DIR%/bin/wakeword/Hey_Tavio.onnx'\n");
        const std::string before = home.config_text();
        EXPECT_EQ(force_default_oww(home.config, home.config_path, home.log()), (Json{{"status", "reset"}, {"changed", false}}));
        EXPECT_EQ(home.config_text(), before);
        EXPECT_EQ(home.lines, std::vector<std::string>{"OWW: local default wake word selected; reverted to bundled Hey Tavio."});
    }
    {
        // Unlike in the sync, case matters here: Hey Tavio is rewritten to hey tavio. The missing
        // path is added, but absent sync markers are not.
        OwwHome home("wake_word: Hey Tavio\nai_name: Tavio\n");
        EXPECT_EQ(force_default_oww(home.config, home.config_path, home.log())["changed"], true);
        EXPECT_EQ(home.config_text(), "wake_word: hey tavio\nai_name: Tavio\noww_model_path: "
                                      "'%SCRIPT_DIR%/bin/wakeword/Hey_Tavio.onnx'\n");
    }
    {
        // A marker with a value is emptied, abc to an empty string, while ~ is YAML's null and
        // counts as empty already, so it is not turned into a string.
        OwwHome home("wake_word: hey tavio\nai_name: Tavio\noww_model_path: '%SCRIPT_DIR%/bin/wakeword/Hey_Tavio.onnx'\n"
                     "oww_model_sha256: abc\noww_model_synced_at: ~\n");
        EXPECT_EQ(force_default_oww(home.config, home.config_path, home.log())["changed"], true);
        EXPECT_EQ(home.cfg("oww_model_sha256"), "");
        EXPECT_TRUE(home.config.raw("oww_model_synced_at")->is_null());  // an empty marker stays as it is
    }
    {
        OwwHome home("wake_word: hey tavio\n");
        LogCapture log("Zandrel.OWW");
        // Without a log callback the line goes to the logger at INFO.
        force_default_oww(home.config, home.config_path);
        EXPECT_EQ(log.messages(logging::INFO),
                  std::vector<std::string>{"OWW: local default wake word selected; reverted to bundled Hey Tavio."});
    }
}

TEST(OwwReset, PortalManagedTest) {
    OwwHome home;
    // Prepares one case and asks for the verdict. An empty path removes the key, and an empty
    // sidecar text means no sidecar; the old one is deleted first because several cases share a
    // path and would otherwise inherit the mark of the case before.
    auto managed = [&](const std::string& path, const std::string& sidecar, const std::string& synced_at) {
        home.config.erase("oww_model_path");
        if (!path.empty()) home.config.set("oww_model_path", path);
        home.config.set("oww_model_synced_at", synced_at);
        if (!path.empty()) {
            fs::path sc = _sidecar_path(path);
            std::error_code ec;
            fs::remove(sc, ec);
            if (!sidecar.empty()) write_text(sc, sidecar);
        }
        return _is_portal_managed(home.config);
    };
    fs::create_directories(home.wake_dir());
    const std::string inside = (home.wake_dir() / "m.onnx").string();
    const std::string outside = (home.dir / "m.onnx").string();
    // A sync stamp without a path, or with the default path, blanks around it ignored, does not
    // make a model portal-managed.
    EXPECT_FALSE(managed("", "", "2025-01-01T00:00:00Z"));
    EXPECT_FALSE(managed(std::string(" ") + DEFAULT_OWW_MODEL_PATH + " ", "", "2025-01-01T00:00:00Z"));
    // A mark in the sidecar is enough by itself, even outside the wake-word folder: source equal
    // to portal without regard to case and blanks, or a sourceUrl that is not empty.
    EXPECT_TRUE(managed(outside, R"({"source": " Portal "})", ""));
    EXPECT_TRUE(managed(outside, R"({"sourceUrl": "http://x/m.onnx"})", ""));
    EXPECT_FALSE(managed(outside, R"({"sourceUrl": ""})", ""));
    // With no usable sidecar two signs are needed together: the file lies in the wake-word folder
    // and a sync stamp is set. The next two lines take away one each. A broken sidecar is treated
    // like a missing one.
    EXPECT_TRUE(managed(inside, "", "2025-01-01T00:00:00Z"));
    EXPECT_FALSE(managed(inside, "", ""));
    EXPECT_FALSE(managed(outside, "", "2025-01-01T00:00:00Z"));
    EXPECT_TRUE(managed(inside, "{broken", "2025-01-01T00:00:00Z"));
    EXPECT_FALSE(managed(outside, "[1]", "2025-01-01T00:00:00Z"));
    // The token is expanded before the folder is compared; as plain text the path would not lie
    // inside.
    EXPECT_TRUE(managed("%PROGRAMDATA%/Morvane/KELVA-AI/wakeword/m.onnx", "", "2025-01-01T00:00:00Z"));
}

}  // namespace
