// The "Zandrel" logger tree of zandrel-core: zandrel.log (everything but the wake-word
// records), wake.log (the "Zandrel.Wake" records) and, outside the window, a console
// handler on standard error. Records never leave the tree.
#pragma once

#include "platform/logging.h"

#include <cstdio>
#include <filesystem>
#include <memory>

namespace zandrel_app {

inline constexpr const char* MAIN_FORMAT = "%(asctime)s | %(levelname)s | %(message)s";
inline constexpr const char* SHORT_FORMAT = "%(asctime)s | %(message)s";

struct LogTree {
    logging::Logger* logger = nullptr;       // "Zandrel"
    logging::Logger* wake_logger = nullptr;  // "Zandrel.Wake"
    std::shared_ptr<logging::Handler> _fh, _wfh, _ch;
};

// Creates the log folder, opens zandrel.log and wake.log for appending and attaches them.
// Throws when the folder or a file cannot be made.
LogTree setup_log_tree(const std::filesystem::path& log_path);
// The console handler (DEBUG with --debug, else INFO); then the tree stops handing records up.
// On standard error (the default) it writes through a descriptor of its own, which the audio
// library's quieting of descriptor 2 does not reach.
void attach_console_handler(LogTree& tree, bool debug, std::FILE* stream = stderr);

}  // namespace zandrel_app
