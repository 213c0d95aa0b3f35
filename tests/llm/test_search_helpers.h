// Shared bits of the search suites: capture of the "Zandrel.Search" log and a reader of the
// audit file's lines.
#pragma once

#include "support/log_capture.h"

#include "platform/json_text.h"
#include "platform/logging.h"
#include "support/test_support.h"

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace searchtest {

class SearchLogCapture : public testsupport::LogCapture {
public:
    SearchLogCapture() : testsupport::LogCapture("Zandrel.Search") {}
    std::vector<std::string> lines() const { return level_lines(); }
    bool contains(const std::string& needle) const {
        for (const auto& l : lines())
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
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
