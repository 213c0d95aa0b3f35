/*
 * Checks the operating-system layer: environment lookups, per-user folders, machine and language
 * queries, power plans, signal handlers and the standard streams. The folder and language tests
 * feed their input through scoped environment variables, and for folders a temporary home, so the
 * account running them does not matter. The signal tests send real signals to their own process;
 * the handler runs on a helper thread, so test and handler meet through a mutex and a condition
 * variable. The handler has to be gone before those locals are. Tests that close standard streams
 * do so in a forked child, which reports back through its exit code.
 */
#include "platform/os_layer.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_text;

TEST(OsLayerEnv, GetenvAndFallback) {
    ScopedEnv set("ZANDREL_OS_LAYER_T1", std::string("v"));
    ScopedEnv unset("ZANDREL_OS_LAYER_T2", std::nullopt);
    // Set but empty is not the same as unset: env_or() returns the empty value here and uses the
    // fallback just for the unset variable.
    ScopedEnv empty("ZANDREL_OS_LAYER_T3", std::string(""));
    EXPECT_EQ(os_layer::getenv("ZANDREL_OS_LAYER_T1"), "v");
    EXPECT_FALSE(os_layer::getenv("ZANDREL_OS_LAYER_T2"));
    EXPECT_EQ(os_layer::env_or("ZANDREL_OS_LAYER_T2", "fb"), "fb");
    EXPECT_EQ(os_layer::env_or("ZANDREL_OS_LAYER_T3", "fb"), "");
}

class OsLayerFolders : public ::testing::Test {
protected:
    // The order of these members matters: home must exist before h reads its path. With both XDG
    // variables unset, the defaults below the home folder apply.
    TempDir home;
    ScopedEnv h{"HOME", home.path().string()};
    ScopedEnv c{"XDG_CONFIG_HOME", std::nullopt};
    ScopedEnv d{"XDG_DATA_HOME", std::nullopt};

    // This is the default place, read while XDG_CONFIG_HOME is unset.
    void write_dirs(const std::string& body) { write_text(home / ".config/user-dirs.dirs", body); }
};

TEST_F(OsLayerFolders, HomeFromEnvironment) { EXPECT_EQ(os_layer::home_dir(), home.path()); }

