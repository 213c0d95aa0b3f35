// Hostile config.yaml documents shared by the configuration tests and benchmarks.
#pragma once

#include <string>

namespace testsupport {

// Each level holds the one before as its key: a reader that turned keys into escaped text
// would double the size per level.
inline std::string yaml_nested_keys(int levels) {
    std::string doc = "a";
    for (int i = 0; i < levels; ++i) doc = "{" + doc + ": 1}";
    return "k: " + doc + "\n";
}

// Lists nested `levels` deep in flow style.
inline std::string yaml_nested_lists(int levels) {
    return "k: " + std::string(levels, '[') + std::string(levels, ']') + "\n";
}

// "Billion laughs": every level is nine aliases of the one before.
inline std::string yaml_laughs(int levels) {
    std::string doc = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (int i = 1; i <= levels; ++i) {
        std::string prev = "*l" + std::to_string(i - 1);
        doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
        for (int j = 0; j < 9; ++j) doc += (j ? ", " : "") + prev;
        doc += "]\n";
    }
    return doc;
}

}  // namespace testsupport
