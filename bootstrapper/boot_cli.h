// KELVA-AI's command line: -h/--help, -v/--version and --model-tier large|small|dual (also
// written --model-tier=VALUE). Thread-safe: a pure function.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace boot {

struct BootArgs {
    std::optional<std::string> tier;
    bool help = false;
    bool version = false;
};

struct ParsedArgs {
    std::optional<BootArgs> args;  // no value: usage error, `err` says why
    std::string err;
};

ParsedArgs parse_args(const std::vector<std::string>& argv);
std::string usage_text();

}  // namespace boot
