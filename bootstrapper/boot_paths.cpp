/*
 * Works out the program's own folder, reads two folder names from branding.json there and joins
 * them to a system data folder. Each step has a fallback, so a missing file or variable still
 * gives a path.
 */
#include "bootstrapper/boot_paths.h"

#include "platform/fs_util.h"
#include "platform/json_text.h"
#include "platform/os_layer.h"

#include <system_error>

namespace boot {

namespace {

// A folder token is one path component: anything else would move the data folder elsewhere.
bool plain_component(const std::string& s) {
    return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\") == std::string::npos;
}

}  // namespace

BrandingSubset read_branding(const fs::path& program_dir) {
    BrandingSubset b;
    auto raw = fs_util::try_read_file(program_dir / "branding.json");
    if (!raw) return b;
    auto doc = json_text::try_parse(*raw);
    if (!doc || !doc->is_object()) return b;
    for (auto [key, field] : {std::pair{"company_dir", &b.company_dir}, std::pair{"app_dir", &b.app_dir}}) {
        auto it = doc->find(key);
        // Each key is checked on its own: a missing, non-string or multi-part value such as "a/b"
        // keeps only that field's default.
        if (it != doc->end() && it->is_string() && plain_component(it->get<std::string>()))
            *field = it->get<std::string>();
    }
    return b;
}

fs::path program_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return exe.parent_path();
}

fs::path shared_data_dir(const fs::path& program_dir, const BrandingSubset& branding) {
    std::optional<fs::path> base;
    for (const char* name : {"PROGRAMDATA", "ALLUSERSPROFILE"}) {
        auto v = os_layer::getenv(name);
        // A variable set to an empty string counts as unset, so the next name is tried.
        if (v && !v->empty()) {
            base = fs::path(*v);
            break;
        }
    }
    if (!base) {
        fs::path fallback = os_layer::default_program_data();
        // A relative folder would depend on the current directory, so it is passed over for "data"
        // beside the program.
        if (fallback.is_absolute()) base = fallback;
    }
    if (!base) return program_dir / "data";
    // With the default names, a base of /srv/pd gives /srv/pd/Morvane/KELVA-AI.
    return *base / branding.company_dir / branding.app_dir;
}

}  // namespace boot
