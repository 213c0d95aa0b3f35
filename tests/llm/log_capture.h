// Collects the records of one logger for the length of a test.
#pragma once

#include "support/log_capture.h"

namespace llm_test {

class LogCapture : public testsupport::LogCapture {
public:
    using testsupport::LogCapture::LogCapture;
    // Messages at exactly this level.
    std::vector<std::string> at(int level) const { return messages(level); }
    bool contains(int level, const std::string& needle) const { return any_message_contains(needle, level); }
};

}  // namespace llm_test
