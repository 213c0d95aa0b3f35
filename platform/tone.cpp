/*
 * Computes a sine wave and plays it through ALSA. start_tone opens the device first, then hands
 * the handle and the finished samples to a detached thread. That thread writes, drains and closes,
 * so nothing else may touch the handle once it runs.
 */
#include "platform/tone.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>
#include <thread>

namespace tone {

std::vector<std::int16_t> tone_samples(double hz, int ms, double amplitude) {
    // Negative ms counts as zero and gives an empty vector.
    const std::size_t n = static_cast<std::size_t>(std::max(0, ms)) * TONE_RATE / 1000;
    // 80 samples at 16 kHz, capped at half the tone so the two ramps never overlap: a 4 ms tone
    // has 64 samples and fades over 32.
    const std::size_t fade = std::min<std::size_t>(n / 2, TONE_RATE / 200);
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        double gain = amplitude;
        if (fade > 0 && i < fade) gain *= static_cast<double>(i) / static_cast<double>(fade);
        if (fade > 0 && n - 1 - i < fade) gain *= static_cast<double>(n - 1 - i) / static_cast<double>(fade);
        out[i] = static_cast<std::int16_t>(32767.0 * gain * std::sin(2 * M_PI * hz * static_cast<double>(i) / TONE_RATE));
    }
    return out;
}

namespace {

snd_pcm_t* open_output() {
    snd_pcm_t* pcm = nullptr;
    int rc = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0);
    if (rc < 0) throw ToneUnavailable(std::string("no audio output: ") + snd_strerror(rc));
    // Half a second of latency is plenty for an 80 ms tone and keeps weak devices happy.
    rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, TONE_RATE, 1, 500000);
    if (rc < 0) {
        snd_pcm_close(pcm);
        throw ToneUnavailable(std::string("audio output refused the tone format: ") + snd_strerror(rc));
    }
    return pcm;
}

void play_and_close(snd_pcm_t* pcm, const std::vector<std::int16_t>& samples) {
    std::size_t done = 0;
    while (done < samples.size()) {
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples.data() + done, samples.size() - done);
        // A successful recovery returns 0, so done stays put and the same samples are written
        // again; an error that persists ends the loop.
        if (n < 0) n = snd_pcm_recover(pcm, static_cast<int>(n), 1);
        if (n < 0) break;
        done += static_cast<std::size_t>(n);
    }
    snd_pcm_drain(pcm);
    snd_pcm_close(pcm);
}

}  // namespace

void start_tone(double hz, int ms) {
    snd_pcm_t* pcm = open_output();
    try {
        std::thread([pcm, samples = tone_samples(hz, ms)] { play_and_close(pcm, samples); }).detach();
    } catch (const std::system_error& e) {
        // The thread never started, so the handle still belongs to this function.
        snd_pcm_close(pcm);
        throw ToneUnavailable(std::string("cannot start the tone: ") + e.what());
    }
}

}  // namespace tone
