// The shared data folder as the bootstrapper lays it out and the other programs read it:
// the models folder (GGUF files directly inside), its active_small.txt marker, the
// llama-server build folder and the logs folder. Readers only: nothing here writes.
//
// Linux forms of the Windows build marks: a CUDA build of llama-server carries
// libggml-cuda.so (or the CUDA runtime libcudart.so.12) beside the program, a Vulkan build
// libggml-vulkan.so, a CPU build neither. The program itself is "llama-server".
// Thread-safe: plain functions over the file system.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shared_data {

namespace fs = std::filesystem;

inline constexpr const char* ACTIVE_SMALL_MARKER = "active_small.txt";
// The file names that count as the large (8B) model, letter case included; every other GGUF
// is a small model. The preferred one is taken first when several are installed, and the
// large model is only run with at least LARGE_RAM_GIB_MIN of physical memory.
inline const std::array<std::string, 3> LARGE_MODEL_NAMES = {
    "kelva_v4_llama8b.q4km.gguf", "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf", "Meta-Llama-3-8B-Instruct-Q4_K_M.gguf"};
inline constexpr const char* PREFERRED_LARGE = "kelva_v4_llama8b.q4km.gguf";
inline constexpr double LARGE_RAM_GIB_MIN = 32.0;
inline constexpr const char* LLAMA_SERVER_PROGRAM = "llama-server";
// Set to "1" in the environment of the memory indexer that the assistant starts at its
// shutdown: the servers running then are about to be stopped, so the indexer starts its own.
inline constexpr const char* INDEXER_NO_REUSE_ENV = "KELVA_INDEXER_NO_REUSE";

fs::path models_dir(const fs::path& data_dir);  // <data>/models
fs::path llama_dir(const fs::path& data_dir);   // <data>/bin/llama
fs::path logs_dir(const fs::path& data_dir);    // <data>/logs
fs::path llama_server_program(const fs::path& llama_dir);

// The entries directly in models_dir whose name ends ".gguf" in any letter case and that are
// not folders, sorted by their lower-cased file name. A missing folder gives none.
std::vector<fs::path> list_gguf_models(const fs::path& models_dir);

inline constexpr std::string_view GGUF_MAGIC = "GGUF";
// True when the file's first four bytes are GGUF_MAGIC (false when it cannot be read).
bool has_gguf_magic(const fs::path& path);

// The small-model stem pinned in active_small.txt: the file's text with surrounding white
// space removed and one trailing ".gguf" (any case) dropped. No value when the file is
// missing or unreadable, the text is empty, or it is not a plain file name (a path
// separator, "." or ".."), so a marker can never point outside the models folder.
std::optional<std::string> read_active_small(const fs::path& models_dir);

enum class LlamaBackend { Cuda, Vulkan, Cpu };
// What the build in llama_dir was made for, from the libraries beside the program.
LlamaBackend llama_build_backend(const fs::path& llama_dir);

// The last path component of a model name as a server reports it ("C:\m\x.gguf",
// "/m/x.gguf" and "x.gguf" all give "x.gguf").
std::string model_file_name(std::string_view reported);

}  // namespace shared_data
