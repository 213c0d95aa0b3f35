/*
 * Loads and saves the vectors and their chunks as numbered generations of files, with a registry
 * naming the current pair. A writer takes the lock, loads, changes vectors and chunks together,
 * saves, and then lets the lock go; a reader just loads. save switches generations by replacing
 * the registry and afterwards deletes the older files, and load copes with that by retrying when
 * the registry changes under it. The generation number carried from load to save decides the next
 * file names.
 */
#include "memory/vector_store.h"

#include "platform/clock.h"
#include "platform/fs_util.h"
#include "platform/json_text.h"
#include "platform/logging.h"
#include "platform/text.h"

#include <algorithm>
#include <utility>

namespace zandrel_memory {

namespace fs = std::filesystem;

namespace {

logging::Logger& log() { return logging::get_logger("Zandrel.Memory"); }

// A file name the registry may point at: a plain name inside the store folder.
std::string member_name(const Json& reg, const char* key) {
    if (!reg.contains(key) || !reg[key].is_string()) throw StoreError(std::string("vector registry lacks ") + key);
    std::string name = reg[key];
    // A path separator or a dot name would make the joined path leave the store folder.
    if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." ||
        name == "..")
        throw StoreError("vector registry names an invalid file");
    return name;
}

// One of the store's own file names: the registry, "vectors-N.npy" or "metadata-N.json".
bool is_store_file(std::string_view base) {
    if (base == VectorStore::REGISTRY_FILE) return true;
    for (auto [p, e] : {std::pair<std::string_view, std::string_view>{"vectors-", ".npy"}, {"metadata-", ".json"}}) {
        // At least one character must remain between prefix and suffix; this also keeps the
        // subtraction below from wrapping. "vectors-12.npy" leaves "12", while "vectors-.npy" is
        // rejected.
        if (base.size() <= p.size() + e.size() || !base.starts_with(p) || !base.ends_with(e)) continue;
        const std::string_view gen = base.substr(p.size(), base.size() - p.size() - e.size());
        if (std::all_of(gen.begin(), gen.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
    }
    return false;
}

// Temporary siblings of the store's files, as a writer killed before its rename leaves them.
void sweep_temporaries(const fs::path& dir) { fs_util::remove_stale_temp_files(dir, is_store_file); }

}  // namespace

std::unique_ptr<fs_util::FileLock> VectorStore::lock_for_writing(std::stop_token stop) const {
    fs::create_directories(dir_);
    const fs::path file = dir_ / LOCK_FILE;
    // Trying first means the waiting message is logged only when another writer really holds the
    // lock.
    if (auto held = fs_util::FileLock::try_lock(file)) return held;
    log().info("Waiting for another writer of the vector store in " + dir_.string() + " to finish.");
    if (!stop.stop_possible()) return std::make_unique<fs_util::FileLock>(file);
    return fs_util::FileLock::lock_unless(file, [&stop] { return stop.stop_requested(); });
}

std::optional<std::string> VectorStore::read_registry_bytes() const { return fs_util::try_read_file(registry_path()); }

void VectorStore::load() {
    // Readers take no lock: a save under way may switch generations and remove the files of the
    // registry just read, so a failed load is tried again while the registry keeps changing.
    constexpr int ATTEMPTS = 20;
    for (int attempt = 1;; ++attempt) {
        const auto bytes = read_registry_bytes();
        try {
            load_registry(bytes);
            return;
        } catch (const StoreError&) {
            // An unchanged registry means no save interfered, so the damage is real and the error
            // goes to the caller. A changed one means the files may just have been replaced, and
            // the next round reads the new generation.
            if (attempt == ATTEMPTS || read_registry_bytes() == bytes) throw;
        }
    }
}

// Empties the object first and fills vectors and chunks only after every check has passed, so a
// failure leaves no rows without their chunks.
void VectorStore::load_registry(const std::optional<std::string>& bytes) {
    vectors = npy::Matrix();
    chunks.clear();
    generation_ = 0;
    if (!bytes) return;
    auto reg = json_text::try_parse(*bytes);
    if (!reg || !reg->is_object()) throw StoreError("vector registry is not JSON");
    generation_ = reg->value("generation", 0L);
    std::string vec_name = member_name(*reg, "vectors");
    std::string meta_name = member_name(*reg, "metadata");

    npy::Matrix m;
    try {
        m = npy::load(dir_ / vec_name);
    } catch (const npy::NpyError& e) {
        // Converted to StoreError because load retries on that type alone; a matrix removed by a
        // concurrent save surfaces here.
        throw StoreError(std::string("vector matrix: ") + e.what());
    }
    auto meta_text = fs_util::try_read_file(dir_ / meta_name);
    if (!meta_text) throw StoreError("vector metadata missing");
    auto meta = json_text::try_parse(*meta_text);
    if (!meta || !meta->is_array()) throw StoreError("vector metadata is not a JSON list");
    std::vector<StoredChunk> list;
    for (const auto& e : *meta) {
        // The null default lets one test cover both a missing key and a value that is not text.
        if (!e.is_object() || !e.value("date", Json()).is_string() || !e.value("content", Json()).is_string())
            throw StoreError("vector metadata entry is malformed");
        list.push_back({e["date"], e.value("md5", ""), e["content"]});
    }
    if (list.size() != m.rows) throw StoreError("vector matrix and metadata disagree");
    vectors = std::move(m);
    chunks = std::move(list);
}

void VectorStore::save() {
    // Checked before anything is written, so a mismatch leaves the stored generation untouched.
    if (vectors.rows != chunks.size()) throw StoreError("vector matrix and metadata disagree");
    fs::create_directories(dir_);
    // Relies on the caller's writer lock: without it, this could delete a temporary file that
    // another writer is about to rename.
    sweep_temporaries(dir_);
    // With generation_ 4 and a leftover vectors-5.npy, the loop below settles on 6.
    long gen = generation_ + 1;
    // Never reuse the name of a file left behind by an interrupted save.
    while (fs::exists(dir_ / ("vectors-" + std::to_string(gen) + ".npy")) ||
           fs::exists(dir_ / ("metadata-" + std::to_string(gen) + ".json")))
        ++gen;
    std::string vec_name = "vectors-" + std::to_string(gen) + ".npy";
    std::string meta_name = "metadata-" + std::to_string(gen) + ".json";

    Json meta = Json::array();
    Json reg_chunks = Json::object();
    for (const auto& c : chunks) {
        meta.push_back({{"date", c.date}, {"md5", c.md5}, {"content", c.content}});
        // A date's pieces share one digest, so repeated assignments write the same value: three
        // pieces make three metadata entries but one key here.
        reg_chunks[c.date] = c.md5;
    }
    npy::save(dir_ / vec_name, vectors);
    fs_util::atomic_write(dir_ / meta_name, json_text::dumps_pretty(meta) + "\n");
    Json reg = {{"version", 1},          {"generation", gen},      {"vectors", vec_name},
                {"metadata", meta_name}, {"chunks", reg_chunks}, {"updated", clock_util::utc_iso_z()}};
    // This write is the switch. Both files it names must already be in place, and the former pair
    // must still exist until it succeeds.
    fs_util::atomic_write(registry_path(), json_text::dumps_pretty(reg) + "\n");
    // Advanced only after the switch; if a write above throws, the object still counts from the
    // generation it loaded.
    generation_ = gen;

    // Errors in the clean-up do not fail the save, since the new generation already counts. The
    // scan goes by name pattern rather than by number, so the next save picks up what was left.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
        std::string name = entry.path().filename().string();
        // No digits are required here, so a file such as "vectors-old.npy" put in this folder is
        // removed as well.
        bool ours = (name.rfind("vectors-", 0) == 0 && entry.path().extension() == ".npy") ||
                    (name.rfind("metadata-", 0) == 0 && entry.path().extension() == ".json");
        if (ours && name != vec_name && name != meta_name) fs::remove(entry.path(), ec);
    }
}

}  // namespace zandrel_memory
