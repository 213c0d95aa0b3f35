/*
 * Builds home folders whose .asoundrc feeds ALSA's default capture device from a file or a FIFO,
 * and makes the samples to put there. The writers share one device definition and differ only in
 * what the infile is. FileMicrophone adds a temporary folder and points HOME at it once the files
 * are in place.
 */
#include "support/file_microphone.h"

#include "platform/process.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testsupport {

FileMicrophone::FileMicrophone(const Samples& samples) {
    write_file_microphone(dir_.path(), samples);
    home_ = std::make_unique<ScopedEnv>("HOME", dir_.path().string());
}

namespace {

// The plug type converts to whatever format and rate the caller asks for, the file type hands out
// the infile's bytes in place of captured ones, and the null slave means that no hardware is
// needed.
void write_file_device(const fs::path& home, const fs::path& infile) {
    write_text(home / ".asoundrc",
               "pcm.!default {\n  type plug\n  slave.pcm \"mic\"\n}\n"
               "pcm.mic {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \"" +
                   infile.string() + "\"\n  format \"raw\"\n}\n");
}

}  // namespace

void write_file_microphone(const fs::path& home, const Samples& samples) {
    const fs::path raw = home / "mic.raw";
    {
        // The inner scope closes the stream, so every sample is flushed before the device that
        // reads the file is defined.
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()),
                  static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
    }
    write_file_device(home, raw);
}

void write_blocking_microphone(const fs::path& home) {
    const fs::path fifo = home / "mic.fifo";
    // mkfifo fails when the path already exists, so a second call for the same home throws.
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + fifo.string());
    write_file_device(home, fifo);
}

void write_wake_home(const fs::path& home, const Samples& samples, const std::string& tts_engine,
                     const std::string& extra_config) {
    write_file_microphone(home, samples);
    const fs::path model = third_party_dir() / "test-models" / "openwakeword" / "hey_jarvis_v0.1.onnx";
    // extra_config follows a finished line, so it must hold complete top-level YAML lines of its
    // own.
    write_text(home / "profile" / "Documents" / "KELVA-AI" / "config.yaml",
               "tts_engine: " + tts_engine + "\nindex_on_shutdown: false\nwake_word: hey jarvis\noww_model_path: '" +
                   model.string() + "'\n" + extra_config);
}

FileMicrophone::~FileMicrophone() = default;

Samples speech_samples(const std::string& text, const std::string& voice) {
    TempDir tmp;
    const fs::path wav = tmp / "say.wav";
    const fs::path raw = tmp / "say.raw";
    auto r = process::run({"espeak-ng", "-v", voice, "-w", wav.string(), text});
    if (r.exit_code != 0) throw std::runtime_error("espeak-ng failed: " + r.err + r.error);
    // Converts the WAV file to headerless 16 kHz mono 16-bit samples, the layout that tone_samples
    // and the file device use too.
    r = process::run({"sox", wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw",
                      raw.string()});
    if (r.exit_code != 0) throw std::runtime_error("sox failed: " + r.err + r.error);
    std::string bytes = read_text(raw);
    // Two bytes make one sample; the division drops an odd last byte, which keeps the copy within
    // both buffers.
    Samples out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

Samples tone_samples(double seconds, double amplitude, double hz) {
    // The length is cut to whole samples: 0.5 s gives 8000. The amplitude must stay within the
    // 16-bit range, as the cast below does not clamp.
    Samples out(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000.0));
    return out;
}

Samples concat(std::initializer_list<Samples> parts) {
    Samples out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace testsupport
