/*
 * Gives Facilities its default behaviour: child processes run through process::run, while the
 * speech engine and WAV playback throw and beep returns false. One shared object serves every
 * caller of system_facilities.
 */
#include "platform/speech_platform.h"

#include <sys/utsname.h>

namespace speech_platform {

std::string system_name() {
    struct utsname u {};
    // A failed call gives an empty name, not an exception.
    if (::uname(&u) != 0) return "";
    return u.sysname;
}

process::RunResult Facilities::run_hidden(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds timeout) const {
    process::SpawnOptions options;
    options.stdin_mode = "inherit";  // the scripts never read it
    options.stdout_mode = "pipe";
    options.stderr_mode = "pipe";
    return process::run(argv, timeout, {}, options);
}

std::shared_ptr<SpeechEngine> Facilities::obtain_engine() const {
    throw FacilityAbsent("SAPI 5 is not available on this platform");
}

void Facilities::play_wav_memory(const std::string&) const {
    throw FacilityError("PlaySound is not available on this platform");
}

bool Facilities::beep(int, int) const { return false; }

std::shared_ptr<const Facilities> system_facilities() {
    // Built at the first call; the language makes this initialisation safe between threads.
    static const auto instance = std::make_shared<const Facilities>();
    return instance;
}

}  // namespace speech_platform
