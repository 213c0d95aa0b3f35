// Slash commands that only read state, from the typed line to their last output line, with
// the real log tree (zandrel.log written, console handler) and standard output going to the
// null device: /help, and /backup list over 100 recorded backups, alone and with the 100
// remote ones of the loopback portal.
#include "assistant/app.h"
#include "assistant/app_logging.h"
#include "fakes/fake_portal.h"
#include "platform/crypto.h"
#include "platform/json_text.h"
#include "portal/zandrel_backup.h"
#include "portal/zandrel_morvane.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

namespace fs = std::filesystem;

namespace {

// Standard output to the null device while alive (the benchmark's own report prints after).
struct QuietStdout {
    int saved;
    QuietStdout() {
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }
};

struct Setup {
    testsupport::TempDir dir;
    fakes::FakePortal portal;
    std::optional<testsupport::ScopedEnv> api;
    std::unique_ptr<zandrel_morvane::DeviceManager> dm;
    std::FILE* console = std::fopen("/dev/null", "w");
    zandrel_app::App app{{"zandrel-core"}};

    explicit Setup(bool with_portal) {
        zandrel_app::LogTree t = zandrel_app::setup_log_tree(dir / "appdata" / "zandrel.log");
        zandrel_app::attach_console_handler(t, false, console);
        app.logger = t.logger;
        app._fh = t._fh;
        app._ch = t._ch;
        if (with_portal) {
            api.emplace("KELVA_API_URL", portal.base_url());
            dm = std::make_unique<zandrel_morvane::DeviceManager>(dir / "portal");
            app.morvane_manager = dm.get();
        }
        const fs::path user = dir / "user";
        app.backup_mgr = std::make_unique<zandrel_backup::BackupManager>(user, app.config, app.morvane_manager);
        record_backups(user);
    }
    ~Setup() {
        app.logger->clear_handlers();
        std::fclose(console);
    }

    // 100 recorded backups with their envelopes on disk, and 100 on the portal.
    void record_backups(const fs::path& user) {
        Json list = Json::array();
        for (int i = 0; i < 100; ++i) {
            const std::string data = "envelope " + std::to_string(i);
            const std::string sum = crypto::sha256_hex(data);
            testsupport::write_text(user / "backup" / "backups" / (sum + ".kelvabak"), data);
            list.push_back(Json{{"sum", sum}, {"date", 1.77e9 - i * 86400.0}, {"bytes", data.size()}});
            portal.put_backup(sum, data, 1770000000LL - i * 86400LL);
        }
        Json state = Json{{"backups", list}, {"last_backup_utc", 1.77e9}, {"seed_confirmed", true}};
        testsupport::write_text(user / "backup" / "backup_state.json", json_text::dumps_pretty(state));
    }
};

void run_command(benchmark::State& state, bool with_portal, const char* line) {
    Setup s(with_portal);
    QuietStdout quiet;
    for (auto _ : state) {
        if (!s.app.handle_command(line)) state.SkipWithError("not handled");
    }
}

void BM_Help(benchmark::State& state) { run_command(state, false, "/help"); }
void BM_BackupList100Local(benchmark::State& state) { run_command(state, false, "/backup list"); }
void BM_BackupList100LocalAnd100Remote(benchmark::State& state) { run_command(state, true, "/backup list"); }

}  // namespace

BENCHMARK(BM_Help)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BackupList100Local)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BackupList100LocalAnd100Remote)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
