// Helpers of the speech output tests: a capture of the "Zandrel.TTS" log, desktop
// facilities that pretend to be another system, and recording stand-ins for the
// command-line speakers put first on PATH.
#pragma once

#include "support/log_capture.h"

#include "platform/crypto.h"
#include "platform/logging.h"
#include "platform/speech_platform.h"
#include "platform/text.h"
#include "support/test_support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tts_test {

namespace fs = std::filesystem;

struct LogLine {
    int level;
    std::string message;
};

class LogCapture : public testsupport::LogCapture {
public:
    LogCapture() : testsupport::LogCapture("Zandrel.TTS") {}
    std::vector<LogLine> lines() const {
        std::vector<LogLine> out;
        for (const auto& r : records()) out.push_back({r.level, r.message});
        return out;
    }
    // A negative level, the default, is passed on as NOTSET, so callers need not name a level to
    // search the whole capture.
    std::vector<std::string> messages(int level = -1) const {
        return testsupport::LogCapture::messages(level < 0 ? logging::NOTSET : level);
    }
    // Compares complete messages, so an expected text also proves that nothing was cut off or
    // appended.
    bool has(const std::string& message, int level = -1) const {
        auto m = messages(level);
        return std::find(m.begin(), m.end(), message) != m.end();
    }
    // For messages whose tail varies, such as a path. rfind with position 0 tests only the start
    // of the message and does not search further.
    bool has_prefix(const std::string& prefix, int level = -1) const {
        for (const auto& m : messages(level))
            if (m.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // Lines at INFO and above (timing lines are debug).
    std::vector<std::string> visible() const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.level >= logging::INFO) out.push_back(l.message);
        return out;
    }
};

// An in-process engine that records what it is told, in one event list shared with playback.
struct Events {
    // Guards list, since speech and playback may be recorded from a worker thread while the test
    // reads.
    std::mutex mu;
    std::vector<std::string> list;
    void add(std::string e) {
        std::lock_guard l(mu);
        list.push_back(std::move(e));
    }
    void clear() {
        std::lock_guard l(mu);
        list.clear();
    }
    // Returns a copy taken under the lock, so the caller can compare it while events are still
    // being added.
    std::vector<std::string> get() {
        std::lock_guard l(mu);
        return list;
    }
};

class FakeEngine : public speech_platform::SpeechEngine {
public:
    explicit FakeEngine(std::shared_ptr<Events> events) : events_(std::move(events)) {}
    std::optional<std::vector<speech_platform::EngineVoice>> engine_voices;
    // The two flags make a call throw, to show how the service copes with an engine that refuses a
    // voice or fails to shut down.
    bool fail_voice_property = false;
    bool fail_stop = false;
    std::vector<std::pair<std::string, speech_platform::PropertyValue>> properties;
    std::string current_voice;

    // The failure comes before anything is stored, so a refused voice leaves both properties and
    // current_voice as they were. A "voice" value has to hold a string, or std::get throws.
    void set_property(const std::string& name, const speech_platform::PropertyValue& value) override {
        if (name == "voice" && fail_voice_property) throw std::runtime_error("unknown voice token");
        properties.emplace_back(name, value);
        if (name == "voice") current_voice = std::get<std::string>(value);
    }
    std::optional<std::vector<speech_platform::EngineVoice>> voices() override { return engine_voices; }
    // Keeps only the latest text and records nothing; the event appears in run_and_wait. After
    // say("a") and say("b"), one run adds a single event ending in ":b".
    void say(const std::string& text) override { queued_ = text; }
    void run_and_wait() override { events_->add("sapi5[" + current_voice + "]:" + queued_); }
    // Records the event first, so a test can see that stopping was attempted even when it fails.
    void stop() override {
        events_->add("stop");
        if (fail_stop) throw std::runtime_error("stop failed");
    }

private:
    std::shared_ptr<Events> events_;
    std::string queued_;
};

class FakeRegistry : public speech_platform::EngineRegistry {
public:
    std::map<std::string, std::shared_ptr<speech_platform::SpeechEngine>> entries;
    // Hands out a copy of the keys, so a caller may remove entries while walking through them.
    std::vector<std::string> keys() const override {
        std::vector<std::string> k;
        for (const auto& [key, _] : entries) k.push_back(key);
        return k;
    }
    // An unknown key throws std::out_of_range, while remove below ignores one.
    std::shared_ptr<speech_platform::SpeechEngine> entry(const std::string& key) const override {
        return entries.at(key);
    }
    void remove(const std::string& key) override { entries.erase(key); }
};

// Facilities of another system: its name, an engine factory that may fail, recorded playback.
class FakePlatform : public speech_platform::Facilities {
public:
    explicit FakePlatform(std::string os) : os_(std::move(os)) {}
    std::shared_ptr<Events> events = std::make_shared<Events>();
    bool engine_available = true;
    bool playback_fails = false;
    std::optional<std::vector<speech_platform::EngineVoice>> engine_voices;
    // Mutable, like the two members below, because obtain_engine is const in the interface but has
    // to record what it did.
    mutable FakeRegistry registry;
    mutable std::vector<std::shared_ptr<FakeEngine>> engines;  // every engine handed out
    // Counts attempts, including those that fail; engines holds only the successful ones.
    mutable int obtain_calls = 0;

