// Helpers of the microphone tests: a settable clock for ZandrelAudio, block-sized signals,
// and the wake-word test models fetched into third_party/.
#pragma once

#include "support/file_microphone.h"
#include "support/test_support.h"
#include "voice/zandrel_audio.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

// A capture device the test controls. Present, it opens, and each read gives a block of
// silence (waiting out the block period when `paced`, as a device does). Pulled, opening fails
// and so does every read of a stream opened before, at once and with `failure` as the text, as
// a USB microphone that was pulled out. Plugged back in, new streams work; old ones stay dead.
class StandInDevice {
public:
    explicit StandInDevice(bool paced = false) : st_(std::make_shared<State>()) { st_->paced = paced; }

    zandrel_audio::StreamOpener opener() const {
        auto st = st_;
        return [st](int, int) -> std::unique_ptr<zandrel_audio::CaptureStream> {
            std::lock_guard lock(st->mu);
            ++st->open_attempts;
            if (!st->present) throw zandrel_audio::AudioError(st->failure);
            return std::make_unique<Stream>(st, st->generation);
        };
    }
    void pull(std::string failure = "Device unavailable") {
        std::lock_guard lock(st_->mu);
        st_->present = false;
        st_->failure = std::move(failure);
        ++st_->generation;
    }
    void plug() {
        std::lock_guard lock(st_->mu);
        st_->present = true;
    }
    int open_attempts() const {
        std::lock_guard lock(st_->mu);
        return st_->open_attempts;
    }
    long reads() const {
        std::lock_guard lock(st_->mu);
        return st_->reads;
    }

private:
    struct State {
        std::mutex mu;
        bool paced = false;
        bool present = true;
        std::string failure = "Device unavailable";
        int generation = 0;
        int open_attempts = 0;
        long reads = 0;
    };
    class Stream : public zandrel_audio::CaptureStream {
    public:
        Stream(std::shared_ptr<State> st, int generation) : st_(std::move(st)), generation_(generation) {}
        std::vector<std::int16_t> read(int frames) override {
            bool paced;
            {
                std::lock_guard lock(st_->mu);
                check();
                ++st_->reads;
                paced = st_->paced;
            }
            if (paced) std::this_thread::sleep_for(std::chrono::microseconds(1000000L * frames / 16000));
            return std::vector<std::int16_t>(static_cast<std::size_t>(frames), 0);
        }
        long available() override {
            std::lock_guard lock(st_->mu);
            check();
            return 512;
        }
        void close() override {}

    private:
        void check() const {
            if (generation_ != st_->generation) throw zandrel_audio::AudioError(st_->failure);
        }
        std::shared_ptr<State> st_;
        int generation_;
    };
    std::shared_ptr<State> st_;
};

// read_available starts an open and afterwards only looks whether it has returned: polls until
// a stream is open and gives that poll's answer (-1 when none opened).
inline long poll_until_open(zandrel_audio::ZandrelAudio& audio) {
    long n = -1;
    testsupport::eventually([&] {
        n = audio.read_available();
        return audio.has_stream();
    });
    return audio.has_stream() ? n : -1;
}

inline fs::path oww_dir() { return testsupport::third_party_dir() / "test-models" / "openwakeword"; }
inline fs::path hey_jarvis() { return oww_dir() / "hey_jarvis_v0.1.onnx"; }

}  // namespace audio_test
