// Helpers shared by the memory suites: the committed test embedder, log capture, log lines.
#pragma once

#include "support/log_capture.h"

#include "platform/json_text.h"
#include "platform/logging.h"
#include "support/test_support.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace memtest {

inline std::filesystem::path data_dir() { return testsupport::source_dir() / "tests" / "data" / "memory"; }
inline std::filesystem::path test_model() { return data_dir() / "model.onnx"; }
inline std::filesystem::path test_tokenizer() { return data_dir() / "tokenizer.json"; }

// Records what the "Zandrel.Memory" logger writes while it lives.
class LogCapture : public testsupport::LogCapture {
public:
    LogCapture() : testsupport::LogCapture("Zandrel.Memory") {}
    std::vector<std::string> lines() const { return level_lines(); }
    bool contains(const std::string& needle) const {
        for (const auto& l : lines())
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
};

// One conversation log line as the conversation core writes it.
inline std::string log_line(const std::string& timestamp, const std::vector<std::pair<std::string, std::string>>& ctx) {
    Json context = Json::array({{{"role", "system"}, {"content", "You are a helpful assistant."}}});
    for (const auto& [role, content] : ctx) context.push_back({{"role", role}, {"content", content}});
    return json_text::dumps(Json{{"timestamp", timestamp}, {"context", context}}) + "\n";
}

}  // namespace memtest
