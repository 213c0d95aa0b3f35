// The speech voices installed on the machine, gathered from every source the running system
// offers (System.Speech through PowerShell, the in-process engine, say, espeak-ng), merged
// without duplicates and cached for the rest of the process. A failing source adds nothing;
// the inventory never fails as a whole. Thread-safe: the cache only ever receives a finished
// list and every caller gets its own copy.
#pragma once

#include "platform/speech_platform.h"
#include "voice/speech_language.h"

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace zandrel_tts {

// Prints one "V|<base64 of name|culture>" line per installed System.Speech voice.
extern const std::string_view VOICE_LISTING_SCRIPT;

// Voice option: (ident, name, culture).
using VoiceOption = std::tuple<std::string, std::string, std::string>;

VoiceList list_voices(bool refresh, const speech_platform::Facilities& platform);
VoiceList list_voices(bool refresh = false);
// Options for the settings window; no list: the cached inventory.
std::vector<VoiceOption> voice_choices(const VoiceList* voices, const speech_platform::Facilities& platform);
std::vector<VoiceOption> voice_choices(const VoiceList* voices = nullptr);
inline std::vector<VoiceOption> voice_choices(const VoiceList& voices) { return voice_choices(&voices); }

// The record of one engine voice.
VoiceRecord _sapi5_voice_dict(const speech_platform::EngineVoice& voice);

// Listing parsers, in source order of the records they give.
VoiceList parse_system_speech_voices(std::string_view output);
VoiceList parse_say_voices(std::string_view output);
VoiceList parse_espeak_voices(std::string_view output);
// (lower-cased name or id, lower-cased culture): equal keys are duplicates.
std::pair<std::string, std::string> voice_duplicate_key(const VoiceRecord& voice);

// Forgets the cached inventory (as at start).
void _clear_voice_cache();

}  // namespace zandrel_tts
