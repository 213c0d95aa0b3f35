// Theme suite helpers: a zip writer with full control over names, declared sizes, methods and
// Unix modes (for the hostile corpus), pack builders, and a walk of every file under a folder.
#pragma once

#include "support/log_capture.h"
#include "support/test_support.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace themetest {

namespace fs = std::filesystem;

struct ZipMember {
    ZipMember(std::string n, std::string d = "", std::uint64_t z = 0, bool def = false,
              std::optional<std::uint32_t> decl = std::nullopt, unsigned mode = 0100644)
        : name(std::move(n)), data(std::move(d)), zeros(z), deflate(def), declared(decl), unix_mode(mode) {}
    std::string name;           // raw bytes as stored
    std::string data;
    std::uint64_t zeros = 0;    // instead of data: this many zero bytes (deflated in chunks)
    bool deflate = false;
    std::optional<std::uint32_t> declared;  // uncompressed size written in the headers
    unsigned unix_mode = 0100644;           // 0120777 for a link (data = its target)
    bool utf8 = false;                      // the name's "UTF-8" flag (general purpose bit 11)
};

// A zip archive of the members, in order.
std::string make_zip(const std::vector<ZipMember>& members);
void write_zip(const fs::path& path, const std::vector<ZipMember>& members);

// theme.yaml text with a name and the given extra YAML lines.
std::string manifest(const std::string& name, const std::string& extra = "");
// A pack archive: theme.yaml (named `name`, with colours) and bg.png/char.png of solid colours.
std::string pack_zip(const std::string& name, const std::string& background = "#102030",
                     std::array<int, 3> bg_rgb = {16, 32, 48}, std::array<int, 3> char_rgb = {200, 100, 50},
                     const std::string& folder = "");

// Every regular file and link below root, relative paths.
std::set<std::string> files_below(const fs::path& root);

using testsupport::LogCapture;

}  // namespace themetest
