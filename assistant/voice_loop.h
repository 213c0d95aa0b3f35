// The assistant's two input roads. In the window one worker thread owns the microphone and
// the queue of typed lines, so spoken and typed requests reach the conversation core one at a
// time in the order the worker takes them; in the console the same wake-word road runs on the
// main thread without a queue.
//
// The roads are written against VoiceHost, what they need of the program (microphone,
// speaker identification, speech to text, the conversation, commands, jobs, the window and
// the log); the program's own host is make_app_voice_host.
#pragma once

#include "voice/zandrel_audio.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zandrel_app {
class App;
}
namespace zandrel_whisper {
class ZandrelWhisper;
}

namespace zandrel_voice_loop {

using Utterance = std::vector<float>;

// Removes the recogniser's tags "<eng>", "<asr>", "[eng]", "[asr]" (exactly these forms), trims
// and collapses every run of white space to one space.
std::string clean_transcript(const std::string& raw);
// Three characters (code points) or more.
bool usable_transcript(const std::string& cleaned);

class VoiceHost {
public:
    virtual ~VoiceHost() = default;

    // Microphone; has_audio() false when there is no capture object.
    virtual bool has_audio() const = 0;
    // Frames waiting in the input stream, without waiting.
    virtual long read_available() = 0;
    virtual zandrel_audio::AudioBlock read_chunk() = 0;
    virtual bool detect_wake_word(const zandrel_audio::AudioBlock& block) = 0;
    virtual void reset_wake_word() = 0;
    virtual bool stream_open() const = 0;
    virtual std::optional<Utterance> capture_speech(double silence_sec, double settle_sec) = 0;
    // silence_sec and settle_sec of the next utterance, read from the configuration now.
    virtual std::map<std::string, double> capture_timing() = 0;

    // Speaker identification: only called when has_speaker_profiles().
    virtual bool has_speaker_profiles() = 0;
    virtual std::pair<std::string, double> identify(const Utterance& audio) = 0;
    virtual void log_speaker_diagnosis(const Utterance& audio, double confidence, const std::string& name) = 0;
    virtual std::string transcribe(const Utterance& audio) = 0;

    virtual void voice_acknowledge() = 0;
    virtual void handle_empty_transcript() = 0;
    virtual void process_text(const std::string& text, const std::string& speaker_name) = 0;
    virtual void handle_command(const std::string& text) = 0;
    virtual void maybe_run_scheduled_backup() = 0;
    virtual void download_custom_models() = 0;

    // The window (absent in the console: nothing is pushed and it never closes).
    virtual void push_transcript(const std::string& text) = 0;
    virtual bool closing() const = 0;
    // The program was told to stop: Ctrl+C, a console close, or the window stopping its worker.
    // capture_speech and transcribe end early once it is true.
    virtual bool interrupted() const = 0;

    virtual std::string wake_word() = 0;
    virtual void log(const std::string& msg) = 0;
    virtual void logd(const std::string& msg) = 0;
    // An error-level record with the error's text as its trace.
    virtual void log_error(const std::string& msg, const std::string& trace) = 0;
};

// One typed line on the worker's queue; "text" is the one kind.
struct CommandItem {
    std::string kind = "text";
    std::string payload;
};

// Unbounded FIFO from the Tk thread (put) to the worker (take). Closing wakes a waiting taker.
class CommandQueue {
public:
    void put(std::string text);
    // The next item, waiting at most `timeout` (zero: no wait); none on time-out or once closed.
    std::optional<CommandItem> take(std::chrono::milliseconds timeout);
    // Waits at most `timeout` until an item is there or the queue is closed.
    void wait(std::chrono::milliseconds timeout);
    void close();
    bool closed() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<CommandItem> items_;
    bool closed_ = false;
};

// Idle waits of the worker, on the queue so a typed line ends them at once: with the stream
// open, until the next whole block is due (at most one 32 ms block); without a stream, as long
// as the device retry allows; without a microphone it wakes only to look at the closing flag and
// the backup schedule.
inline constexpr std::chrono::milliseconds IDLE_WAIT_NO_STREAM{20};
inline constexpr std::chrono::milliseconds IDLE_WAIT_NO_MICROPHONE{100};

// The window mode's worker: runs on its own thread until the window closes, the queue is
// closed or a command asks the program to end.
class GuiWorker {
public:
    GuiWorker(VoiceHost& host, CommandQueue& queue) : host_(host), queue_(queue) {}
    void run();

private:
    void start();
    bool should_stop() const;
    void cycle();
    void audio_step();
    void command_step();
    std::chrono::milliseconds idle_wait() const;
    void handle_typed(const std::string& text);

    VoiceHost& host_;
    CommandQueue& queue_;
    long partial_frames_ = 0;  // frames of an incomplete block seen by the last audio step
};

// The console voice loop on the main thread; returns when a turn ends with the exit request.
// Blocks read while no stream is open (the silence a read answers then) are not scored.
// An interruption is thrown as the conversation core's Interrupted; other errors end it.
void voice_loop(VoiceHost& host);

// The wake road after a hit; `worker` selects the window worker's extra steps. A stop seen
// after the capture or the transcription is thrown as Interrupted, so nothing is said after it.
void wake_road(VoiceHost& host, bool worker);

// The program's host over the App's services.
std::unique_ptr<VoiceHost> make_app_voice_host(zandrel_app::App& app);

using LogFn = std::function<void(const std::string&)>;
using SpeakFn = std::function<void(const std::string& text, const std::string& language)>;
using ToneFn = std::function<void(double hz, int ms)>;

// The acknowledgement a voice_ack value asks for: "beep"/"tone" an 880 Hz tone of 80 ms
// (started, not waited for; a missing output is one debug line), "off"/"none"/"silent"
// nothing, anything else "Yes?" spoken in English. Case and surrounding blanks do not count.
void voice_acknowledge(const std::string& voice_ack, const SpeakFn& speak, const LogFn& logd,
                       const ToneFn& tone = nullptr);
// The answer to a transcript with no usable text: an unreachable speech-to-text server is said
// and logged as such, anything else is "Sorry, I did not catch that.".
void handle_empty_transcript(const zandrel_whisper::ZandrelWhisper* whisper, const LogFn& log, const SpeakFn& speak);

}  // namespace zandrel_voice_loop
