// Runs one PowerShell script as a hidden child process with a time-out and hands back its
// standard output and exit code. Never throws for anything that happens to the child: every
// failure is logged on "Zandrel.TTS" and shows in the result. Stateless; calls may overlap.
#pragma once

#include "platform/speech_platform.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel_tts {

struct PowerShellResult {
    std::string output;             // standard output, UTF-8 with U+FFFD, not trimmed
    std::optional<int> exit_code;   // no value when PowerShell did not run to completion
};

// Base64 of the script's UTF-16LE bytes (no byte-order mark), for -EncodedCommand.
std::string encode_powershell_command(std::string_view script);
// The child's argument vector.
std::vector<std::string> powershell_argv(std::string_view script);
// A time-out in its plain decimal form (20 -> "20", 2.5 -> "2.5").
std::string timeout_text(double seconds);

PowerShellResult _run_powershell_script(std::string_view script, double timeout,
                                        const speech_platform::Facilities& platform);
PowerShellResult _run_powershell_script(std::string_view script, double timeout);

}  // namespace zandrel_tts
