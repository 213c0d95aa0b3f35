// The vector store of the biography: one embedding per chunk, a piece of at most
// MAX_CHUNK_CHARS code points of a dated biography section (a long date has several).
//
// Files in the store folder:
//   registry.json         {"version": 1, "generation": G, "vectors": "vectors-G.npy",
//                          "metadata": "metadata-G.json", "chunks": {"<date>": "<md5>", ...},
//                          "updated": "<UTC ISO time>"}
//   vectors-G.npy         float32 matrix, one row per chunk
//   metadata-G.json       [{"date", "md5", "content"}, ...] in row order, a date's pieces in
//                         their order in the biography
// "md5" is the digest of the date's whole text, shared by its pieces. Stores written when a
// date was one chunk of any length read the same way.
// The registry is written last and names the matrix and metadata it belongs to, so a store
// whose save was cut off anywhere still loads whole as its previous generation. Every file
// goes through a temporary sibling; files of older generations are removed after the switch.
//   store.lock            held (flock) by a writer from its load to its save: a save removes
//                         the files of the generations before it, so two writers at once
//                         could leave the registry naming a removed file
// Not thread-safe: callers serialise access to one object.
#pragma once

#include "platform/fs_util.h"
#include "platform/npy.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace zandrel_memory {

// Longest chunk a retrieval delivers whole.
inline constexpr std::size_t MAX_CHUNK_CHARS = 900;

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct StoredChunk {
    std::string date;     // "YYYY-MM-DD"
    std::string md5;      // of the date's whole text
    std::string content;
};

class VectorStore {
public:
    static constexpr const char* REGISTRY_FILE = "registry.json";
    static constexpr const char* LOCK_FILE = "store.lock";

    explicit VectorStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // Reads the store; a folder without a registry is an empty store. Throws StoreError when
    // the registry or the files it names are damaged or do not match each other. Needs no
    // lock: a save that replaces the generation being read makes it read the new one.
    void load();
    // Writes a new generation (creating the folder). The caller holds lock_for_writing().
    void save();
    // The store folder's writer lock (creating the folder), waited for as long as another
    // process or object holds it; to be held across a read-modify-write and its save. Null
    // when `stop` is requested before the lock is free.
    std::unique_ptr<fs_util::FileLock> lock_for_writing(std::stop_token stop = {}) const;

    // Bytes of the registry file, no value when there is none.
    std::optional<std::string> read_registry_bytes() const;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path registry_path() const { return dir_ / REGISTRY_FILE; }

    npy::Matrix vectors;
    std::vector<StoredChunk> chunks;   // row i of vectors belongs to chunks[i]

private:
    void load_registry(const std::optional<std::string>& bytes);

    std::filesystem::path dir_;
    long generation_ = 0;
};

}  // namespace zandrel_memory
