// A microphone that goes through the real capture path without a sound card: a temporary
// HOME whose .asoundrc makes ALSA's default capture device a `file` plugin reading raw 16 kHz
// signed 16-bit mono samples. HOME points there while the object lives; PortAudio must be
// initialised after construction. Reads past the end of the samples give silence.
//
// write_file_microphone() writes the same set-up into a given home folder (for child
// processes started with HOME there). speech_samples() makes real synthetic speech with espeak-ng (resampled by sox).
#pragma once

#include "support/test_support.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

using Samples = std::vector<std::int16_t>;

class FileMicrophone {
public:
    explicit FileMicrophone(const Samples& samples);
    ~FileMicrophone();
    FileMicrophone(const FileMicrophone&) = delete;
    FileMicrophone& operator=(const FileMicrophone&) = delete;
    const fs::path& home() const { return dir_.path(); }

private:
    TempDir dir_;
    std::unique_ptr<ScopedEnv> home_;
};

void write_file_microphone(const fs::path& home, const Samples& samples);
// The same device fed by a FIFO that nobody writes to: opening it waits for a writer for ever.
void write_blocking_microphone(const fs::path& home);
// A zandrel-core user folder under `home` that hears `samples` through the file microphone and
// listens for "hey jarvis" with the test wake model; `extra_config` is appended to config.yaml.
void write_wake_home(const fs::path& home, const Samples& samples, const std::string& tts_engine,
                     const std::string& extra_config);

// 16 kHz mono speech of `text` in espeak-ng voice `voice`; throws when espeak-ng or sox fail.
Samples speech_samples(const std::string& text, const std::string& voice = "en");
// `seconds` of silence, or of a steady tone of `amplitude` (a room hum) when amplitude > 0.
Samples tone_samples(double seconds, double amplitude = 0.0, double hz = 220.0);
Samples concat(std::initializer_list<Samples> parts);

}  // namespace testsupport
