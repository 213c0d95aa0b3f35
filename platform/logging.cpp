/*
 * Keeps a tree of named loggers, split at the dots, and carries each record from the logger that
 * was called up through its ancestors to their handlers. Logger::log checks the effective level,
 * builds the Record and passes it on; Handler::handle then applies the handler's level and
 * filters, formats the text and calls emit. The registry, each logger and each handler have their
 * own mutex: the registry's is taken before a logger's, and a logger's is released before handlers
 * run. Loggers are not deleted, so references from get_logger stay valid, even across reset.
 */
#include "platform/logging.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>
#include <unistd.h>

namespace logging {

namespace {

struct Registry {
    std::mutex mu;
    // The transparent comparator lets get_logger look up a string_view without building a string.
    std::map<std::string, Logger*, std::less<>> loggers;
};

// Loggers live for the whole process, so the registry is never destroyed (no exit-order trouble).
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

// Used when a record finds no handler anywhere on its path, as the classic module does.
Handler& last_resort() {
    static StreamHandler* h = [] {
        auto* s = new StreamHandler(stderr);
        // Records below WARNING that find no handler are dropped rather than printed.
        s->set_level(WARNING);
        return s;
    }();
    return *h;
}

// left puts the text on the left and the blanks after it. Text longer than width is returned
// whole, and the width counts bytes.
std::string pad(std::string s, bool left, std::size_t width) {
    if (s.size() >= width) return s;
    std::string fill(width - s.size(), ' ');
    return left ? s + fill : fill + s;
}

}  // namespace

const char* level_name(int level) {
    switch (level) {
        case CRITICAL: return "CRITICAL";
        case ERROR: return "ERROR";
        case WARNING: return "WARNING";
        case INFO: return "INFO";
        case DEBUG: return "DEBUG";
        case NOTSET: return "NOTSET";
        default: {
            // The returned pointer is valid until the same thread next asks for a level without a
            // name; copy the text if it must last longer.
            thread_local std::string buf;
            buf = "Level " + std::to_string(level);
            return buf.c_str();
        }
    }
}

std::string Formatter::asctime(std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::system_clock::to_time_t(t);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    // For times before the epoch the remainder is negative; adding 1000 brings it back into 0 to
    // 999.
    if (ms < 0) ms += 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char out[80];
    std::snprintf(out, sizeof out, "%.*s,%03d", static_cast<int>(n), buf, static_cast<int>(ms));
    return out;
}

// Expands placeholders such as %(levelname)-8s in one pass over fmt_. Whatever it cannot interpret
// is copied literally instead of raising an error, so a bad format string still yields output.
std::string Formatter::format(const Record& r) const {
    std::string out;
    out.reserve(fmt_.size() + r.message.size() + 32);
    std::size_t i = 0;
    while (i < fmt_.size()) {
        char c = fmt_[i];
        if (c != '%' || i + 1 >= fmt_.size()) {
            out += c;
            ++i;
            continue;
        }
        if (fmt_[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        if (fmt_[i + 1] != '(') {
            out += c;
            ++i;
            continue;
        }
        auto close = fmt_.find(')', i + 2);
        // Without a closing parenthesis nothing more can be expanded, so the rest of the format is
        // copied as it stands.
        if (close == std::string::npos) {
            out.append(fmt_, i, std::string::npos);
            break;
        }
        std::string key = fmt_.substr(i + 2, close - i - 2);
        // Optional "-" and width, then the conversion letter.
        std::size_t j = close + 1;
        // With "%(levelname)-8s" the text INFO is followed by four blanks; without the minus sign
        // the blanks come first.
        bool left = false;
        if (j < fmt_.size() && fmt_[j] == '-') {
            left = true;
            ++j;
        }
        std::size_t width = 0;
        while (j < fmt_.size() && fmt_[j] >= '0' && fmt_[j] <= '9') width = width * 10 + static_cast<std::size_t>(fmt_[j++] - '0');
        // No known conversion letter: the text up to this point is copied and scanning resumes at
        // the offending character, which is then handled as ordinary text.
        if (j >= fmt_.size() || std::strchr("sdfr", fmt_[j]) == nullptr) {
            out.append(fmt_, i, j - i);
            i = j;
            continue;
        }
        ++j;
        std::string value;
        // Stays true unless the key matches no branch; the whole placeholder is then copied
        // unchanged.
        bool known = true;
        if (key == "asctime") value = asctime(r.created);
        else if (key == "levelname") value = level_name(r.level);
        else if (key == "levelno") value = std::to_string(r.level);
        else if (key == "message") value = r.message;
        else if (key == "name") value = r.name;
        else if (key == "msecs") {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.created.time_since_epoch()).count() % 1000;
            value = std::to_string(ms);
        } else if (key == "created") {
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(r.created.time_since_epoch()).count();
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(us) / 1e6);
            value = buf;
        } else if (key == "process") value = std::to_string(::getpid());
        else known = false;
        if (known) out += pad(std::move(value), left, width);
        else out.append(fmt_, i, j - i);
        i = j;
    }
    if (!r.exc_text.empty()) {
        // The exception text starts on its own line, without an empty line when the message
        // already ends in a newline.
        if (out.empty() || out.back() != '\n') out += '\n';
        out += r.exc_text;
    }
    return out;
}

void Handler::set_formatter(Formatter f) {
    std::lock_guard<std::mutex> lock(mu_);
    formatter_ = std::move(f);
}

void Handler::add_filter(Filter f) {
    std::lock_guard<std::mutex> lock(mu_);
    filters_.push_back(std::move(f));
}

// The level test comes first and spares dropped records the lock. The mutex is then held through
// filters, formatting and emit, so lines from several threads do not mix. It is not recursive: a
// filter or callback must not send a record to this same handler.
void Handler::handle(const Record& r) {
    if (r.level < level()) return;
    std::lock_guard<std::mutex> lock(mu_);
    try {
        // Filters run in the order they were added and the first refusal drops the record; empty
        // ones are skipped.
        for (const auto& f : filters_)
            if (f && !f(r)) return;
        emit(r, formatter_.format(r));
    } catch (const std::exception& e) {
        // A failing handler must never take the caller down.
        std::fprintf(stderr, "--- Logging error ---\n%s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "--- Logging error ---\n");
    }
}

FileHandler::FileHandler(const std::filesystem::path& path, const char* mode) {
    // A null mode means append. Since the constructor throws on failure, a finished handler starts
    // with an open file.
    f_ = std::fopen(path.c_str(), mode ? mode : "a");
    if (!f_) throw std::runtime_error("cannot open log file " + path.string() + ": " + std::strerror(errno));
}

FileHandler::~FileHandler() {
    if (f_) std::fclose(f_);
}

void FileHandler::flush() {
    std::lock_guard<std::mutex> lock(mu_);
    if (f_) std::fflush(f_);
}

void FileHandler::close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (f_) {
        std::fclose(f_);
        // Clearing the pointer turns later emits, flushes and closes into no-ops and keeps the
        // destructor from closing the file twice.
        f_ = nullptr;
    }
}

// Called from handle with mu_ already held, so it must not lock again. Flushing after each record
// hands it to the system at once, so it is not lost in the stdio buffer if the process dies.
void FileHandler::emit(const Record&, const std::string& formatted) {
    if (!f_) return;
    std::fwrite(formatted.data(), 1, formatted.size(), f_);
    std::fputc('\n', f_);
    std::fflush(f_);
}

void StreamHandler::flush() {
    std::lock_guard<std::mutex> lock(mu_);
    if (stream_) std::fflush(stream_);
}

void StreamHandler::emit(const Record&, const std::string& formatted) {
    if (!stream_) return;
    std::fwrite(formatted.data(), 1, formatted.size(), stream_);
    std::fputc('\n', stream_);
    std::fflush(stream_);
}

void CallbackHandler::emit(const Record& r, const std::string& formatted) {
    // The callback runs under the handler's mutex, so a slow one holds up other threads that log
    // through this handler.
    if (fn_) fn_(r, formatted);
}

void Logger::set_level(int level) {
    std::lock_guard<std::mutex> lock(mu_);
    level_ = level;
}

int Logger::level() const {
    std::lock_guard<std::mutex> lock(mu_);
    return level_;
}

// The nearest logger with a level of its own decides. If "a.b" is NOTSET and "a" is ERROR, "a.b"
// uses ERROR. Each logger is locked only while its level is read.
int Logger::effective_level() const {
    for (const Logger* l = this; l; l = l->parent_) {
        int lv = l->level();
        if (lv != NOTSET) return lv;
    }
    return NOTSET;
}

void Logger::set_propagate(bool p) {
    std::lock_guard<std::mutex> lock(mu_);
    propagate_ = p;
}

// Null is ignored, and so is a handler already attached here. The same handler on a logger and on
// its ancestor still gets a propagated record twice.
void Logger::add_handler(std::shared_ptr<Handler> h) {
    if (!h) return;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& x : handlers_)
        if (x == h) return;
    handlers_.push_back(std::move(h));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& h) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(handlers_, h);
}

