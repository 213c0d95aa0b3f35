// ZandrelAudio: the assistant's only access to the microphone. Reads the default input as
// 16 kHz mono blocks of 512 float samples on the 16-bit scale, cuts one utterance with a
// room-adaptive energy detector, and scores blocks for the wake word.
//
// The stream opens lazily on the first read. A read never blocks in the driver: it takes only
// the frames the stream reports waiting, pausing in between, so a device that went away or
// stopped delivering cannot hold the reader, and a stop ends the wait within a block period.
// A failed frame count or read, or no frames for STALL_SEC, counts as the device lost: the
// stream is closed and reads answer silence at once. Failed opens (and losses) are retried
// after 1 s, then after twice the last spacing, up to MAX_RETRY_SEC; a stream that delivers
// resets the spacing. The audio library is initialised with the first attempt; an open that
// failed for want of a device initialises it anew (the device list is taken again) before the
// next one, so a microphone plugged in after the start is found. Attempts run on a helper
// thread: read_chunk waits for one until a stop, read_available only looks whether it has
// returned, so a device whose open never returns holds neither the stop nor a caller that polls
// (the thread is left to it). Device and model failures never escape: they are logged on
// "Zandrel.Audio" once per failure text (a loss as one warning, what follows it at debug
// level), and the return once ("Audio stream initialized"). Score lines go to "Zandrel.Wake"
// at debug level, at most one per 2 s. One caller at a time (shutdown must not overlap a
// read); the stop token may be requested from any thread.
#pragma once

#include "voice/microphone.h"
#include "voice/wake_word_model.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zandrel_audio {

constexpr int SAMPLE_RATE = 16000;
constexpr int CHUNK_SIZE = 512;
// A stream that reports no frames for this long has lost its device.
constexpr double STALL_SEC = 2.0;
// Spacing of open attempts after failures: the first, then doubled up to the cap.
constexpr double RETRY_SEC = 1.0;
constexpr double MAX_RETRY_SEC = 30.0;

using AudioBlock = std::vector<float>;

// Cuts quiet samples from both ends: keeps the first through the last sample louder than
// peak × 10^(−|top_db|/20). Empty, silent or all-quiet input comes back unchanged.
std::vector<float> trim_silence(const std::vector<float>& audio, double top_db = 20.0);

// Durations to block counts: seconds × 16000 / 512, truncated.
std::size_t blocks_for(double seconds);

// Clock hooks (tests replace them; the defaults are the wall clock and a real sleep).
struct AudioClock {
    std::function<double()> wall;
    std::function<void(double seconds)> sleep;
    static AudioClock system();
};

// Opens the capture stream (rate, frames per block) or throws AudioError. Tests put a stand-in
// device here; empty: PortAudio's default input.
using StreamOpener = std::function<std::unique_ptr<CaptureStream>(int rate, int frames_per_block)>;

class ZandrelAudio {
public:
    explicit ZandrelAudio(std::string wake_word = "hey tavio", std::string oww_model_path = "",
                          double oww_threshold = 0.5, AudioClock clock = AudioClock::system(),
                          StreamOpener open_stream = {});
    ~ZandrelAudio();
    ZandrelAudio(const ZandrelAudio&) = delete;
    ZandrelAudio& operator=(const ZandrelAudio&) = delete;

    // Block reading (microphone stream).
    AudioBlock read_chunk();
    // Never waits, not even for an open attempt under way.
    long read_available();
    void shutdown();
    bool has_stream() const { return static_cast<bool>(stream); }
    // A stop requested here ends a read waiting for frames (with silence), the wait for an open
    // attempt and the wake model's warm-up; the stream stays open.
    void set_stop_token(std::stop_token stop) { stop_ = std::move(stop); }

    // Speech detection and utterance capture. A stop requested on `stop` ends the capture
    // within one block, with no utterance.
    std::optional<std::vector<float>> capture_speech(double max_sec = 60.0, double silence_sec = 3.0,
                                                     double min_sec = 0.7, double settle_sec = 0.5,
                                                     std::stop_token stop = {});
    bool is_speech(const AudioBlock& chunk) const;

    // Wake word.
    bool detect_wake_word(const AudioBlock& chunk);
    void reset_wake_word();
    bool has_wake_model() const { return static_cast<bool>(_oww_model); }
    bool has_vad_model() const { return false; }

    std::string wake_word;
    double speech_threshold() const { return _speech_threshold; }
    std::optional<double> noise_rms() const { return _noise_rms; }

private:
    // `wait`: wait for an open attempt under way (until a stop) instead of only looking at it.
    bool _ensure_stream(bool wait = true);
    bool _try_open_stream(bool wait);
    void _open_failed(const AudioError& e);
    struct PendingOpen;
    std::shared_ptr<PendingOpen> _start_open();
    void _lose_stream(const std::string& cause);
    void _failed_attempt();
    void _stream_delivered();
    void _report_trouble(int level, const std::string& message, const std::string& cause);
    void _init_audio();
    void _init_vad();
    void _init_wake_word(const std::string& model_path);
    void _warm_up_oww();
    void _feed_noise(const AudioBlock& chunk);
    std::optional<AudioBlock> _wait_for_block();
    long _frames_waiting();

    struct Capture;
    bool _capture_step(Capture& c, const AudioBlock& chunk, std::size_t settle_blocks, std::size_t silence_blocks);

    AudioClock clock_;
    StreamOpener open_stream_;
    std::unique_ptr<CaptureStream> stream;
    std::unique_ptr<WakeWordModel> _oww_model;
    std::shared_ptr<PendingOpen> _pending_open;  // the open attempt the reader waits for
    std::string _device = "default";             // name of the device the stream was opened on
    bool _restart_library = false;               // list the devices anew before the next open
    double _oww_threshold;
    double _last_score_log = 0.0;
    double _stream_retry = 0.0;
    double _retry_delay = RETRY_SEC;   // spacing before the next open attempt
    int _failed_attempts = 0;          // opens failed or streams lost since one last delivered
    double _last_frames = 0.0;         // wall time the stream last reported frames
    double _last_poll = 0.0;           // wall time the stream was last asked
    bool _announce_on_delivery = false;  // reopened after trouble: announce it once it delivers
    std::stop_token stop_;
    std::optional<double> _noise_rms;
    double _speech_threshold = 500.0;
    // Shared with an open attempt's thread, which may outlive this object.
    std::shared_ptr<AudioLibrary> lib_;
    std::optional<std::string> _trouble;  // text of the device failure last logged; none once a stream delivers
    bool _lost = false;                   // the trouble began with a loss, already warned
};

}  // namespace zandrel_audio
