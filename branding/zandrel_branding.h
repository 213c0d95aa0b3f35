// The branding table (built-in defaults overlaid by branding.json beside the program or in
// the working directory) and the three branded folder roots.
//
// The table is loaded once per process on first lookup (thread-safe); the path functions read
// the environment on every call and create nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zandrel_branding {

namespace fs = std::filesystem;

std::string get(const std::string& key, const std::string& def = "");
std::string app_name();
std::string app_display_name();
std::string company_full();
std::string company_short();
std::string company_dir();
std::string app_dir();
std::string docs_dir();
std::string appdata_dir();
std::string scheduled_task();

// Shared data folder: $PROGRAMDATA (else the platform's data folder) / company_dir / app_dir.
fs::path programdata_dir();
// Per-user application folder: $APPDATA (else the platform's per-user config folder) / appdata_dir.
fs::path appdata_dir_path();
// Documents root: $USERPROFILE (else the home folder) / "Documents" / docs_dir.
fs::path documents_dir();

// The branding.json in use, if any.
std::optional<fs::path> _branding_source();

// The folder that holds the running program file (links resolved).
fs::path program_dir();

// Tests only: forget the loaded table so the next lookup loads it again.
void _reset_for_tests();

}  // namespace zandrel_branding
