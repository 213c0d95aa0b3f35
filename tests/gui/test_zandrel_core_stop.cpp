// Stopping zandrel-core's window from outside: SIGINT, SIGTERM and SIGHUP end a --gui child
// through its shutdown sequence with exit 0, whether it is idle behind an open dialog (the
// first-run update question, the update notice, the settings window), inside a turn whose model server stalls,
// or fetching the portal's custom model from a stalled or a slow server.
#include "core_window.h"

#include "branding/zandrel_branding.h"
#include "fakes/fake_llm_server.h"
#include "fakes/fake_portal.h"
#include "fakes/file_server.h"
#include "fakes/tls_front.h"
#include "gui/tk_app.h"
#include "platform/crypto.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using guitest::CoreWindow;
using zandrel_gui::TkApp;

namespace {

enum class Busy { FirstRunQuestion, SettingsWindow, StalledTurn };

struct StopCase {
    int signal;
    Busy busy;
    friend void PrintTo(const StopCase& c, std::ostream* os) { *os << "signal " << c.signal << " busy " << int(c.busy); }
};

std::string case_name(const testing::TestParamInfo<StopCase>& info) {
    const char* sig = info.param.signal == SIGINT ? "Int" : info.param.signal == SIGTERM ? "Term" : "Hup";
    const char* busy = info.param.busy == Busy::FirstRunQuestion ? "FirstRunQuestion"
                       : info.param.busy == Busy::SettingsWindow ? "SettingsWindow"
                                                                 : "StalledTurn";
    return std::string(sig) + busy;
}

// The child's toplevels other than "." (dialogs and the settings window).
std::vector<std::string> dialogs(TkApp& me, CoreWindow& w) {
    std::vector<std::string> out;
    for (const auto& c : me.split_list(w.eval({"winfo", "children", "."}).value_or("")))
        if (w.eval({"winfo", "toplevel", c}) == c) out.push_back(c);
    return out;
}

class ZandrelCoreStop : public testing::TestWithParam<StopCase> {};

// Sends the signal and expects the whole shutdown sequence and exit 0 without waiting on the
// worker; returns zandrel.log.
std::string stop_and_expect_clean_exit(process::Child& child, const fs::path& home, int signal) {
    ::kill(child.pid(), signal);
    auto code = child.wait(std::chrono::seconds(120));
    EXPECT_TRUE(code.has_value()) << "zandrel-core kept running after the signal";
    if (!code) return "";
    std::string err = testsupport::read_text(home / "stderr.txt");
    EXPECT_EQ(*code, 0) << err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
    std::string log = testsupport::read_text(home / "appdata" / "KELVA-AI" / "zandrel.log");
    EXPECT_NE(log.find("Shutdown requested"), std::string::npos) << log;
    EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos) << log;
    EXPECT_EQ(log.find("GUI worker did not stop in time"), std::string::npos) << log;
    return log;
}

}  // namespace

