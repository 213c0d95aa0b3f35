#include "assistant/app_logging.h"

#include <fcntl.h>
#include <unistd.h>

namespace zandrel_app {

namespace {

// The console's own descriptor onto standard error, taken once: the audio library's calls
// point descriptor 2 at /dev/null while they run, to keep the library's chatter off the
// console, and one that never returns (a device hanging in its open) would otherwise swallow
// every line of every other thread until the end.
std::FILE* console_stderr() {
    static std::FILE* const stream = [] {
        const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return stderr;
        std::FILE* f = ::fdopen(fd, "w");
        if (!f) {
            ::close(fd);
            return stderr;
        }
        return f;
    }();
    return stream;
}

}  // namespace

LogTree setup_log_tree(const std::filesystem::path& log_path) {
    std::filesystem::create_directories(log_path.parent_path());
    LogTree t;
    t.logger = &logging::get_logger("Zandrel");
    t.logger->clear_handlers();
    t.logger->set_level(logging::DEBUG);
    t._fh = std::make_shared<logging::FileHandler>(log_path, "a");
    t._fh->set_level(logging::DEBUG);
    t._fh->set_formatter(logging::Formatter(MAIN_FORMAT));
    t._fh->add_filter([](const logging::Record& r) { return r.name.rfind("Zandrel.Wake", 0) != 0; });
    t.logger->add_handler(t._fh);

    t.wake_logger = &logging::get_logger("Zandrel.Wake");
    t.wake_logger->clear_handlers();
    t.wake_logger->set_level(logging::DEBUG);
    t._wfh = std::make_shared<logging::FileHandler>(log_path.parent_path() / "wake.log", "a");
    t._wfh->set_level(logging::DEBUG);
    t._wfh->set_formatter(logging::Formatter(MAIN_FORMAT));
    t.wake_logger->add_handler(t._wfh);
    return t;
}

void attach_console_handler(LogTree& t, bool debug, std::FILE* stream) {
    t._ch = std::make_shared<logging::StreamHandler>(stream == stderr ? console_stderr() : stream);
    t._ch->set_level(debug ? logging::DEBUG : logging::INFO);
    t._ch->set_formatter(logging::Formatter(SHORT_FORMAT));
    t.logger->add_handler(t._ch);
    t.logger->set_propagate(false);
}

}  // namespace zandrel_app
