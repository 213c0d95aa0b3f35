// tallowmere's folders and log: the folder mapping of one run, built from the program's own
// location, the branding table's folder tokens and the user's Documents folder (no
// configuration file is read), and the log set-up (memory_indexer.log plus standard error,
// both on the root logger, so the memory library's records land there too).
// Not thread-safe: called once at start on the main thread.
#pragma once

#include "platform/logging.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowmere {

namespace fs = std::filesystem;

// The 13 folders and files of one run.
struct IndexerDirs {
    fs::path app_dir;              // the install folder
    fs::path data_dir;             // the shared data folder
    fs::path llama_dir;            // data_dir/bin/llama
    fs::path models_dir;           // data_dir/models
    fs::path logs_dir;             // data_dir/logs
    fs::path conversations_dir;    // docs/conversations
    fs::path archive_dir;          // docs/conversations/archive
    fs::path memory_dir;           // docs/memory
    fs::path bio_file;             // docs/memory/user_biography.md
    fs::path state_file;           // docs/memory/processed_files.json
    fs::path vector_db_dir;        // docs/vector_db
    fs::path embedding_model;      // app_dir/bin/embedding/model.onnx
    fs::path embedding_tokenizer;  // app_dir/bin/embedding/tokenizer.json

    // Replaces data_dir and derives llama_dir, models_dir and logs_dir from it again.
    void override_data_dir(const fs::path& dir);
    // The entry of a key name ("app_dir", ...); throws std::out_of_range for another name.
    const fs::path& at(std::string_view key) const;
};

// The user's real Documents folder when the platform names one that exists, else the folder
// Documents in USERPROFILE (or the home folder).
fs::path _resolve_documents_dir();

// The install folder for a program in exe_dir: its parent when exe_dir holds no config.yaml
// and the parent does (the installed indexer/ subfolder), else exe_dir itself.
fs::path _install_dir(const fs::path& exe_dir);

// The mapping for this process (its executable's folder, links resolved).
IndexerDirs _resolve_dirs();
// The same for a program in exe_dir.
IndexerDirs _resolve_dirs_for(const fs::path& exe_dir);

// Creates logs_dir, attaches the file handler (logs_dir/memory_indexer.log, appended) and a
// standard-error handler to the root logger at INFO, writes the two opening lines and
// returns the root logger. Throws when the folder or the file cannot be made.
logging::Logger& _setup_logging(const fs::path& logs_dir);

// The logger of the program's own records (a child of the root logger).
logging::Logger& indexer_log();

}  // namespace tallowmere
