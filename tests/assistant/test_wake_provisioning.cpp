// zandrel-core's start-up with the loopback portal assigning a wake-word model served by the
// loopback file server: the model is downloaded, verified, recorded and configured, and the
// wake-word self-test hears "hey jarvis" with it through the file microphone.
#include "fakes/fake_portal.h"
#include "fakes/file_server.h"
#include "platform/crypto.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "support/core_env.h"
#include "support/file_microphone.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::TempDir;

namespace {

// Starts the real zandrel-core as a child process against a loopback portal and file server, then
// judges it by its exit status, log, config.yaml, model folder and the requests the two servers
// saw. The ProvisionedHome constructor lays out the user's folders and the portal's offer; start()
// runs the child to its end, and log(), config() and model() read what it left. The folders
// outlive a start, so a later start in the same home meets the model and settings of the earlier
// one. A test changes the portal's answer or config.yaml between construction and a start.
fs::path oww_models() { return testsupport::third_party_dir() / "test-models" / "openwakeword"; }

struct ProvisionedHome {
    TempDir dir;
    fakes::FakePortal portal;
    fakes::FileServer files;

    // These paths must be the folders the child resolves from the environment core_env builds for
    // the same directory; with another layout the tests would read files the child never writes.
    fs::path appdata() const { return dir / "appdata" / "KELVA-AI"; }
    fs::path userdata() const { return dir / "profile" / "Documents" / "KELVA-AI"; }
    fs::path wake_dir() const { return dir / "programdata" / "Morvane" / "KELVA-AI" / "wakeword"; }
    fs::path model() const { return wake_dir() / "hey_jarvis.onnx"; }

    ProvisionedHome() {
        // The phrase stands between 2.5 s and 1 s of tone, so the detector has to pick it out of
        // running sound.
        testsupport::write_file_microphone(dir.path(), testsupport::concat({testsupport::tone_samples(2.5),
                                                                            testsupport::speech_samples("hey jarvis"),
                                                                            testsupport::tone_samples(1.0)}));
        fs::create_directories(userdata());
        testsupport::write_text(userdata() / "config.yaml", "tts_engine: none\nindex_on_shutdown: false\n");
        // The scorer's two feature models sit beside the wake model it loads.
        fs::create_directories(wake_dir());
        for (const char* f : {"melspectrogram.onnx", "embedding_model.onnx"}) fs::copy_file(oww_models() / f, wake_dir() / f);
        // The served body, the hash and the size all come from this one string, so the offer
        // agrees with the download. The source file has another name than the portal's modelFile,
        // and model() expects the portal's.
        const std::string bytes = read_text(oww_models() / "hey_jarvis_v0.1.onnx");
        files.add_file("/oww/7/model.onnx", bytes);
        portal.set_wake_word_answer({{"success", true},
                                     {"data",
                                      {{"model",
                                        {{"publicUrl", files.url("/oww/7/model.onnx")},
                                         {"wakeword", "Hey Jarvis"},
                                         {"modelFile", "hey_jarvis.onnx"},
                                         {"fileHash", crypto::sha256_hex(bytes)},
                                         {"fileSize", bytes.size()}}}}}});
    }

