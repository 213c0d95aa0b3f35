// The desktop speech facilities the speech output service drives: the operating system's
// name, hidden PowerShell children, the in-process SAPI 5 engine with its registry of active
// engines, in-memory WAV playback and the acknowledgement beep.
//
// The Linux form reports the Windows-only facilities absent: obtaining an engine throws
// FacilityAbsent, playback throws FacilityError, beep returns false. Hidden children are
// ordinary argv children here (there is no console window to hide). A Facilities object is
// immutable after construction and may be shared between threads.
#pragma once

#include "platform/process.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace speech_platform {

struct FacilityError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The running system cannot have the facility at all (not a failure of one it has).
struct FacilityAbsent : FacilityError {
    using FacilityError::FacilityError;
};

// The operating system's name as the platform reports it: "Windows", "Darwin", "Linux", ...
std::string system_name();

// One installed voice of the in-process engine; any property may be missing.
struct EngineVoice {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> culture;
    std::optional<std::vector<std::string>> languages;
};

using PropertyValue = std::variant<int, double, std::string>;

// The in-process engine ("rate" words per minute, "volume" 0.0..1.0, "voice" a voice id).
// Used from whichever thread speaks (and stopped from the shutdown thread); an
// implementation guards its own state.
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    virtual void set_property(const std::string& name, const PropertyValue& value) = 0;
    // The "voices" property; no value when the engine reports none.
    virtual std::optional<std::vector<EngineVoice>> voices() = 0;
    virtual void say(const std::string& text) = 0;
    // Speaks everything queued; blocks until done.
    virtual void run_and_wait() = 0;
    virtual void stop() = 0;
};

// The engine library's own references to the engines it handed out.
class EngineRegistry {
public:
    virtual ~EngineRegistry() = default;
    virtual std::vector<std::string> keys() const = 0;
    virtual std::shared_ptr<SpeechEngine> entry(const std::string& key) const = 0;
    virtual void remove(const std::string& key) = 0;
};

class Facilities {
public:
    virtual ~Facilities() = default;

    virtual std::string os_name() const { return system_name(); }

    // Runs argv without a console window (CREATE_NO_WINDOW on Windows), capturing both
    // streams, killed after the time-out.
    virtual process::RunResult run_hidden(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds timeout) const;

    // Obtains an in-process engine; throws FacilityAbsent on a system that has no such
    // engine, FacilityError when obtaining it fails.
    virtual std::shared_ptr<SpeechEngine> obtain_engine() const;
    // The engine library's registry of active engines; null where it keeps none.
    virtual EngineRegistry* engine_registry() const { return nullptr; }

    // Plays a complete WAV image synchronously; throws FacilityError on failure.
    virtual void play_wav_memory(const std::string& wav) const;

    // A short tone on the default device; false where no tone facility exists.
    virtual bool beep(int frequency_hz, int duration_ms) const;
};

// The facilities of the running system.
std::shared_ptr<const Facilities> system_facilities();

}  // namespace speech_platform
