// The environment of a zandrel-core child kept inside one test folder: its branded folders,
// HOME (for the file microphone), no reachable network probe or geolocation service, and
// whatever the test adds.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

inline std::map<std::string, std::string> core_env(const std::filesystem::path& dir,
                                                   std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"HOME", dir.string()},
                                              {"APPDATA", (dir / "appdata").string()},
                                              {"USERPROFILE", (dir / "profile").string()},
                                              {"PROGRAMDATA", (dir / "programdata").string()},
                                              {"XDG_CONFIG_HOME", (dir / "xdg").string()},
                                              {"KELVA_NET_PROBE_ADDR", "127.0.0.1:9"},
                                              {"ZANDREL_GEO_URL", "http://127.0.0.1:9"},
                                              {"PATH", "/usr/bin:/bin"}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
}

}  // namespace testsupport