TEST_P(ZandrelCoreStop, SignalRunsTheShutdownSequenceAndExitsZero) {
    const StopCase c = GetParam();
    testsupport::TempDir home;
    fs::path userdata = home / "profile" / "Documents" / "KELVA-AI";
    fs::create_directories(userdata);
    const bool asked = c.busy != Busy::FirstRunQuestion;
    testsupport::write_text(userdata / "config.yaml", std::string("tts_engine: none\nindex_on_shutdown: false\n") +
                                                          (asked ? "update_check_prompted: true\n" : ""));
    fakes::FakeLlmServer llm;
    fakes::FakeLlmReply stall = fakes::FakeLlmReply::stream_text({"Let me think"}, false);
    stall.end = fakes::FakeLlmReply::End::Stall;
    llm.set_default(stall);

    process::Child child = guitest::spawn_window_core(home.path(), llm.base_url());
    guitest::KillOnFailure guard{child};

    TkApp me(true);
    CoreWindow w(me);
    ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
    switch (c.busy) {
    case Busy::FirstRunQuestion:
        ASSERT_TRUE(w.wait_for([&] { return !dialogs(me, w).empty(); })) << "no first-run question";
        break;
    case Busy::SettingsWindow:
        w.eval({".outer_panes.utility.settings_btn", "invoke"});
        ASSERT_TRUE(w.wait_for([&] { return !dialogs(me, w).empty(); })) << "no settings window";
        break;
    case Busy::StalledTurn:
        w.type_line("are you there");
        ASSERT_TRUE(w.wait_for([&] { return llm.request_count() >= 1; })) << "the turn never reached the server";
        break;
    }

    const std::string log = stop_and_expect_clean_exit(child, home.path(), c.signal);
    ASSERT_FALSE(child.running());
    if (c.busy == Busy::FirstRunQuestion) {
        // The question went unanswered: it is asked again at the next start.
        EXPECT_EQ(testsupport::read_text(userdata / "config.yaml").find("update_check_prompted"), std::string::npos)
            << testsupport::read_text(userdata / "config.yaml") << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, ZandrelCoreStop,
                         testing::Values(StopCase{SIGINT, Busy::FirstRunQuestion}, StopCase{SIGTERM, Busy::FirstRunQuestion},
                                         StopCase{SIGHUP, Busy::FirstRunQuestion}, StopCase{SIGTERM, Busy::SettingsWindow},
                                         StopCase{SIGINT, Busy::StalledTurn}, StopCase{SIGTERM, Busy::StalledTurn},
                                         StopCase{SIGHUP, Busy::StalledTurn}),
                         case_name);

namespace {

enum class Serving { Stalled, Slow };

class CustomModelStop : public testing::TestWithParam<Serving> {};

}  // namespace

// A signal while the portal's custom model is coming in ends the download at once: the
// shutdown sequence runs without waiting for it, the bytes that came stay for the next start
// to resume, and nothing is installed or pinned, also where the server would have finished.
TEST_P(CustomModelStop, ASignalEndsTheDownloadAndKeepsThePartial) {
    testsupport::TempDir home;
    const fs::path userdata = home / "profile" / "Documents" / "KELVA-AI";
    const fs::path models = home / "models";
    fs::create_directories(userdata);
    testsupport::write_text(userdata / "config.yaml", "tts_engine: none\nindex_on_shutdown: false\n"
                                                      "update_check_prompted: true\nmodels_dir: '" + models.string() + "'\n");
    const std::string content = fakes::FileServer::pattern(8 * 1024 * 1024);
    fakes::FileServer files;
    fakes::FileServer::Behaviour serving;
    if (GetParam() == Serving::Stalled) serving.stall_after = 600000;
    else serving.pace = std::chrono::milliseconds(250);  // 1 MiB a second: eight seconds for the file
    files.add_file("/m/tiny.gguf", content, serving);
    fakes::FakePortal portal;
    portal.set_models(nlohmann::ordered_json::array({{{"file", "tiny.gguf"},
                                                      {"url", files.url("/m/tiny.gguf")},
                                                      {"sha256", crypto::sha256_hex(content)},
                                                      {"size", content.size()},
                                                      {"tier", "small"}}}),
                      "tiny.gguf");
    fakes::FakeLlmServer llm;

    process::Child child = guitest::spawn_window_core(home.path(), llm.base_url(), {{"KELVA_API_URL", portal.base_url()}});
    guitest::KillOnFailure guard{child};
    const fs::path partial = models / "tiny.gguf.download";
    auto on_disk = [&] {
        std::error_code ec;
        const auto n = fs::file_size(partial, ec);
        return ec ? 0 : n;
    };
    for (int i = 0; i < 3000 && on_disk() < 300000 && child.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(on_disk(), 300000u) << "the download never began\n" << testsupport::read_text(home / "stderr.txt");

    const std::string log = stop_and_expect_clean_exit(child, home.path(), SIGTERM);
    ASSERT_FALSE(child.running());
    EXPECT_NE(log.find("partial kept for resume on the next launch"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(models / "tiny.gguf")) << "installed after the stop";
    EXPECT_FALSE(fs::exists(models / "active_small.txt")) << "pinned after the stop";
    const std::string kept = testsupport::read_text(partial);
    EXPECT_GE(kept.size(), 300000u);
    EXPECT_LT(kept.size(), content.size());
    EXPECT_EQ(kept, content.substr(0, kept.size()));
    EXPECT_TRUE(fs::exists(models / "tiny.gguf.download.json"));
}

INSTANTIATE_TEST_SUITE_P(Servers, CustomModelStop, testing::Values(Serving::Stalled, Serving::Slow),
                         [](const testing::TestParamInfo<Serving>& i) {
                             return std::string(i.param == Serving::Stalled ? "Stalled" : "Slow");
                         });

namespace {

constexpr const char* kFeedHost = "downloads.kelva.example";
constexpr const char* kCaBundle = "/etc/ssl/certs/ca-certificates.crt";
// Binds $1 over /etc/hosts and $2 over the CA bundle, then runs the rest of the arguments.
constexpr const char* kBindScript = "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" \"$3\" "
                                    "&& shift 3 && exec \"$@\"";

std::vector<std::string> in_own_mounts(const fs::path& hosts, const fs::path& ca_file, std::vector<std::string> argv) {
    std::vector<std::string> all = {"unshare", "-r", "-m", "sh", "-c", kBindScript, "sh", hosts.string(),
                                    ca_file.string(), kCaBundle};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

// The same namespace and bind mounts as the test needs, run on the files themselves.
bool own_mounts_available() {
    process::SpawnOptions quiet;
    quiet.stdout_mode = quiet.stderr_mode = "null";
    process::Child probe = process::spawn(in_own_mounts("/etc/hosts", kCaBundle, {"true"}), quiet);
    return probe.wait(std::chrono::seconds(30)).value_or(1) == 0;
}

class UpdateNoticeStop : public testing::TestWithParam<int> {};

// zandrel-core in a mount namespace of its own where the feed's host name is this machine and
// the test's certificate is the one the system trusts, so the check reaches the feed's fake
// over TLS as it reaches the real feed.
process::Child spawn_core_trusting(const fs::path& home, const std::string& llm_url, const fs::path& ca_file,
                                   std::map<std::string, std::string> extra) {
    const fs::path hosts = home / "hosts";
    testsupport::write_text(hosts, std::string("127.0.0.1 localhost ") + kFeedHost + "\n::1 localhost\n");
    const fs::path core = testsupport::binary_dir() / "assistant" / "zandrel-core";
    return process::spawn(in_own_mounts(hosts, ca_file, {core.string(), "--gui", "--llm-url", llm_url}),
                          guitest::window_child_options(home, std::move(extra)));
}

}  // namespace

// The update check finds a newer release and opens its notice by itself; a signal while the
// notice waits for an answer runs the shutdown sequence at once and exits 0, and the release
// counts as not yet shown.
TEST_P(UpdateNoticeStop, ASignalBehindTheNoticeRunsTheShutdown) {
    if (!own_mounts_available()) GTEST_SKIP() << "no user and mount namespaces with bind mounts here";
    testsupport::TempDir home;
    const fs::path userdata = home / "profile" / "Documents" / "KELVA-AI";
    fs::create_directories(userdata);
    fakes::FileServer feed;
    const std::string channel = "stable-experimental";
    feed.set_manifest(channel, Json{{"product", "parlena"}, {"channel", channel}, {"version", "99.0.0"},
                                    {"file", "KELVA-AI-setup-99.0.0.exe"}, {"size", 1234}, {"sha256", std::string(64, 'c')},
                                    {"date", "2026-12-01"}, {"notes", "Faster start."}}
                                   .dump());
    fakes::TlsFront tls(kFeedHost, feed.port(), home / "feed-ca.pem");
    testsupport::write_text(userdata / "config.yaml",
                            "tts_engine: none\nindex_on_shutdown: false\nupdate_check_prompted: true\n"
                            "update_check_enabled: true\nupdate_check_url: '" +
                                tls.url(fakes::FileServer::manifest_path(channel)) + "'\n");
    fakes::FakeLlmServer llm;

    process::Child child = spawn_core_trusting(home.path(), llm.base_url(), home / "feed-ca.pem", {});
    guitest::KillOnFailure guard{child};
    TkApp me(true);
    CoreWindow w(me);
    ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open\n"
                                                              << testsupport::read_text(home / "stderr.txt");
    const std::string box = ".__tk__messagebox";
    ASSERT_TRUE(w.wait_for([&] { return w.eval({"winfo", "ismapped", box}).value_or("") == "1"; }, 1200))
        << "no update notice; feed requests over TLS: " << tls.relayed() << "\n"
        << testsupport::read_text(home / "appdata" / "KELVA-AI" / "zandrel.log");
    EXPECT_EQ(tls.relayed(), 1);
    EXPECT_NE(w.eval({box + ".msg", "cget", "-text"}).value_or("").find("99.0.0"), std::string::npos);

    stop_and_expect_clean_exit(child, home.path(), GetParam());
    ASSERT_FALSE(child.running()) << "zandrel-core kept running behind the notice";
    const std::string cfg = testsupport::read_text(userdata / "config.yaml");
    EXPECT_EQ(cfg.find("update_check_last_notified_version"), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("update_check_enabled: true"), std::string::npos) << cfg;
}

INSTANTIATE_TEST_SUITE_P(Signals, UpdateNoticeStop, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& i) { return std::string(i.param == SIGINT ? "Int" : "Term"); });
