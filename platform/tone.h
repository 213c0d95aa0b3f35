// A short sine tone on the default audio output, for acknowledgements that must not wait for
// speech synthesis. The device is opened on the caller's thread, so a missing output is
// reported at once; the samples are played on a detached thread that owns the device, so the
// caller never waits for the sound.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tone {

struct ToneUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr int TONE_RATE = 16000;

// 16-bit mono samples of `hz` for `ms` milliseconds at TONE_RATE, with 5 ms fades at both
// ends so the start and end do not click.
std::vector<std::int16_t> tone_samples(double hz, int ms, double amplitude = 0.3);

// Starts playing the tone and returns; throws ToneUnavailable when the output cannot be
// opened or the player thread cannot be started.
void start_tone(double hz, int ms);

}  // namespace tone