void Logger::clear_handlers() {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_.clear();
}

// Returns a copy, so the caller can walk it without the lock while other threads change the list.
std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return handlers_;
}

bool Logger::is_enabled_for(int level) const { return level >= effective_level(); }

void Logger::log(int level, std::string_view msg, std::string_view exc_text) {
    // Tested before the Record is built, so a disabled call costs no string copies.
    if (!is_enabled_for(level)) return;
    Record r;
    r.name = name_;
    r.level = level;
    r.message = std::string(msg);
    r.created = std::chrono::system_clock::now();
    r.exc_text = std::string(exc_text);
    // Ancestors' levels are not consulted here, only their handlers' levels and filters.
    bool found = false;
    for (Logger* l = this; l; l = l->parent_) {
        bool propagate;
        std::vector<std::shared_ptr<Handler>> hs;
        {
            std::lock_guard<std::mutex> lock(l->mu_);
            // Copied so that handlers run without the logger's lock. The shared pointers keep a
            // handler alive even if another thread removes it meanwhile.
            hs = l->handlers_;
            propagate = l->propagate_;
        }
        for (const auto& h : hs) {
            // Set even if the handler then drops the record, so the last resort steps in only
            // where no handler is attached along the path.
            found = true;
            h->handle(r);
        }
        if (!propagate) break;
    }
    if (!found) last_resort().handle(r);
}

