#include "voice/microphone.h"

#include <alsa/asoundlib.h>
#include <portaudio.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace zandrel_audio {
namespace {

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

void check(PaError err) {
    if (err != paNoError)
        throw AudioError(Pa_GetErrorText(err), err == paDeviceUnavailable || err == paInvalidDevice);
}

// Standard error points at /dev/null while one lives: the host APIs PortAudio probes (JACK
// above all) print their own chatter there when their servers are absent, and PortAudio prints
// an "Expression ... failed" line for each ALSA call that fails on a device that went away.
// The redirection is process-wide, so it is counted: calls that overlap on two threads (an
// open left hanging on its helper thread, a close on the reader's) share one, and the last to
// end puts standard error back, never an earlier one's /dev/null. The console's log lines do
// not go through descriptor 2 (see the console handler) and are not swallowed meanwhile.
class QuietStderr {
public:
    QuietStderr() {
        std::lock_guard lock(mu_);
        if (depth_++ > 0) return;
        std::fflush(stderr);
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
        if (null >= 0) ::close(null);
    }
    ~QuietStderr() {
        std::lock_guard lock(mu_);
        if (--depth_ > 0 || saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    static inline std::mutex mu_;
    static inline int depth_ = 0;
    static inline int saved_ = -1;
};

}  // namespace

AudioLibrary::AudioLibrary() { snd_lib_error_set_handler(quiet_alsa); }

AudioLibrary::~AudioLibrary() {
    if (ready_) Pa_Terminate();
}

void AudioLibrary::start() {
    QuietStderr quiet;
    if (ready_) {
        ready_ = false;
        Pa_Terminate();
    }
    check(Pa_Initialize());
    ready_ = true;
}

std::string AudioLibrary::default_input_name() const {
    if (!ready_) return "default";
    PaDeviceIndex idx = Pa_GetDefaultInputDevice();
    if (idx == paNoDevice) return "default";
    const PaDeviceInfo* info = Pa_GetDeviceInfo(idx);
    if (!info || !info->name || !*info->name) return "default";
    return info->name;
}

InputStream::InputStream(const AudioLibrary&, int rate, int frames_per_block) {
    QuietStderr quiet;
    PaStream* s = nullptr;
    check(Pa_OpenDefaultStream(&s, 1, 0, paInt16, rate, static_cast<unsigned long>(frames_per_block), nullptr,
                               nullptr));
    PaError err = Pa_StartStream(s);
    if (err != paNoError) {
        Pa_CloseStream(s);
        check(err);
    }
    stream_ = s;
}

InputStream::~InputStream() {
    if (!stream_) return;
    QuietStderr quiet;
    Pa_CloseStream(static_cast<PaStream*>(stream_));
}

std::vector<std::int16_t> InputStream::read(int frames) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(frames), 0);
    PaError err = Pa_ReadStream(static_cast<PaStream*>(stream_), out.data(), static_cast<unsigned long>(frames));
    // Frames lost because the reader came late are no failure: use what was read.
    if (err != paNoError && err != paInputOverflowed) check(err);
    return out;
}

long InputStream::available() {
    if (!stream_) return 0;
    long n = Pa_GetStreamReadAvailable(static_cast<PaStream*>(stream_));
    // An overflow seen here is recovered by the library, as in a read: nothing to count yet.
    if (n == paInputOverflowed) return 0;
    if (n < 0) check(static_cast<PaError>(n));
    return n;
}

void InputStream::close() {
    if (!stream_) return;
    auto* s = static_cast<PaStream*>(stream_);
    stream_ = nullptr;
    PaError stop, closed;
    {
        QuietStderr quiet;
        stop = Pa_StopStream(s);
        closed = Pa_CloseStream(s);
    }
    check(stop);
    check(closed);
}

}  // namespace zandrel_audio
