// Collects the records of one logger (and its children) for the lifetime of the object,
// with the logger lowered to DEBUG meanwhile. Thread-safe.
#pragma once

#include "platform/logging.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class LogCapture {
public:
    explicit LogCapture(const std::string& logger_name) : logger_(logging::get_logger(logger_name)) {
        old_level_ = logger_.level();
        logger_.set_level(logging::DEBUG);
        handler_ = std::make_shared<logging::CallbackHandler>([this](const logging::Record& r, const std::string&) {
            std::lock_guard lock(mu_);
            records_.push_back(r);
        });
        logger_.add_handler(handler_);
    }
    ~LogCapture() {
        logger_.remove_handler(handler_);
        logger_.set_level(old_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<logging::Record> records() const {
        std::lock_guard lock(mu_);
        return records_;
    }
    // Messages at exactly `level`, or all of them with NOTSET.
    std::vector<std::string> messages(int level = logging::NOTSET) const {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (level == logging::NOTSET || r.level == level) out.push_back(r.message);
        return out;
    }
    // "LEVEL message" per record.
    std::vector<std::string> level_lines() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(std::string(logging::level_name(r.level)) + " " + r.message);
        return out;
    }
    bool any_message_contains(const std::string& needle, int level = logging::NOTSET) const {
        for (const auto& m : messages(level))
            if (m.find(needle) != std::string::npos) return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(mu_);
        records_.clear();
    }

private:
    logging::Logger& logger_;
    int old_level_ = 0;
    std::shared_ptr<logging::CallbackHandler> handler_;
    mutable std::mutex mu_;
    std::vector<logging::Record> records_;
};

}  // namespace testsupport
