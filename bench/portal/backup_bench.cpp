// Backup throughput and peak memory.
//   bench_portal_backup --make-folder=DIR [MiB]   generate a user folder (logs + one large file,
//                                                 the biography and config.yaml behind links
//                                                 into DIR-dotfiles)
//   bench_portal_backup --backup=DIR              one create_and_push; prints seconds, input
//                                                 bytes, envelope bytes and peak RSS (KiB)
//   bench_portal_backup --restore-bench=DIR [memory]
//                                                 backs DIR up, serves the envelope from a loopback
//                                                 portal and restores it in a child process on a
//                                                 fresh home given the key; prints the child's
//                                                 seconds, envelope bytes and peak RSS (KiB).
//                                                 "memory": the child restores as before, the whole
//                                                 download held in memory (for comparison);
//                                                 "core=PATH": the child is that zandrel-core
//                                                 running "/backup restore" at its text prompt
// Without those flags it runs the Google Benchmark cases below (seal/open and a small archive).
#include "fakes/fake_portal.h"
#include "platform/process.h"
#include "portal/zandrel_backup.h"
#include "portal/zandrel_bip39_words.h"
#include "portal/zandrel_morvane.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <map>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Conversation-log-like JSON lines built from a word list.
std::string log_text(std::mt19937_64& rng, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 256);
    const auto& words = zandrel_bip39_words::BIP39_WORDS;
    int turn = 0;
    while (out.size() < bytes) {
        out += R"({"ts": "2026-12-21T05:)" + std::to_string(10 + turn % 50) + R"(:00", "role": ")";
        out += (turn++ % 2) ? "assistant" : "user";
        out += R"(", "speaker": "Unknown", "text": ")";
        int n = 8 + static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) {
            if (i) out += ' ';
            out += words[rng() % words.size()];
        }
        out += "\"}\n";
    }
    out.resize(bytes);
    return out;
}

int make_folder(const fs::path& dir, std::size_t mib) {
    std::mt19937_64 rng(42);
    const std::size_t total = mib << 20;
    const std::size_t large = total / 2;
    const std::size_t log_size = 32 << 10;
    const std::size_t logs = (total - large) / log_size;
    for (std::size_t i = 0; i < logs; ++i) {
        fs::path p = dir / "conversations" / ("2026-" + std::to_string(1000 + i / 500)) /
                     ("log-" + std::to_string(i) + ".jsonl");
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << log_text(rng, log_size);
    }
    // The vector store: float32 embeddings, which hardly compress.
    fs::create_directories(dir / "vector_db");
    std::ofstream big(dir / "vector_db/biography_vectors.npy", std::ios::binary);
    std::normal_distribution<float> nd(0.0f, 0.05f);
    std::vector<float> block(1 << 18);
    for (std::size_t done = 0; done < large; done += block.size() * sizeof(float)) {
        for (auto& f : block) f = nd(rng);
        big.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min(block.size() * sizeof(float), large - done)));
    }
    // The biography and config.yaml kept in a dotfiles folder beside the user folder, behind
    // links, as the README suggests; a second name for the biography links to it inside.
    const fs::path dotfiles = dir.parent_path() / (dir.filename().string() + "-dotfiles");
    fs::create_directories(dotfiles);
    fs::create_directories(dir / "memory");
    std::ofstream(dotfiles / "bio.md") << log_text(rng, 256 << 10);
    std::ofstream(dotfiles / "config.yaml") << "backup_keep: 3\n";
    fs::create_symlink(dotfiles / "bio.md", dir / "memory/user_biography.md");
    fs::create_symlink("user_biography.md", dir / "memory/biography_alias.md");
    fs::create_symlink(dotfiles / "config.yaml", dir / "config.yaml");
    return 0;
}

std::uintmax_t folder_bytes(const fs::path& dir) {
    std::uintmax_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file() && e.path().string().find("/backup/") == std::string::npos) n += e.file_size();
    }
    return n;
}

int backup_once(const fs::path& dir) {
    zandrel_backup::BackupManager m(dir);
    m.ensure_key();
    const auto t0 = std::chrono::steady_clock::now();
    zandrel_backup::BackupSummary s = m.create_and_push([](const std::string&) {});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    struct rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%.3f %ju %ju %ld\n", secs, folder_bytes(dir), static_cast<std::uintmax_t>(s.bytes), ru.ru_maxrss);
    fs::remove_all(dir / "backup");
    return 0;
}

