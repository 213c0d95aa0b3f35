// Where KELVA-AI finds things: its own folder (zandrel-core, whisper-server and branding.json
// sit there), its subset of the branding table (the two folder tokens of the shared data
// folder) and the shared data folder itself.
// Thread-safe: plain functions; nothing is created here.
#pragma once

#include <filesystem>
#include <string>

namespace boot {

namespace fs = std::filesystem;

inline constexpr const char* CORE_PROGRAM = "zandrel-core";
inline constexpr const char* WHISPER_PROGRAM = "whisper-server";

// The two branding tokens the bootstrapper needs, defaults overlaid by the string members of
// branding.json in program_dir (an unreadable or invalid file leaves the defaults).
struct BrandingSubset {
    std::string company_dir = "Morvane";
    std::string app_dir = "KELVA-AI";
};
BrandingSubset read_branding(const fs::path& program_dir);

// The folder of the running program (links resolved).
fs::path program_dir();

// $PROGRAMDATA, else $ALLUSERSPROFILE, else this platform's counterpart of the system data
// folder, joined with company_dir/app_dir; the folder "data" beside the program when none
// of these can be named.
fs::path shared_data_dir(const fs::path& program_dir, const BrandingSubset& branding);

}  // namespace boot