TEST_F(OsLayerFolders, DocumentsFromUserDirsFile) {
    write_dirs(
        "# written by xdg-user-dirs-update\n"
        "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
        "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
        "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
    EXPECT_EQ(os_layer::known_documents_folder(), home.path() / "Dokumente");

    // The trailing slash must be dropped, as std::filesystem treats "/srv/docs/" and "/srv/docs"
    // as different paths.
    write_dirs("XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n");
    EXPECT_EQ(os_layer::known_documents_folder(), std::filesystem::path("/srv/docs"));

    write_dirs("XDG_DOCUMENTS_DIR=\"$HOME/My\\ Files\"\n");
    EXPECT_EQ(os_layer::known_documents_folder(), home.path() / "My Files");
}

TEST_F(OsLayerFolders, DocumentsAbsentWhenUnsetOrHomeItself) {
    EXPECT_FALSE(os_layer::known_documents_folder());  // no file
    write_dirs("XDG_MUSIC_DIR=\"$HOME/Music\"\n");
    EXPECT_FALSE(os_layer::known_documents_folder());
    // By the convention of user-dirs.dirs, an entry that points to the home folder itself means
    // the folder is switched off. The other two values are not absolute, with and without quotes.
    for (const char* v : {"\"$HOME\"", "\"$HOME/\"", "relative/path", "\"relative\""}) {
        write_dirs(std::string("XDG_DOCUMENTS_DIR=") + v + "\n");
        EXPECT_FALSE(os_layer::known_documents_folder()) << v;
    }
}

TEST_F(OsLayerFolders, ConfigHomeOverridesUserDirsLocation) {
    TempDir cfg;
    ScopedEnv x("XDG_CONFIG_HOME", cfg.path().string());
    write_text(cfg / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    // Both files exist and disagree, so "Papers" shows which one was read. $HOME inside it still
    // means the home folder, not the folder the file lies in.
    write_dirs("XDG_DOCUMENTS_DIR=\"$HOME/Ignored\"\n");
    EXPECT_EQ(os_layer::known_documents_folder(), home.path() / "Papers");
    EXPECT_EQ(os_layer::default_appdata(), cfg.path());
}

TEST_F(OsLayerFolders, DataAndConfigFallbacks) {
    EXPECT_EQ(os_layer::default_program_data(), home.path() / ".local" / "share");
    EXPECT_EQ(os_layer::default_appdata(), home.path() / ".config");
    // A variable that is set replaces the whole default path; neither ".local/share" nor ".config"
    // is added to it.
    ScopedEnv x("XDG_DATA_HOME", std::string("/data/x"));
    ScopedEnv y("XDG_CONFIG_HOME", std::string("/cfg/y"));
    EXPECT_EQ(os_layer::default_program_data(), std::filesystem::path("/data/x"));
    EXPECT_EQ(os_layer::default_appdata(), std::filesystem::path("/cfg/y"));
}

TEST(OsLayerSystem, MemoryAndCpu) {
    auto mem = os_layer::total_memory_bytes();
    ASSERT_TRUE(mem);
    // The true size differs between machines, so the test asks for no more than a floor of 64 MiB
    // and a multiple of 1024.
    EXPECT_GT(*mem, 64ull * 1024 * 1024);
    EXPECT_EQ(*mem % 1024, 0u);
    auto cpu = os_layer::cpu_brand();
    // Having no brand text is accepted, but one that is returned must be trimmed at both ends.
    if (cpu) {
        EXPECT_FALSE(cpu->empty());
        EXPECT_EQ(cpu->front() != ' ' && cpu->back() != ' ', true);
    }
}

TEST(OsLayerSystem, UiLanguageFromLocaleVariables) {
    struct Case {
        std::optional<std::string> lc_all, lc_messages, lang;
        std::optional<std::string> expected;
    };
    // The first non-empty variable decides, in the order of the fields: an empty LC_ALL gives way
    // to pt_BR, while POSIX in LC_ALL ends the search without a language even though LANG names
    // one. Encoding and modifier are cut off and the underscore becomes a hyphen, so de_DE@euro
    // gives de-DE.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "en_US.UTF-8", "en-US"},
        {std::nullopt, std::nullopt, "de_DE@euro", "de-DE"},
        {"fr_FR.UTF-8", "de_DE.UTF-8", "en_US.UTF-8", "fr-FR"},
        {"", "pt_BR", "en_US", "pt-BR"},
        {std::nullopt, std::nullopt, "C", std::nullopt},
        {std::nullopt, std::nullopt, "C.UTF-8", std::nullopt},
        {"POSIX", std::nullopt, "en_US", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, "ja", "ja"},
    };
    for (const auto& c : cases) {
        // All three variables are set or unset for each case, or the machine's own locale would
        // leak into the result.
        ScopedEnv a("LC_ALL", c.lc_all);
        ScopedEnv m("LC_MESSAGES", c.lc_messages);
        ScopedEnv l("LANG", c.lang);
        EXPECT_EQ(os_layer::user_ui_language(), c.expected) << c.lang.value_or("-");
    }
}

TEST(OsLayerSystem, PowerPlanNotAvailable) {
    auto g = os_layer::power_plan_get_active();
    EXPECT_FALSE(g.available);
    EXPECT_FALSE(g.message.empty());
    // The id is well formed, so its shape cannot be the reason for the refusal.
    EXPECT_FALSE(os_layer::power_plan_set("381b4222-f694-41f0-9685-ff5bb260df2e").available);
    auto r = os_layer::system_power_plan().set_active("381b4222-f694-41f0-9685-ff5bb260df2e", std::chrono::seconds(5));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, g.message);
}

TEST(OsLayerSystem, PowerSchemeIds) {
    for (const char* ok : {"381b4222-f694-41f0-9685-ff5bb260df2e", "8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C"})
        EXPECT_TRUE(os_layer::is_power_scheme_guid(ok)) << ok;
    // The whole text must be hex digits grouped 8-4-4-4-12. In turn these have a missing hyphen, a
    // digit too few, a digit too many, braces, a letter beyond f, command text and a leading
    // blank, after the empty text.
    for (const char* bad : {"", "381b4222f694-41f0-9685-ff5bb260df2e", "381b4222-f694-41f0-9685-ff5bb260df2",
                            "381b4222-f694-41f0-9685-ff5bb260df2e0", "{381b4222-f694-41f0-9685-ff5bb260df2e}",
                            "381b4222-f694-41f0-9685-ff5bb260df2g", "/setactive x & del *", " 381b4222-f694-41f0-9685-ff5bb260df2e"})
        EXPECT_FALSE(os_layer::is_power_scheme_guid(bad)) << bad;
}

TEST(OsLayerSignals, HandlerRunsOnHelperThreadOncePerSignal) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> seen;
    bool off_main_thread = true;
    const auto main_id = std::this_thread::get_id();
    ASSERT_TRUE(os_layer::install_console_ctrl_handler([&](int sig) {
        std::lock_guard<std::mutex> lock(mu);
        if (std::this_thread::get_id() == main_id) off_main_thread = false;
        seen.push_back(sig);
        cv.notify_all();
    }));
    // Each signal is sent after the one before it has been seen, because different signals pending
    // together need not arrive in the order they were sent.
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        ASSERT_EQ(::kill(::getpid(), sig), 0);
        std::unique_lock<std::mutex> lock(mu);
        // Generous bound: only guards against a hang, not a speed check.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !seen.empty() && seen.back() == sig; }));
    }
    // Late deliveries must not touch this test's locals (and removal waits for a call that
    // takes `mu`, so not while holding it).
    os_layer::uninstall_console_ctrl_handler();
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGHUP, SIGINT}));
    EXPECT_TRUE(off_main_thread);
}

