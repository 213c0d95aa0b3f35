/*
 * Steers a fake ALSA capture device purely through files in a home folder. A mode change replaces
 * a one-word control file, and the device's activity is read back by counting lines in the log
 * beside it. The generated .asoundrc ties both to the plugin by naming its library and the control
 * file's path.
 */
#include "support/controlled_microphone.h"

#include "platform/text.h"

namespace testsupport {

void MicControl::set(MicMode mode) const {
    const char* word = mode == MicMode::Tone      ? "tone"
                       : mode == MicMode::Silence ? "silence"
                       : mode == MicMode::Stall   ? "stall"
                                                  : "fail";
    // Whole or not at all: the plugin reads the file on every call.
    const fs::path tmp = control_.string() + ".tmp";
    write_text(tmp, std::string(word) + "\n");
    // The temporary file lies in the same folder, so the rename stays on one filesystem and
    // replaces the old file in one step.
    fs::rename(tmp, control_);
}

int MicControl::count(const std::string& prefix) const {
    const fs::path log = control_.string() + ".log";
    if (!fs::exists(log)) return 0;
    int n = 0;
    for (const auto& line : text::split(read_text(log), "\n"))
        if (text::starts_with(line, prefix)) ++n;
    return n;
}

int MicControl::opens() const { return count("open"); }
int MicControl::failed_calls() const { return count("fail"); }

MicControl write_controlled_microphone(const fs::path& home, MicMode mode) {
    MicControl control(home);
    control.set(mode);
    write_text(home / ".asoundrc", "pcm_type.zandrel_mic {\n  lib \"" CONTROLLED_MIC_PLUGIN "\"\n}\n"
                                   "pcm.!default {\n  type zandrel_mic\n  control \"" +
                                       (home / "mic.control").string() + "\"\n}\n");
    return control;
}

// Member order matters: dir_ exists before the files are written into it, and home_, declared
// last, is destroyed before the folder.
ControlledMicrophone::ControlledMicrophone(MicMode mode) : control_(write_controlled_microphone(dir_.path(), mode)) {
    home_ = std::make_unique<ScopedEnv>("HOME", dir_.path().string());
}

}  // namespace testsupport
