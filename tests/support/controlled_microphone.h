// A capture device that goes through the real PortAudio and ALSA path and that a test switches
// while it is open: the controlled_mic ALSA plugin (tests/fakes/alsa_mic) as the default
// device of a home folder's .asoundrc. It delivers a tone or silence in real time, stalls, or
// fails every call with -ENODEV as a pulled USB microphone does; the plugin logs each open and
// each failed call, so a test can tell how often the program came back to it.
//
// ControlledMicrophone points HOME at its own folder while it lives (PortAudio must be
// initialised after construction); write_controlled_microphone sets up a given home folder for
// a child process started with HOME there.
#pragma once

#include "support/test_support.h"

#include <memory>
#include <string>

namespace testsupport {

enum class MicMode { Tone, Silence, Stall, Fail };

class MicControl {
public:
    explicit MicControl(fs::path home) : control_(home / "mic.control") {}
    void set(MicMode mode) const;
    // Opens of the device so far, and calls that failed because it was gone.
    int opens() const;
    int failed_calls() const;

private:
    int count(const std::string& prefix) const;
    fs::path control_;
};

// Writes .asoundrc (and the control file, in `mode`) into `home`.
MicControl write_controlled_microphone(const fs::path& home, MicMode mode = MicMode::Tone);

class ControlledMicrophone {
public:
    explicit ControlledMicrophone(MicMode mode = MicMode::Tone);
    const fs::path& home() const { return dir_.path(); }
    const MicControl& control() const { return control_; }
    void set(MicMode mode) const { control_.set(mode); }

private:
    TempDir dir_;
    MicControl control_;
    std::unique_ptr<ScopedEnv> home_;
};

}  // namespace testsupport
