// Start-up of the voice input services: the speaker identifier and the audio capture, each
// under its own guard (a failure leaves it absent and start-up goes on), and the wake-word
// self-test run of --wake-test.
#pragma once

#include "branding/zandrel_config.h"
#include "platform/json_text.h"
#include "voice/zandrel_audio.h"
#include "voice/zandrel_speaker.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace zandrel_voice_startup {

namespace fs = std::filesystem;
using LogFn = std::function<void(const std::string&)>;

// oww_threshold as a number: a number as it is, a text parsed (surrounding blanks ignored);
// anything else throws std::invalid_argument.
double threshold_value(const Json& v);

// voices_dir from the configuration (default ZANDROOT/voices); absent when it cannot be built.
std::unique_ptr<zandrel_speaker::ZandrelSpeaker> make_speaker(const zandrel_config::ConfigRecord& config,
                                                              const fs::path& zandroot, const LogFn& log,
                                                              const LogFn& logd);

// wake_word, oww_model_path and oww_threshold from the configuration; absent (with the
// "Audio module unavailable" record) when construction fails. `vad_state` receives the
// detector line; `stop` (the program's stop) ends waiting reads, the wait for an open and the
// wake model's warm-up.
std::unique_ptr<zandrel_audio::ZandrelAudio> make_audio(const zandrel_config::ConfigRecord& config, const LogFn& log,
                                                        std::string& vad_state, std::stop_token stop = {});

// Reads and scores blocks for `seconds` of wall clock (saying so each time the wake word is
// heard), then writes them to wake_test.wav in `log_dir`. Returns the exit status (0, also
// when the recording cannot be saved).
int run_wake_test(zandrel_audio::ZandrelAudio& audio, double seconds, const fs::path& log_dir, const LogFn& log);

}  // namespace zandrel_voice_startup