    std::string os_name() const override { return os_; }
    std::shared_ptr<speech_platform::SpeechEngine> obtain_engine() const override {
        ++obtain_calls;
        if (!engine_available) throw speech_platform::FacilityError("engine library missing");
        auto e = std::make_shared<FakeEngine>(events);
        // The voice list is copied at this moment, so a later change to the platform's list
        // affects only engines obtained afterwards.
        e->engine_voices = engine_voices;
        engines.push_back(e);
        // The new engine is already in the list, so numbering starts at "engine1". Code under test
        // is expected to remove this entry when it shuts the engine down; engines still keeps the
        // object alive for inspection.
        registry.entries["engine" + std::to_string(engines.size())] = e;
        return e;
    }
    speech_platform::EngineRegistry* engine_registry() const override { return &registry; }
    void play_wav_memory(const std::string& wav) const override {
        if (playback_fails) throw speech_platform::FacilityError("device busy");
        // Skips the 44 header bytes, so fake_wav("pcm") is recorded as "play:pcm". A shorter input
        // makes substr throw std::out_of_range.
        events->add("play:" + wav.substr(44));
    }

private:
    std::string os_;
};

// A WAV image: a 44-byte header stand-in followed by the payload.
inline std::string fake_wav(const std::string& payload) { return std::string(44, 'H') + payload; }

// The text a synthesis script speaks.
inline std::string script_text(const std::string& script) {
    // The leading "$text = " matters: a script that selects a voice decodes the voice id with the
    // same expression, and earlier in the text.
    const std::string marker = "$text = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('";
    auto a = script.find(marker);
    if (a == std::string::npos) return "";
    a += marker.size();
    auto b = script.find("'", a);
    std::string out;
    crypto::base64_decode(script.substr(a, b - a), out);
    return out;
}

// The file name the script joins to its temporary folder.
inline std::string script_file_name(const std::string& script) {
    // Ends with the opening quote, so the name runs up to the next quote. It may include a
    // subfolder in front of the file name. A script without the marker gives an empty string.
    const std::string marker = "GetTempPath()) '";
    auto a = script.find(marker);
    if (a == std::string::npos) return "";
    a += marker.size();
    return script.substr(a, script.find("'", a) - a);
}

// The execute bits are needed because a PATH lookup does not run a plain file.
inline void make_executable(const fs::path& p, const std::string& body) {
    testsupport::write_text(p, body);
    ::chmod(p.c_str(), 0755);
}

// Stand-ins for command-line programs, first on PATH for the test's lifetime. Each program
// appends its arguments (NUL-terminated, then a lone \x01) to <dir>/<name>.argv and its
// standard input to <dir>/<name>.stdin.
class StandIns {
public:
    // The comma expression creates the folder before PATH is changed. The old PATH stays behind
    // it, because the recorder scripts themselves call cat. dir_ is declared first, so it is set
    // before path_ is built.
    explicit StandIns(const fs::path& dir)
        : dir_(dir / "bin"), path_("PATH", (fs::create_directories(dir / "bin"), (dir / "bin").string()) + ":" +
                                               std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) {}

    // Files are appended to, so several runs add up. extra runs after the recording, which means
    // that output or an exit code placed there cannot lose the record of the call.
    void add_recorder(const std::string& name, bool read_stdin = false, const std::string& extra = "") {
        const fs::path base = dir_ / name;
        // The end mark is written even when there are no arguments, so such a run still counts as
        // a call. The paths stand in single quotes and must not contain one themselves.
        std::string body = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> '" + base.string() +
                           ".argv'; done\nprintf '\\001\\0' >> '" + base.string() + ".argv'\n";
        if (read_stdin) body += "cat >> '" + base.string() + ".stdin'\n";
        body += extra;
        make_executable(base, body);
    }
    void add_script(const std::string& name, const std::string& body) { make_executable(dir_ / name, body); }

    // One argument vector per run.
    std::vector<std::vector<std::string>> calls(const std::string& name) const {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(dir_ / (name + ".argv"), std::ios::binary);
        // The file appears with the first run, so a missing file means the program was never
        // called.
        if (!in) return out;
        std::stringstream ss;
        ss << in.rdbuf();
        std::string all = ss.str();
        std::vector<std::string> cur;
        std::size_t pos = 0;
        while (pos < all.size()) {
            auto end = all.find('\0', pos);
            // A tail without its closing NUL is an unfinished write and is dropped.
            if (end == std::string::npos) break;
            std::string item = all.substr(pos, end - pos);
            pos = end + 1;
            // The mark closes one run: "-v", "es", mark becomes one call with two arguments.
            // Because items are split at NUL, empty arguments and those with line breaks survive.
            if (item == "\x01") {
                out.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(item);
            }
        }
        return out;
    }
    // Joins the input of all runs without separators, and is empty if the program read nothing.
    std::string stdin_of(const std::string& name) const {
        std::ifstream in(dir_ / (name + ".stdin"), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
    testsupport::ScopedEnv path_;
};

}  // namespace tts_test
