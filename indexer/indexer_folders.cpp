/*
 * Works out where a run reads and writes, and sets up its log. _resolve_dirs passes the program's
 * folder to _resolve_dirs_for, which fills one IndexerDirs from three roots: the install folder,
 * the shared data folder and the Documents folder. Resolving builds paths and tests a few for
 * existence, while _setup_logging creates the logs folder, so another data folder has to be
 * applied with override_data_dir before logging starts.
 */
#include "indexer/indexer_folders.h"

#include "branding/zandrel_branding.h"
#include "platform/os_layer.h"
#include "platform/shared_data.h"

#include <memory>
#include <stdexcept>
#include <system_error>

namespace tallowmere {

namespace {

constexpr const char* LOG_FORMAT = "%(asctime)s [%(levelname)s] %(message)s";

fs::path shared_data_root() {
    // A set PROGRAMDATA wins over the platform default; the company and app folders are appended
    // to either.
    fs::path base = os_layer::getenv("PROGRAMDATA").value_or(os_layer::default_program_data().string());
    return base / zandrel_branding::company_dir() / zandrel_branding::app_dir();
}

}  // namespace

// app_dir and the entries under Documents keep their values, so another data folder does not move
// the biography or the vector store.
void IndexerDirs::override_data_dir(const fs::path& dir) {
    data_dir = dir;
    llama_dir = shared_data::llama_dir(dir);
    models_dir = shared_data::models_dir(dir);
    logs_dir = shared_data::logs_dir(dir);
}

const fs::path& IndexerDirs::at(std::string_view key) const {
    // The table points at this object's own members, so it is built on each call, and the returned
    // reference is valid only as long as the object.
    const std::pair<std::string_view, const fs::path*> table[] = {
        {"app_dir", &app_dir},
        {"data_dir", &data_dir},
        {"llama_dir", &llama_dir},
        {"models_dir", &models_dir},
        {"logs_dir", &logs_dir},
        {"conversations_dir", &conversations_dir},
        {"archive_dir", &archive_dir},
        {"memory_dir", &memory_dir},
        {"bio_file", &bio_file},
        {"state_file", &state_file},
        {"vector_db_dir", &vector_db_dir},
        {"embedding_model", &embedding_model},
        {"embedding_tokenizer", &embedding_tokenizer},
    };
    for (const auto& [name, path] : table)
        if (name == key) return *path;
    throw std::out_of_range("no folder named " + std::string(key));
}

fs::path _resolve_documents_dir() {
    std::error_code ec;
    // The error_code overload makes an unreadable path count as no folder instead of throwing. The
    // fallback below is returned without a check that it exists.
    if (auto known = os_layer::known_documents_folder())
        if (!known->empty() && fs::is_directory(*known, ec)) return *known;
    fs::path home = os_layer::getenv("USERPROFILE").value_or(os_layer::home_dir().string());
    return home / "Documents";
}

fs::path _install_dir(const fs::path& exe_dir) {
    std::error_code ec;
    fs::path parent = exe_dir.parent_path();
    // A config.yaml beside the program wins even when the parent has one too; with none in either
    // place exe_dir stands.
    if (!fs::exists(exe_dir / "config.yaml", ec) && fs::exists(parent / "config.yaml", ec)) return parent;
    return exe_dir;
}

IndexerDirs _resolve_dirs() { return _resolve_dirs_for(zandrel_branding::program_dir()); }

IndexerDirs _resolve_dirs_for(const fs::path& exe_dir) {
    IndexerDirs d;
    d.app_dir = _install_dir(exe_dir);
    d.override_data_dir(shared_data_root());
    fs::path docs = _resolve_documents_dir() / zandrel_branding::docs_dir();
    d.conversations_dir = docs / "conversations";
    d.archive_dir = d.conversations_dir / "archive";
    d.memory_dir = docs / "memory";
    d.bio_file = d.memory_dir / "user_biography.md";
    d.state_file = d.memory_dir / "processed_files.json";
    d.vector_db_dir = docs / "vector_db";
    d.embedding_model = d.app_dir / "bin" / "embedding" / "model.onnx";
    d.embedding_tokenizer = d.app_dir / "bin" / "embedding" / "tokenizer.json";
    return d;
}

logging::Logger& _setup_logging(const fs::path& logs_dir) {
    // Must come before the FileHandler, which opens its file in this folder.
    fs::create_directories(logs_dir);
    fs::path log_file = logs_dir / "memory_indexer.log";
    logging::Logger& root = logging::get_logger();
    root.set_level(logging::INFO);
    // Close-on-exec: the inference server started later must not hold the log open.
    auto file = std::make_shared<logging::FileHandler>(log_file, "ae");
    auto console = std::make_shared<logging::StreamHandler>(stderr);
    for (const std::shared_ptr<logging::Handler>& h : {std::shared_ptr<logging::Handler>(file),
                                                       std::shared_ptr<logging::Handler>(console)}) {
        h->set_level(logging::INFO);
        h->set_formatter(logging::Formatter(LOG_FORMAT));
        root.add_handler(h);
    }
    indexer_log().info("===== Memory indexer starting =====");
    indexer_log().info("Log: " + log_file.string());
    return root;
}

logging::Logger& indexer_log() { return logging::get_logger("Tallowmere"); }

}  // namespace tallowmere
