// The environment of a zandrel-core child kept inside one test folder: its branded folders,
// HOME (for the file microphone), no reachable network probe or geolocation service, and
// whatever the test adds.
#pragma once

#include "support/test_support.h"

#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

inline std::map<std::string, std::string> core_env(const std::filesystem::path& dir,
                                                   std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = isolated_core_env(dir);
    for (auto& [k, v] : extra) env[k] = v;
    return env;
}

}  // namespace testsupport
