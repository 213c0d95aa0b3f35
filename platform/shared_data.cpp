/*
 * Builds the paths inside the data folder and reports what lies there, reading the file system
 * anew on each call and keeping nothing between calls. The folder listing and the marker reader
 * use one suffix test, so they agree on which names end in .gguf. File system trouble shows as an
 * ordinary result: a shorter or empty list, false, no value, or the Cpu backend.
 */
#include "platform/shared_data.h"

#include "platform/fs_util.h"
#include "platform/text.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace shared_data {

fs::path models_dir(const fs::path& data_dir) { return data_dir / "models"; }
fs::path llama_dir(const fs::path& data_dir) { return data_dir / "bin" / "llama"; }
fs::path logs_dir(const fs::path& data_dir) { return data_dir / "logs"; }
fs::path llama_server_program(const fs::path& llama_dir) { return llama_dir / LLAMA_SERVER_PROGRAM; }

namespace {

bool has_gguf_suffix(std::string_view name) {
    // The size test comes first because size() - 5 would wrap round for a shorter name.
    return name.size() >= 5 && text::lower(name.substr(name.size() - 5)) == ".gguf";
}

}  // namespace

std::vector<fs::path> list_gguf_models(const fs::path& models_dir) {
    std::vector<std::pair<std::string, fs::path>> found;
    std::error_code ec;
    for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!has_gguf_suffix(name)) continue;
        std::error_code sec;
        // With its own error code, a failed look at one entry does not end the walk. Such an
        // entry, a dangling link for instance, counts as no folder and stays in the list.
        if (fs::is_directory(it->path(), sec)) continue;
        found.emplace_back(text::lower(name), it->path());
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::path> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

bool has_gguf_magic(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char head[4] = {};
    in.read(head, sizeof head);
    return in.gcount() == sizeof head && std::string_view(head, sizeof head) == GGUF_MAGIC;
}

std::optional<std::string> read_active_small(const fs::path& models_dir) {
    auto raw = fs_util::try_read_file(models_dir / ACTIVE_SMALL_MARKER);
    if (!raw) return std::nullopt;
    std::string stem = text::strip(*raw);
    // Strips again because "tiny .gguf" leaves a blank behind. Only one suffix goes: "a.gguf.gguf"
    // gives "a.gguf".
    if (has_gguf_suffix(stem)) stem = text::strip(stem.substr(0, stem.size() - 5));
    if (stem.empty() || stem == "." || stem == ".." || stem.find_first_of("/\\") != std::string::npos)
        return std::nullopt;
    return stem;
}

LlamaBackend llama_build_backend(const fs::path& llama_dir) {
    std::error_code ec;
    // CUDA is tested first, so a folder holding both libraries counts as Cuda.
    if (fs::exists(llama_dir / "libggml-cuda.so", ec) || fs::exists(llama_dir / "libcudart.so.12", ec))
        return LlamaBackend::Cuda;
    if (fs::exists(llama_dir / "libggml-vulkan.so", ec)) return LlamaBackend::Vulkan;
    return LlamaBackend::Cpu;
}

std::string model_file_name(std::string_view reported) {
    auto cut = reported.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? reported : reported.substr(cut + 1));
}

}  // namespace shared_data