// Creates the logger on first use together with its missing ancestors: "a.b" makes the root, "a"
// and "a.b". As ancestors exist before their children, a logger's parent need not change later.
Logger& get_logger(std::string_view name) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mu);
    auto it = reg.loggers.find(name);
    if (it != reg.loggers.end()) return *it->second;
    auto root_it = reg.loggers.find(std::string_view{});
    Logger* parent;
    if (root_it == reg.loggers.end()) {
        // Registered under "" but named "root" in records, as the classic module does.
        parent = new Logger("root", nullptr);
        // Needs no logger lock, since no other thread can reach the logger before it is registered
        // and the registry lock is held.
        parent->level_ = WARNING;
        reg.loggers.emplace("", parent);
    } else {
        parent = root_it->second;
    }
    if (name.empty()) return *parent;
    std::size_t pos = 0;
    for (;;) {
        // For "a.b.c" the prefixes are "a", "a.b" and "a.b.c". At the last one dot is npos, so
        // substr takes the whole name and the loop ends.
        std::size_t dot = name.find('.', pos);
        std::string_view prefix = name.substr(0, dot);
        auto found = reg.loggers.find(prefix);
        if (found != reg.loggers.end()) {
            parent = found->second;
        } else {
            auto* l = new Logger(std::string(prefix), parent);
            reg.loggers.emplace(std::string(prefix), l);
            parent = l;
        }
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return *parent;
}

void shutdown() {
    std::vector<std::shared_ptr<Handler>> all;
    std::set<Handler*> seen;
    {
        // The registry lock covers only the collecting. Flushing and closing happen after it is
        // released, and the shared pointers keep the handlers alive until then.
        Registry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mu);
        for (const auto& [name, l] : reg.loggers)
            for (auto& h : l->handlers())
                if (seen.insert(h.get()).second) all.push_back(h);
    }
    // Goes through the handlers in reverse order of collection. Each gets its own try block, so
    // one that throws does not keep the others from being closed.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        try {
            (*it)->flush();
            (*it)->close();
        } catch (...) {
        }
    }
}

void reset() {
    // Declared before the lock and so destroyed after it: handler destructors, which may close
    // files, run with no logging lock held.
    std::vector<std::shared_ptr<Handler>> detached;  // released after the locks
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mu);
    for (auto& [name, l] : reg.loggers) {
        std::lock_guard<std::mutex> ll(l->mu_);
        // The root is registered under the empty name and goes back to WARNING, the level
        // get_logger gives it; the others inherit again.
        l->level_ = name.empty() ? WARNING : NOTSET;
        l->propagate_ = true;
        for (auto& h : l->handlers_) detached.push_back(std::move(h));
        l->handlers_.clear();
    }
}

}  // namespace logging
