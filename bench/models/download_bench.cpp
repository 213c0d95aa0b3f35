// Model download figures. Without a mode argument: a Google Benchmark of a verified 64 MiB
// download from the loopback file server. The modes drive bench/models/run.sh:
//   --serve=BYTES      serve a generated file of BYTES at /model.gguf; prints "PORT SHA256"
//                      and serves until standard input closes
//   --fetch=URL DEST SHA BYTES
//                      download and verify into DEST; prints "SECONDS PEAK_RSS_KIB"
#include "fakes/file_server.h"
#include "models/zandrel_model_download.h"
#include "platform/crypto.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

std::string pattern_sha256(std::uint64_t size) {
    crypto::Hasher h;
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(fakes::FileServer::pattern_byte(i));
    for (std::uint64_t done = 0; done < size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        h.update(block.data(), n);  // the pattern repeats every MiB
        done += n;
    }
    return h.hex_digest();
}

int serve(std::uint64_t size) {
    fakes::FileServer server;
    server.add_generated("/model.gguf", size);
    std::cout << server.port() << " " << pattern_sha256(size) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

int fetch(const std::string& url, const std::string& dest, const std::string& sha, long long size) {
    auto t0 = std::chrono::steady_clock::now();
    zandrel_model_download::download_model_file(url, dest, sha, size, [](const std::string&) {});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%.3f %ld\n", secs, ru.ru_maxrss);
    return 0;
}

void BM_DownloadVerify64MiB(benchmark::State& state) {
    const std::uint64_t size = 64ull << 20;
    fakes::FileServer server;
    server.add_generated("/model.gguf", size);
    const std::string sha = pattern_sha256(size);
    auto dir = std::filesystem::temp_directory_path() / ("zandrel-bench-" + crypto::token_hex(6));
    std::filesystem::create_directories(dir);
    for (auto _ : state) {
        zandrel_model_download::download_model_file(server.url("/model.gguf"), dir / "model.gguf", sha,
                                                    static_cast<long long>(size), [](const std::string&) {});
        std::filesystem::remove(dir / "model.gguf");
    }
    std::filesystem::remove_all(dir);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_DownloadVerify64MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strncmp(argv[1], "--serve=", 8) == 0) return serve(std::stoull(argv[1] + 8));
    if (argc >= 5 && std::strncmp(argv[1], "--fetch=", 8) == 0)
        return fetch(argv[1] + 8, argv[2], argv[3], std::stoll(argv[4]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
