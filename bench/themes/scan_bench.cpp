// Drop-zone scan of a folder holding unrelated zip archives (ZANDREL_BENCH_THEME_ZIPS, default
// 200, ZANDREL_BENCH_THEME_MIB in all, default 1024) that the library has already looked at
// once: the figure is the time of every later scan (target <= 10 ms: nothing is re-read).
// The first scan's time is reported as the counter first_scan_s.
#include "platform/clock.h"
#include "platform/fs_util.h"
#include "platform/logging.h"
#include "themes/zandrel_theme.h"

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

long env_number(const char* name, long def) {
    const char* v = std::getenv(name);
    return v && *v ? std::atol(v) : def;
}

// One stored (uncompressed) zip of a few photo-like members.
void write_unrelated_zip(const fs::path& path, const std::string& block, std::size_t bytes) {
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_zip_set_compression_store(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write zip");
    for (int i = 0; bytes > 0; ++i) {
        std::size_t n = std::min(bytes, block.size());
        bytes -= n;
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, ("photos/img" + std::to_string(i) + ".jpg").c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(n));
        archive_write_header(a, e);
        archive_write_data(a, block.data(), n);
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

struct Folder {
    fs::path root = fs_util::make_temp_dir("zandrel-theme-bench-");
    std::unique_ptr<zandrel_theme::ThemeLibrary> lib;
    double first_scan_s = 0;

    Folder() {
        logging::get_logger("Zandrel.Theme").set_level(logging::ERROR);
        const long zips = env_number("ZANDREL_BENCH_THEME_ZIPS", 200);
        const long mib = env_number("ZANDREL_BENCH_THEME_MIB", 1024);
        std::string block(2u << 20, '\0');
        std::mt19937_64 rng(7);
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
            auto v = rng();
            std::memcpy(&block[i], &v, 8);
        }
        fs::create_directories(root / "home");
        const std::size_t each = static_cast<std::size_t>(mib) * (1u << 20) / static_cast<std::size_t>(zips);
        for (long i = 0; i < zips; ++i) write_unrelated_zip(root / "home" / ("archive" + std::to_string(i) + ".zip"), block, each);
        lib = std::make_unique<zandrel_theme::ThemeLibrary>(root / "themes", std::vector<fs::path>{root / "home"});
        const double t0 = clock_util::monotonic();
        lib->scan_drop_zone();
        first_scan_s = clock_util::monotonic() - t0;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Folder& folder() {
    static Folder f;
    return f;
}

void BM_ScanAfterFirst(benchmark::State& state) {
    Folder& f = folder();
    for (auto _ : state) benchmark::DoNotOptimize(f.lib->scan_drop_zone());
    state.counters["first_scan_s"] = f.first_scan_s;
}
BENCHMARK(BM_ScanAfterFirst)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
