// Shared bits of the search suites: capture of the "Zandrel.Search" log and a reader of the
// audit file's lines.
#pragma once

#include "platform/json_text.h"
#include "platform/logging.h"
#include "support/test_support.h"

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace searchtest {

class SearchLogCapture {
public:
    SearchLogCapture() {
        auto& lg = logging::get_logger("Zandrel.Search");
        old_level_ = lg.level();
        lg.set_level(logging::DEBUG);
        handler_ = std::make_shared<logging::CallbackHandler>([this](const logging::Record& r, const std::string&) {
            std::lock_guard lock(mu_);
            lines_.push_back(std::string(logging::level_name(r.level)) + " " + r.message);
        });
        lg.add_handler(handler_);
    }
    ~SearchLogCapture() {
        auto& lg = logging::get_logger("Zandrel.Search");
        lg.remove_handler(handler_);
        lg.set_level(old_level_);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    bool contains(const std::string& needle) const {
        for (const auto& l : lines())
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    std::shared_ptr<logging::CallbackHandler> handler_;
    int old_level_ = 0;
};

// Raw lines of a file (without their line feeds).
inline std::vector<std::string> file_lines(const std::filesystem::path& p) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(p)) return out;
    std::istringstream in(testsupport::read_text(p));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

}  // namespace searchtest
