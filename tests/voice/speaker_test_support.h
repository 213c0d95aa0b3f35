// Helpers of the speaker tests: the committed test model of the WeSpeaker shape (made by
// scripts/make-test-speaker-model.py), synthetic embeddings and espeak-ng voices.
#pragma once

#include "support/file_microphone.h"
#include "support/test_support.h"
#include "voice/zandrel_speaker.h"

#include <memory>
#include <vector>

namespace speaker_test {

namespace fs = std::filesystem;

inline fs::path test_model() { return testsupport::source_dir() / "tests" / "data" / "speaker" / "test_speaker_256.onnx"; }
// The same model 512 wide, the shipped encoder's width.
inline fs::path wide_test_model() { return testsupport::source_dir() / "tests" / "data" / "speaker" / "test_speaker_512.onnx"; }
// The stamp profiles carry, whichever model made them.
inline const char* test_stamp() { return zandrel_speaker::ENCODER_STAMP; }

// Normalised float samples of espeak-ng speech.
inline std::vector<float> voice_clip(const std::string& text, const std::string& voice) {
    auto s = testsupport::speech_samples(text, voice);
    return std::vector<float>(s.begin(), s.end());
}

// A speaker identifier over a fresh voices folder with the test model.
struct SpeakerFixture {
    testsupport::TempDir dir;
    testsupport::ScopedEnv model{"ZANDREL_SPEAKER_MODEL", test_model().string()};
    fs::path voices() const { return dir.path() / "voices"; }
    std::unique_ptr<zandrel_speaker::ZandrelSpeaker> make() const {
        return std::make_unique<zandrel_speaker::ZandrelSpeaker>(voices());
    }
};

}  // namespace speaker_test
