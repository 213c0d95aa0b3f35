// Collects the records of one logger for the length of a test.
#pragma once

#include "platform/logging.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace llm_test {

class LogCapture {
public:
    explicit LogCapture(const std::string& name) : logger_(logging::get_logger(name)) {
        old_level_ = logger_.level();
        logger_.set_level(logging::DEBUG);
        handler_ = std::make_shared<logging::CallbackHandler>([this](const logging::Record& r, const std::string&) {
            std::lock_guard lk(mu_);
            records_.push_back(r);
        });
        logger_.add_handler(handler_);
    }
    ~LogCapture() {
        logger_.remove_handler(handler_);
        logger_.set_level(old_level_);
    }
    std::vector<logging::Record> records() const {
        std::lock_guard lk(mu_);
        return records_;
    }
    // Messages at exactly this level.
    std::vector<std::string> at(int level) const {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r.level == level) out.push_back(r.message);
        return out;
    }
    bool contains(int level, const std::string& needle) const {
        for (const auto& m : at(level))
            if (m.find(needle) != std::string::npos) return true;
        return false;
    }

private:
    logging::Logger& logger_;
    int old_level_ = 0;
    std::shared_ptr<logging::CallbackHandler> handler_;
    mutable std::mutex mu_;
    std::vector<logging::Record> records_;
};

}  // namespace llm_test