// Peak resident memory of this process image (VmHWM, KiB): unlike ru_maxrss it starts afresh
// at exec, so a child's figure holds nothing of its parent.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The child of --restore-bench: one restore of the portal's newest backup into `home`.
int restore_once(const fs::path& home, bool in_memory) {
    zandrel_morvane::DeviceManager dm(home / "portal_state");
    zandrel_backup::BackupManager m(home, nullptr, &dm);
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t bytes = 0;
    if (in_memory) {
        std::string data = m.download_latest();
        bytes = data.size();
        m.test_restore(std::move(data), [](const std::string&) {});
    } else {
        m.restore_latest([&bytes](const zandrel_backup::DownloadedBackup& d) { bytes = d.bytes; },
                         [](const std::string&) {});
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.3f %ju %ld\n", secs, static_cast<std::uintmax_t>(bytes), peak_rss_kib());
    return 0;
}

// zandrel-core at its text prompt restoring into a home of its own under `fresh`, measured by
// /usr/bin/time (peak RSS in KiB); prints the same figures as restore_once.
int restore_with_core(const fs::path& core, const fs::path& fresh, const std::string& portal_url) {
    const fs::path user = fresh / "profile" / "Documents" / "KELVA-AI";
    fs::create_directories(user / "backup");
    fs::rename(fresh / "backup" / "backup.key", user / "backup" / "backup.key");
    std::ofstream(user / "config.yaml") << "tts_engine: none\nindex_on_shutdown: false\n"
                                        << testsupport::kClosedServerAddresses;
    process::SpawnOptions opt;
    opt.env = testsupport::isolated_core_env(fresh);
    (*opt.env)["KELVA_API_URL"] = portal_url;
    opt.cwd = fresh;
    const fs::path rss_file = fresh / "peak_rss";
    const auto t0 = std::chrono::steady_clock::now();
    const process::RunResult r = process::run({"/usr/bin/time", "-f", "%M", "-o", rss_file.string(), core.string(), "-i"},
                                              std::chrono::minutes(30), "/backup restore\nexit\n", opt);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto at = r.out.find("Backup: downloaded ");
    const auto open = r.out.find(" (", at);
    if (r.exit_code != 0 || at == std::string::npos || r.out.find("Backup: restored to ") == std::string::npos) {
        std::fprintf(stderr, "restore failed (%d): %s\n%s\n", r.exit_code, r.out.c_str(), r.err.c_str());
        return 1;
    }
    long rss = -1;
    std::ifstream(rss_file) >> rss;
    std::printf("%.3f %s %ld\n", secs, r.out.substr(open + 2, r.out.find(' ', open + 2) - open - 2).c_str(), rss);
    return 0;
}

int restore_bench(const fs::path& dir, bool in_memory, const std::string& core) {
    zandrel_backup::BackupManager maker(dir);
    maker.ensure_key();
    const zandrel_backup::BackupSummary s = maker.create_and_push([](const std::string&) {});
    fakes::FakePortal portal;
    portal.put_backup_file(s.sum, (maker.roots / (s.sum + ".kelvabak")).string(), 1'700'000'000);
    const fs::path fresh = dir.parent_path() / (dir.filename().string() + "-fresh");
    fs::create_directories(fresh / "backup");
    fs::copy_file(maker.key_file, fresh / "backup" / "backup.key");
    process::SpawnOptions opt;
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        const auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["KELVA_API_URL"] = portal.base_url();
    opt.env = std::move(env);
    int rc = 0;
    if (!core.empty()) {
        rc = restore_with_core(core, fresh, portal.base_url());
    } else {
        std::vector<std::string> args = {fs::canonical("/proc/self/exe").string(), "--restore=" + fresh.string()};
        if (in_memory) args.push_back("memory");
        const process::RunResult r = process::run(args, std::nullopt, {}, opt);
        std::fputs(r.out.c_str(), stdout);
        if (r.exit_code != 0) std::fprintf(stderr, "restore failed (%d): %s\n", r.exit_code, r.err.c_str());
        rc = r.exit_code;
    }
    fs::remove_all(fresh);
    fs::remove_all(dir / "backup");
    return rc;
}

void BM_SealOpen16MiB(benchmark::State& state) {
    const std::string key(32, 'k');
    std::string plain(16 << 20, 'p');
    for (auto _ : state) {
        std::string env = zandrel_backup::encrypt_bytes(key, plain);
        benchmark::DoNotOptimize(zandrel_backup::decrypt_bytes(key, env));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain.size()));
}
BENCHMARK(BM_SealOpen16MiB)->Unit(benchmark::kMillisecond);

void BM_ArchiveLogs8MiB(benchmark::State& state) {
    fs::path dir = fs::temp_directory_path() / ("zandrel-bench-archive-" + std::to_string(::getpid()));
    std::mt19937_64 rng(7);
    for (int i = 0; i < 256; ++i) {
        fs::create_directories(dir / "conversations");
        std::ofstream(dir / "conversations" / ("l" + std::to_string(i) + ".jsonl")) << log_text(rng, 32 << 10);
    }
    for (auto _ : state) benchmark::DoNotOptimize(zandrel_backup::build_archive(dir));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (256 << 15));
    fs::remove_all(dir);
}
BENCHMARK(BM_ArchiveLogs8MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--make-folder=", 14) == 0) {
            std::size_t mib = (i + 1 < argc) ? std::stoul(argv[i + 1]) : 1024;
            return make_folder(argv[i] + 14, mib);
        }
        if (std::strncmp(argv[i], "--backup=", 9) == 0) return backup_once(argv[i] + 9);
        const bool in_memory = i + 1 < argc && std::strcmp(argv[i + 1], "memory") == 0;
        const std::string core = i + 1 < argc && std::strncmp(argv[i + 1], "core=", 5) == 0 ? argv[i + 1] + 5 : "";
        if (std::strncmp(argv[i], "--restore-bench=", 16) == 0) return restore_bench(argv[i] + 16, in_memory, core);
        if (std::strncmp(argv[i], "--restore=", 10) == 0) return restore_once(argv[i] + 10, in_memory);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
