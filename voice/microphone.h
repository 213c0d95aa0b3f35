// The default input device through PortAudio: 16-bit mono blocks read in blocking mode.
//
// AudioLibrary holds PortAudio's initialisation (and silences ALSA's own error printing, which
// would otherwise land on standard error for every missing device). PortAudio is initialised
// by start(), not at construction: initialising lists the devices, opening each, and an open
// may never return (a file device fed by a FIFO without a writer), so it belongs where the
// stream is opened. The list is taken once: restart() takes it anew, so that a microphone
// plugged in later can be opened. Opening, starting and closing a stream and (re)initialising
// keep PortAudio's own complaints off standard error; calls on a healthy stream are not wrapped.
// CaptureStream is one open and started capture stream (tests put stand-ins in its place);
// InputStream is PortAudio's. A read waits in the driver until the block is there, and on a
// device that went away that wait never ends (PortAudio retries the device for ever): read
// only what available() reports. Failures throw AudioError with PortAudio's text; input
// overflow is not a failure. Not thread-safe: one reader at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zandrel_audio {

struct AudioError : std::runtime_error {
    explicit AudioError(const std::string& what, bool no_device = false)
        : std::runtime_error(what), no_device(no_device) {}
    // The library knows no such device (none plugged in when it listed them).
    bool no_device;
};

class AudioLibrary {
public:
    AudioLibrary();
    ~AudioLibrary();
    AudioLibrary(const AudioLibrary&) = delete;
    AudioLibrary& operator=(const AudioLibrary&) = delete;
    // Initialises PortAudio, first terminating it when it is up; no stream may be open. Throws
    // AudioError (and is then down) when initialisation fails.
    void start();
    bool ready() const { return ready_; }
    // Name of the default input device, or "default" when it cannot be told.
    std::string default_input_name() const;

private:
    bool ready_ = false;
};

class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Reads exactly `frames` samples, waiting until they are there (call it once available()
    // reports them).
    virtual std::vector<std::int16_t> read(int frames) = 0;
    // Frames readable without waiting; throws AudioError when the stream cannot tell.
    virtual long available() = 0;
    // Stops and closes; further calls are not made. Throws AudioError on failure.
    virtual void close() = 0;
};

class InputStream : public CaptureStream {
public:
    // Opens and starts the default input at `rate` Hz, one channel, `frames_per_block` frames.
    InputStream(const AudioLibrary& lib, int rate, int frames_per_block);
    ~InputStream() override;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    std::vector<std::int16_t> read(int frames) override;
    long available() override;
    void close() override;

private:
    void* stream_ = nullptr;
};

}  // namespace zandrel_audio
