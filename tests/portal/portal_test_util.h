// Helpers shared by the portal suite: log capture on the module loggers and hex decoding.
#pragma once

#include "platform/logging.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace portal_test {

// Records every message of a logger (and its children) at DEBUG and above while alive.
class LogCapture {
public:
    explicit LogCapture(const std::string& logger_name) : logger_(logging::get_logger(logger_name)) {
        old_level_ = logger_.level();
        logger_.set_level(logging::DEBUG);
        handler_ = std::make_shared<logging::CallbackHandler>([this](const logging::Record& r, const std::string&) {
            std::lock_guard lock(mu_);
            records_.push_back({r.level, r.message});
        });
        logger_.add_handler(handler_);
    }
    ~LogCapture() {
        logger_.remove_handler(handler_);
        logger_.set_level(old_level_);
    }
    struct Entry {
        int level;
        std::string message;
    };
    std::vector<Entry> records() const {
        std::lock_guard lock(mu_);
        return records_;
    }
    std::vector<std::string> messages(int level = logging::NOTSET) const {
        std::vector<std::string> out;
        for (const auto& e : records()) {
            if (level == logging::NOTSET || e.level == level) out.push_back(e.message);
        }
        return out;
    }
    bool contains(const std::string& text) const {
        for (const auto& e : records()) {
            if (e.message.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::size_t count(const std::string& exact) const {
        std::size_t n = 0;
        for (const auto& e : records()) n += e.message == exact ? 1 : 0;
        return n;
    }

private:
    logging::Logger& logger_;
    int old_level_ = 0;
    std::shared_ptr<logging::CallbackHandler> handler_;
    mutable std::mutex mu_;
    std::vector<Entry> records_;
};

inline std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace portal_test
