// Drop-zone scans of a home folder holding unrelated zip archives (ZANDREL_BENCH_THEME_ZIPS,
// default 200, ZANDREL_BENCH_THEME_MIB in all, default 1024):
// - BM_StartupPath: what start-up waits for before the prompt (a new library and the scan of
//   the themes folder);
// - BM_NextStartFullScan: a later start's whole scan, the wider zones included (target
//   <= 50 ms: nothing is re-read); the first start's whole scan is the counter first_scan_s;
// - BM_ScanAfterFirst: the window's periodic scan in a running program (target <= 10 ms);
// - BM_Refuse100000Members: an archive of 100,000 entries refused at the member limit.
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

// One stored (uncompressed) zip of `bytes` in members of at most the block's size, then
// `empty_members` empty ones.
void write_zip(const fs::path& path, const std::string& block, std::size_t bytes, std::size_t empty_members = 0) {
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_zip_set_compression_store(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write zip");
    auto add = [&](const std::string& name, const char* data, std::size_t n) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(n));
        archive_write_header(a, e);
        if (n) archive_write_data(a, data, n);
        archive_entry_free(e);
    };
    for (int i = 0; bytes > 0; ++i) {
        std::size_t n = std::min(bytes, block.size());
        bytes -= n;
        add("photos/img" + std::to_string(i) + ".jpg", block.data(), n);
    }
    for (std::size_t i = 0; i < empty_members; ++i) add("f" + std::to_string(i), nullptr, 0);
    archive_write_close(a);
    archive_write_free(a);
}

std::string photo_block() {
    std::string block(2u << 20, '\0');
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        auto v = rng();
        std::memcpy(&block[i], &v, 8);
    }
    return block;
}

struct Folder {
    fs::path root = fs_util::make_temp_dir("zandrel-theme-bench-");
    std::unique_ptr<zandrel_theme::ThemeLibrary> lib;
    double first_scan_s = 0;

    Folder() {
        logging::get_logger("Zandrel.Theme").set_level(logging::ERROR);
        const long zips = env_number("ZANDREL_BENCH_THEME_ZIPS", 200);
        const long mib = env_number("ZANDREL_BENCH_THEME_MIB", 1024);
        const std::string block = photo_block();
        fs::create_directories(root / "home");
        const std::size_t each = static_cast<std::size_t>(mib) * (1u << 20) / static_cast<std::size_t>(zips);
        for (long i = 0; i < zips; ++i) write_zip(root / "home" / ("archive" + std::to_string(i) + ".zip"), block, each);
        lib = make();
        const double t0 = clock_util::monotonic();
        lib->scan_drop_zone();
        first_scan_s = clock_util::monotonic() - t0;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::unique_ptr<zandrel_theme::ThemeLibrary> make() const {
        return std::make_unique<zandrel_theme::ThemeLibrary>(root / "themes", std::vector<fs::path>{root / "home"});
    }
};

Folder& folder() {
    static Folder f;
    return f;
}

void BM_StartupPath(benchmark::State& state) {
    Folder& f = folder();
    for (auto _ : state) {
        auto lib = f.make();
        benchmark::DoNotOptimize(lib->scan_primary_zone());
    }
}
BENCHMARK(BM_StartupPath)->Unit(benchmark::kMillisecond);

void BM_NextStartFullScan(benchmark::State& state) {
    Folder& f = folder();
    for (auto _ : state) {
        auto lib = f.make();
        benchmark::DoNotOptimize(lib->scan_drop_zone());
    }
    state.counters["first_scan_s"] = f.first_scan_s;
}
BENCHMARK(BM_NextStartFullScan)->Unit(benchmark::kMillisecond);

void BM_ScanAfterFirst(benchmark::State& state) {
    Folder& f = folder();
    for (auto _ : state) benchmark::DoNotOptimize(f.lib->scan_drop_zone());
}
BENCHMARK(BM_ScanAfterFirst)->Unit(benchmark::kMillisecond);

void BM_Refuse100000Members(benchmark::State& state) {
    const fs::path root = fs_util::make_temp_dir("zandrel-theme-bench-");
    write_zip(root / "many.zip", "", 0, 100000);
    zandrel_theme::ThemeLibrary lib(root / "themes");
    for (auto _ : state) benchmark::DoNotOptimize(lib._extract_zip(root / "many.zip"));
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_Refuse100000Members)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
