// The small logger tree: named loggers ("Zandrel", "Zandrel.LLM", ...) that pass records to
// their own handlers and then to their ancestors' handlers, with levels, filters and the
// classic record formats ("%(asctime)s | %(levelname)s | %(message)s").
//
// asctime is local time "YYYY-MM-DD HH:MM:SS,mmm". Loggers live for the whole process and
// are thread-safe; a handler's emit runs under that handler's own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

const char* level_name(int level);

struct Record {
    std::string name;       // logger name
    int level = INFO;
    std::string message;
    std::chrono::system_clock::time_point created;
    std::string exc_text;   // optional trace text appended on its own line
};

// Formats "%(asctime)s", "%(levelname)s", "%(message)s", "%(name)s" fields.
class Formatter {
public:
    explicit Formatter(std::string fmt = "%(message)s") : fmt_(std::move(fmt)) {}
    std::string format(const Record& r) const;
    static std::string asctime(std::chrono::system_clock::time_point t);

private:
    std::string fmt_;
};

using Filter = std::function<bool(const Record&)>;

class Handler {
public:
    virtual ~Handler() = default;
    // Read by every logging thread without the lock.
    void set_level(int level) { level_.store(level, std::memory_order_relaxed); }
    int level() const { return level_.load(std::memory_order_relaxed); }
    void set_formatter(Formatter f);
    void add_filter(Filter f);
    // Applies level and filters, formats and emits under the handler's lock.
    void handle(const Record& r);
    virtual void flush() {}
    virtual void close() {}

protected:
    virtual void emit(const Record& r, const std::string& formatted) = 0;
    std::mutex mu_;

private:
    std::atomic<int> level_{NOTSET};
    Formatter formatter_;
    std::vector<Filter> filters_;
};

// Appends to a file (UTF-8), flushing after each record.
class FileHandler : public Handler {
public:
    explicit FileHandler(const std::filesystem::path& path, const char* mode = "a");
    ~FileHandler() override;
    void flush() override;
    void close() override;

protected:
    void emit(const Record& r, const std::string& formatted) override;

private:
    std::FILE* f_ = nullptr;
};

// Writes to a stdio stream (stderr by default), flushing after each record.
class StreamHandler : public Handler {
public:
    explicit StreamHandler(std::FILE* stream = stderr) : stream_(stream) {}
    void flush() override;

protected:
    void emit(const Record& r, const std::string& formatted) override;

private:
    std::FILE* stream_;
};

// Passes the formatted text to a callback (the window's log pane, tests).
class CallbackHandler : public Handler {
public:
    explicit CallbackHandler(std::function<void(const Record&, const std::string&)> fn) : fn_(std::move(fn)) {}

protected:
    void emit(const Record& r, const std::string& formatted) override;

private:
    std::function<void(const Record&, const std::string&)> fn_;
};

class Logger {
public:
    const std::string& name() const { return name_; }
    void set_level(int level);
    int level() const;
    int effective_level() const;
    void set_propagate(bool p);
    void add_handler(std::shared_ptr<Handler> h);
    void remove_handler(const std::shared_ptr<Handler>& h);
    void clear_handlers();
    std::vector<std::shared_ptr<Handler>> handlers() const;
    bool is_enabled_for(int level) const;

    void log(int level, std::string_view msg, std::string_view exc_text = {});
    void debug(std::string_view msg) { log(DEBUG, msg); }
    void info(std::string_view msg) { log(INFO, msg); }
    void warning(std::string_view msg) { log(WARNING, msg); }
    void error(std::string_view msg) { log(ERROR, msg); }
    void critical(std::string_view msg) { log(CRITICAL, msg); }

    Logger* parent() const { return parent_; }

private:
    friend Logger& get_logger(std::string_view);
    friend void reset();
    Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}
    std::string name_;
    Logger* parent_;
    mutable std::mutex mu_;
    int level_ = NOTSET;
    bool propagate_ = true;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of a dotted name, created on first use with its ancestors; "" is the root
// (level WARNING, no handlers).
Logger& get_logger(std::string_view name = "");

// Flushes and closes every handler of every logger (at exit).
void shutdown();

// Returns every logger to its state when first made: level NOTSET (the root WARNING),
// propagating, no handlers. The loggers stay, so references to them remain valid; for tests
// that must not inherit an earlier test's tree (repeated runs in one process).
void reset();

}  // namespace logging
