// Helpers of the microphone tests: a settable clock for ZandrelAudio, block-sized signals,
// and the wake-word test models fetched into third_party/.
#pragma once

#include "support/file_microphone.h"
#include "support/test_support.h"
#include "voice/zandrel_audio.h"

#include <filesystem>
#include <memory>

namespace audio_test {

namespace fs = std::filesystem;
using testsupport::Samples;

struct FakeClock {
    std::shared_ptr<double> now = std::make_shared<double>(1000.0);
    zandrel_audio::AudioClock hooks() const {
        auto n = now;
        return {[n] { return *n; }, [](double) {}};
    }
    void advance(double s) const { *now += s; }
};

inline Samples blocks_of(std::size_t blocks, double amplitude) {
    return testsupport::tone_samples(static_cast<double>(blocks) * 512 / 16000.0, amplitude);
}

inline fs::path oww_dir() { return testsupport::third_party_dir() / "test-models" / "openwakeword"; }
inline fs::path hey_jarvis() { return oww_dir() / "hey_jarvis_v0.1.onnx"; }

}  // namespace audio_test
