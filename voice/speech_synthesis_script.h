// The text side of System.Speech synthesis through PowerShell: the number mappings, the
// voice fragment, the synthesis script and the parser of the lines it prints. Pure
// functions; any thread.
#pragma once

#include "voice/speech_language.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel_tts {

// Words per minute (150 = normal) -> the synthesiser's -10..10, truncated toward zero.
int synthesis_rate_number(int rate);
// 0.0..1.0 -> 0..100, truncated toward zero, not clamped (the espeak-ng amplitude too).
long long volume_number(double volume);
// Seconds the child may run for a text of n code points.
int synthesis_timeout(std::size_t n_chars);
// Tag of a text in 0..65534; the same text gives the same tag within one process.
unsigned text_tag(std::string_view text);

// The voice selection part of the script for the chosen voice (null: none) and "en"/"es".
std::string synthesis_voice_fragment(const VoiceRecord* chosen, std::string_view lang);
// The whole script. `file_name` is joined by the script to its temporary folder.
std::string build_synthesis_script(std::string_view voice_fragment, int rate_number, long long volume_number,
                                   std::string_view file_name, std::string_view text);

struct SynthesisReport {
    long long bytes = 0;
    std::optional<std::string> device;
    std::optional<std::string> error;
    std::optional<std::string> path;  // the path the script says it wrote
};
SynthesisReport parse_synthesis_output(std::string_view out);

// Lines split at CR, LF and CR LF.
std::vector<std::string> split_output_lines(std::string_view s);

}  // namespace zandrel_tts