    // Blocks until the child exits or 60 s pass. The model and speech servers point at loopback
    // port 9, where the test runs nothing, so wake-word handling is tested without them.
    process::RunResult start() const {
        std::vector<std::string> args = {(testsupport::binary_dir() / "assistant" / "zandrel-core").string(),
                                         "--wake-test", "2", "--llm-url", "http://127.0.0.1:9", "--whisper-url",
                                         "http://127.0.0.1:9"};
        process::SpawnOptions opt;
        opt.env = testsupport::core_env(dir.path(), {{"KELVA_API_URL", portal.base_url()}});
        opt.cwd = dir.path();
        return process::run(args, std::chrono::seconds(60), "", opt);
    }
    std::string log() const { return read_text(appdata() / "zandrel.log"); }
    std::string config() const { return read_text(userdata() / "config.yaml"); }
};

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST(WakeProvisioning, AssignedModelIsSyncedHeardAndResetWhenUnassigned) {
    ProvisionedHome home;

    // The first start finds no hey_jarvis.onnx, so the offer has to be fetched before the
    // self-test can hear the phrase.
    auto first = home.start();
    ASSERT_EQ(first.exit_code, 0) << first.err << first.out;
    std::string log = home.log();
    EXPECT_TRUE(has(log, "OWW: downloading wake-word model hey_jarvis.onnx...")) << log;
    EXPECT_TRUE(has(log, "OWW: assigned wake-word model applied for this session."));
    EXPECT_TRUE(has(log, "Assistant name: Jarvis (wake word 'hey jarvis')"));
    EXPECT_TRUE(has(log, "Wake word detected")) << log;
    EXPECT_EQ(read_text(home.model()), read_text(oww_models() / "hey_jarvis_v0.1.onnx"));
    // The JSON file beside the model records where it came from. The portal's "Hey Jarvis" is
    // stored in lower case, and the assistant's name is what follows "hey", capitalised: "Jarvis".
    Json sidecar = json_text::parse(read_text(home.wake_dir() / "hey_jarvis.json"));
    EXPECT_EQ(sidecar["source"], "portal");
    EXPECT_EQ(sidecar["wakeword"], "hey jarvis");
    std::string config = home.config();
    EXPECT_TRUE(has(config, "oww_model_path: " + home.model().string() + "\n")) << config;
    EXPECT_TRUE(has(config, "wake_word: hey jarvis\n"));
    EXPECT_TRUE(has(config, "ai_name: Jarvis\n"));
    EXPECT_EQ(home.files.request_count("/oww/7/model.onnx"), 1u);

    // Second start: the model is current; nothing is downloaded and config.yaml stays.
    auto second = home.start();
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(home.files.request_count("/oww/7/model.onnx"), 1u);
    EXPECT_EQ(home.config(), config);
    log = home.log();
    // The first and last match coincide when the text occurs once. The first start already proved
    // that it occurs, so a second download would move the last match and fail here.
    EXPECT_EQ(log.find("OWW: downloading"), log.rfind("OWW: downloading"));

    // The assignment is removed: back to the installation's default; the model stays on disk.
    home.portal.set_wake_word_answer({{"success", true}, {"data", {{"model", nullptr}}}});
    auto third = home.start();
    ASSERT_EQ(third.exit_code, 0) << third.err;
    EXPECT_TRUE(has(home.log(), "OWW: no assigned model; reverted to bundled Hey Tavio."));
    config = home.config();
    // The default is written with its %SCRIPT_DIR% placeholder unexpanded. It needs the quotes
    // because a plain YAML scalar cannot begin with a percent sign.
    EXPECT_TRUE(has(config, "oww_model_path: '%SCRIPT_DIR%/bin/wakeword/Hey_Tavio.onnx'\n")) << config;
    EXPECT_TRUE(has(config, "wake_word: hey tavio\n"));
    EXPECT_TRUE(has(config, "ai_name: Tavio\n"));
    EXPECT_TRUE(fs::exists(home.model()));
}

// The portal still offers its model here, so the absence of a lookup comes from the setting alone.
// The leading space and capitals in ' DEFAULT' must not matter, and the configured "hey jarvis"
// has to be replaced.
TEST(WakeProvisioning, DefaultSourceSkipsThePortal) {
    ProvisionedHome home;
    testsupport::write_text(home.userdata() / "config.yaml",
                            "tts_engine: none\nindex_on_shutdown: false\nwake_word_source: ' DEFAULT'\nwake_word: hey jarvis\n");
    auto r = home.start();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string log = home.log();
    EXPECT_TRUE(has(log, "OWW: local default wake word selected; reverted to bundled Hey Tavio."));
    EXPECT_TRUE(has(log, "OWW: Hey Tavio default selected in Settings; portal sync skipped."));
    // One local copy supplies both iterators. Other portal requests are allowed; the check is for
    // paths containing /oww/.
    const auto seen = home.portal.requests();
    EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const auto& s) { return has(s.path, "/oww/"); }));
    EXPECT_TRUE(has(home.config(), "wake_word: hey tavio\n"));
}

}  // namespace