TEST(OsLayerSignals, UninstallWaitsForTheCallInFlightAndLaterSignalsAreDropped) {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    int calls = 0;
    ASSERT_TRUE(os_layer::install_console_ctrl_handler([&](int) {
        std::unique_lock<std::mutex> lock(mu);
        ++calls;
        entered = true;
        cv.notify_all();
        // Keeps the call in flight until the test sets release. The wait gives up `mu` meanwhile,
        // so the test can take it.
        cv.wait(lock, [&] { return release; });
    }));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    {
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    std::atomic<bool> uninstalled{false};
    std::atomic<int> remover_tid{0};
    std::thread remover([&] {
        remover_tid = testsupport::this_thread_id();
        os_layer::uninstall_console_ctrl_handler();
        uninstalled = true;
    });
    while (remover_tid.load() == 0) std::this_thread::yield();
    // Checking the flag at once would also succeed if the remover had not got far yet. Once its
    // thread sleeps, it is blocked in the uninstall call.
    testsupport::wait_until_thread_sleeps(remover_tid.load());
    EXPECT_FALSE(uninstalled.load()) << "returned while the handler was still running";
    {
        std::lock_guard<std::mutex> lock(mu);
        release = true;
        cv.notify_all();
    }
    remover.join();
    EXPECT_TRUE(uninstalled.load());

    // The removed handler is never called again, and the process survives the signal.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    // Waiting for a later signal gives the dropped SIGTERM its chance to arrive before `calls` is
    // checked, without a fixed sleep.
    bool marker = false;
    ASSERT_TRUE(os_layer::install_console_ctrl_handler([&](int) {
        std::lock_guard<std::mutex> lock(mu);
        marker = true;
        cv.notify_all();
    }));
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    {
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return marker; }));
        EXPECT_EQ(calls, 1);
    }
    os_layer::uninstall_console_ctrl_handler();
}

TEST(OsLayerSignals, HandlerThatRemovesItselfDoesNotWaitForItself) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    {
        // An uninstall that waited for the running call would here wait for itself and never
        // return.
        os_layer::ConsoleCtrlHandler handler([&](int) {
            os_layer::uninstall_console_ctrl_handler();
            std::lock_guard<std::mutex> lock(mu);
            done = true;
            cv.notify_all();
        });
        ASSERT_TRUE(handler.installed());
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        // Declared after the handler, so `mu` is released before the handler is destroyed and the
        // callback can finish with it.
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
    }
}

// Runs `body` in a forked child and returns its exit code.
template <typename F>
int in_child(F body) {
    pid_t pid = ::fork();
    // _exit() skips the exit handlers and stream buffers copied from the test process, which must
    // run and be flushed once, in the parent.
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 100 stands for a child that did not exit normally, apart from the codes 0 to 4 that the
    // bodies below return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(OsLayerStreams, MissingStreamsBecomeNullSinks) {
    int rc = in_child([] {
        ::close(0);
        ::close(1);
        ::close(2);
        // Each check returns its own number, so the exit code tells the parent which step failed.
        if (os_layer::stdout_usable()) return 1;
        os_layer::install_null_sinks_if_missing();
        if (!os_layer::stdout_usable()) return 2;
        // Asking for the descriptor flags fails on a closed descriptor, so this shows that all
        // three are open again.
        for (int fd = 0; fd <= 2; ++fd)
            if (::fcntl(fd, F_GETFD) == -1) return 3;
        if (::write(1, "x", 1) != 1 || ::write(2, "x", 1) != 1) return 4;
        return 0;
    });
    EXPECT_EQ(rc, 0);

    rc = in_child([] {
        // Only fd 1 missing; the others stay as they were.
        int keep = ::fcntl(0, F_GETFL);
        ::close(1);
        os_layer::install_null_sinks_if_missing();
        if (!os_layer::stdout_usable()) return 1;
        return ::fcntl(0, F_GETFL) == keep ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);

    rc = in_child([] {
        // Read-only stdout cannot be written to.
        int r = ::open("/dev/null", O_RDONLY);
        ::dup2(r, 1);
        // fd 1 is open here, so testing for its presence would not be enough; its access mode has
        // to count as well.
        return os_layer::stdout_usable() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
