// zandrel-core's command line: the option table, unique-prefix long options, "--opt=value"
// and "--opt value" forms, usage and help texts, and exit status 2 on a parse error.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zandrel_cli {

struct Args {
    std::string engine;
    std::string model;
    std::string model_tier;
    std::string default_model = "large";
    std::string llm_url;
    std::string llm_url_small;
    std::string whisper_url;
    std::string asr_language;
    std::string searxng_url;
    bool interactive = false;
    bool gui = false;
    bool no_gui = false;
    bool debug = false;
    bool wait = false;
    double wake_test = 0.0;
    std::string theme;
};

struct ParseResult {
    std::optional<Args> args;   // no value: the process must exit with exit_status
    int exit_status = 0;        // 0 after -h, 2 after a parse error
    std::string out;            // text for standard output (help)
    std::string err;            // text for standard error (usage + error line)
};

inline constexpr const char* DESCRIPTION = "Zandrel Voice Assistant";

ParseResult parse(const std::vector<std::string>& argv, const std::string& prog = "zandrel-core");

std::string usage(const std::string& prog = "zandrel-core");
std::string help(const std::string& prog = "zandrel-core");

}  // namespace zandrel_cli
