// Helpers shared by the portal suite: log capture on the module loggers and hex decoding.
#pragma once

#include "support/log_capture.h"

#include "platform/logging.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace portal_test {

// Records every message of a logger (and its children) at DEBUG and above while alive.
class LogCapture : public testsupport::LogCapture {
public:
    using testsupport::LogCapture::LogCapture;
    bool contains(const std::string& text) const { return any_message_contains(text); }
    std::size_t count(const std::string& exact) const {
        std::size_t n = 0;
        for (const auto& m : messages()) n += m == exact ? 1 : 0;
        return n;
    }
};

inline std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace portal_test
