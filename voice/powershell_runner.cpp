/*
 * Encodes a script as a single command-line argument, runs it through the platform facilities and
 * sorts the outcome into two forms. When no exit status was obtained, the result is empty;
 * otherwise it carries output and exit code, even a non-zero one. The exit code's presence
 * therefore tells callers whether the script finished, and its value whether it succeeded.
 */
#include "voice/powershell_runner.h"

#include "platform/crypto.h"
#include "platform/logging.h"
#include "platform/text.h"

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zandrel_tts {

namespace {
logging::Logger& logger() { return logging::get_logger("Zandrel.TTS"); }
}  // namespace

std::string encode_powershell_command(std::string_view script) {
    std::string utf16;
    utf16.reserve(script.size() * 2);
    auto put = [&](char32_t unit) {
        utf16.push_back(static_cast<char>(unit & 0xFF));
        utf16.push_back(static_cast<char>((unit >> 8) & 0xFF));
    };
    for (char32_t cp : text::to_u32(script)) {
        // Code points above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600 after the
        // subtraction, giving 0xD83D and 0xDE00, stored low byte first as 3D D8 00 DE.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return crypto::base64_encode(utf16);
}

std::vector<std::string> powershell_argv(std::string_view script) {
    return {"powershell", "-NoProfile", "-NonInteractive", "-EncodedCommand", encode_powershell_command(script)};
}

std::string timeout_text(double seconds) {
    // The size bound is tested before the cast because converting a double outside the range of
    // long long is undefined.
    if (std::isfinite(seconds) && seconds == std::trunc(seconds) && std::fabs(seconds) < 1e15)
        return std::to_string(static_cast<long long>(seconds));
    char buf[64] = "";
    // Shortest text that reads back the same, as the time-out was written.
    for (int prec = 1; prec <= 17; ++prec) {
        // For 2.5, one digit gives "2", which reads back differently, and two digits give "2.5",
        // which ends the loop; 17 digits are enough for any finite double.
        std::snprintf(buf, sizeof buf, "%.*g", prec, seconds);
        if (std::strtod(buf, nullptr) == seconds) break;
    }
    return buf;
}

PowerShellResult _run_powershell_script(std::string_view script, double timeout,
                                        const speech_platform::Facilities& platform) {
    if (platform.os_name() != "Windows") return {};
    process::RunResult r;
    try {
        // A negative time-out counts as zero.
        auto ms = std::chrono::milliseconds(static_cast<long long>(std::max(0.0, timeout) * 1000.0));
        r = platform.run_hidden(powershell_argv(script), ms);
    } catch (const std::exception& e) {
        logger().error(std::string("TTS: PowerShell could not run: ") + e.what());
        return {};
    }
    if (r.timed_out) {
        logger().error("TTS: PowerShell timed out after " + timeout_text(timeout) + "s");
        return {};
    }
    if (!r.error.empty() || r.exit_code < 0) {
        logger().error("TTS: PowerShell could not run: " + (r.error.empty() ? std::string("no exit status") : r.error));
        return {};
    }
    PowerShellResult result{text::sanitize_utf8(r.out), r.exit_code};
    std::string err = text::strip(text::sanitize_utf8(r.err));
    // PowerShell may serialise progress records to standard error even on success, so such text is
    // dropped only with exit code 0 and no record marked as an error.
    if (!err.empty() && r.exit_code == 0 && text::starts_with(err, "#< CLIXML") &&
        !text::contains(text::lower(err), "s=\"error\"")) {
        logger().debug("TTS: PowerShell CLIXML progress on stderr (ignored)");
        err.clear();
    }
    if (r.exit_code != 0 || !err.empty()) {
        logger().error("TTS: PowerShell rc=" + std::to_string(r.exit_code) +
                       " stderr=" + (err.empty() ? std::string("(empty)") : text::head(err, 400)));
    }
    return result;
}

PowerShellResult _run_powershell_script(std::string_view script, double timeout) {
    return _run_powershell_script(script, timeout, *speech_platform::system_facilities());
}

}  // namespace zandrel_tts
