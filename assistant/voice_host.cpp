// The voice roads' host over the App: its microphone, speaker identifier, speech-to-text
// client, conversation, commands, jobs, window and log; and the two short reactions of the
// road (acknowledgement, empty transcript).
#include "assistant/voice_loop.h"

#include "assistant/app.h"
#include "assistant/background_jobs.h"
#include "assistant/custom_models.h"
#include "assistant/gui_mode.h"
#include "assistant/speaker_diagnosis.h"
#include "branding/zandrel_config.h"
#include "llm/py_text.h"
#include "platform/text.h"
#include "platform/tone.h"
#include "voice/zandrel_whisper.h"

namespace zandrel_voice_loop {

// An empty or unknown value falls through to the spoken answer, while " Beep " is trimmed and
// lowered to "beep" and plays the tone.
void voice_acknowledge(const std::string& voice_ack, const SpeakFn& speak, const LogFn& logd, const ToneFn& tone) {
    const std::string mode = text::lower(text::strip(voice_ack));
    if (mode == "beep" || mode == "tone") {
        // A failing tone must not end the turn that asked for it, so the error stops here; there
        // is no fall back to speech.
        try {
            if (tone) tone(880, 80);
            else tone::start_tone(880, 80);
        } catch (const std::exception& e) {
            logd(std::string("Voice ack beep unavailable: ") + e.what());
        }
        return;
    }
    if (mode == "off" || mode == "none" || mode == "silent") return;
    speak("Yes?", "en");
}

// With a null client the readiness check is skipped and the general apology is spoken. A
// std::exception thrown inside the guarded part ends in that same apology, so a failed check still
// gives the user an answer.
void handle_empty_transcript(const zandrel_whisper::ZandrelWhisper* whisper, const LogFn& log, const SpeakFn& speak) {
    try {
        if (whisper && !whisper->is_ready()) {
            log("Whisper server unreachable \u2014 speech recognition unavailable.");
            speak("I'm having trouble with speech recognition.", "en");
            return;
        }
    } catch (const std::exception&) {
    }
    speak("Sorry, I did not catch that.", "en");
}

namespace {

// Adapts the App to VoiceHost by forwarding each call at the time it is made. It keeps only a
// reference, so the App must outlive it. The microphone calls from read_available() to
// reset_wake_word(), and capture_speech(), dereference app_.audio unchecked: callers must have
// seen has_audio() return true first.
class AppVoiceHost : public VoiceHost {
public:
    explicit AppVoiceHost(zandrel_app::App& app) : app_(app) {}

    bool has_audio() const override { return app_.audio != nullptr; }
    long read_available() override { return app_.audio->read_available(); }
    zandrel_audio::AudioBlock read_chunk() override { return app_.audio->read_chunk(); }
    bool detect_wake_word(const zandrel_audio::AudioBlock& block) override { return app_.audio->detect_wake_word(block); }
    void reset_wake_word() override { app_.audio->reset_wake_word(); }
    // Unlike its neighbours this checks the pointer itself, so it answers false when there is no
    // audio object.
    bool stream_open() const override { return app_.audio && app_.audio->has_stream(); }
    // The caller chooses only the silence and settle times; the other two numbers are fixed here.
    // The stop token lets a shutdown cut the recording short.
    std::optional<Utterance> capture_speech(double silence_sec, double settle_sec) override {
        return app_.audio->capture_speech(60.0, silence_sec, 0.7, settle_sec, app_.stop_source.get_token());
    }
    std::map<std::string, double> capture_timing() override { return app_.config.capture_timing(); }

    // False both without a speaker module and with one that has no profiles. identify() and
    // log_speaker_diagnosis() rely on this answer, because they dereference the module unchecked.
    bool has_speaker_profiles() override { return app_.speaker && !app_.speaker->profiles.empty(); }
    std::pair<std::string, double> identify(const Utterance& audio) override {
        auto r = app_.speaker->identify(audio);
        return {r.name, r.confidence};
    }
    void log_speaker_diagnosis(const Utterance& audio, double confidence, const std::string& name) override {
        zandrel_speaker_diagnosis::_log_speaker_diagnosis(*app_.speaker, audio, confidence, name, app_.logd_fn());
    }
    // Without a client the result is an empty string, which the wake road finds too short and
    // passes to handle_empty_transcript().
    std::string transcribe(const Utterance& audio) override {
        return app_.whisper ? app_.whisper->transcribe(audio, app_.stop_source.get_token()) : "";
    }

    void voice_acknowledge() override {
        const Json v = app_.config.cfg("voice_ack", "speech");
        // The qualified name is needed: inside the class the plain name finds this member, not the
        // free function. A setting that truthy() rejects becomes "speech", which matches none of
        // the tone or silent words and so gives the spoken answer; silence has to be asked for by
        // a word such as "off".
        zandrel_voice_loop::voice_acknowledge(zandrel_config::truthy(v) ? zandrel_tools::py_str(v) : "speech", speak_fn(),
                                              app_.logd_fn());
    }
    void handle_empty_transcript() override {
        // The raw pointer may be null; the free function handles that case.
        zandrel_voice_loop::handle_empty_transcript(app_.whisper.get(), app_.log_fn(), speak_fn());
    }
    void process_text(const std::string& text, const std::string& speaker_name) override {
        app_.process_text(text, speaker_name);
    }
    void handle_command(const std::string& text) override { app_.handle_command(text); }
    void maybe_run_scheduled_backup() override {
        if (app_.jobs) app_.jobs->maybe_run_scheduled_backup();
    }
    void download_custom_models() override {
        // Unless configured otherwise, into the shared folder the bootstrapper and the indexer read.
        const std::string dir =
            app_.config.cfg_str("models_dir", zandrel_custom_models::shared_models_dir().string());
        zandrel_custom_models::_download_custom_models(app_, dir);
    }

    void push_transcript(const std::string& text) override {
        // Without a window the line is dropped, so the shared road can call this in console mode
        // too.
        if (app_.gui_mode) app_.gui_mode->window().push_transcript(text);
    }
    bool closing() const override { return app_.gui_mode && app_.gui_mode->window().closing(); }
    // Either signal is enough: the flag and the stop source can be set independently, and the road
    // has to end for both.
    bool interrupted() const override { return app_.interrupted.load() || app_.stop_source.stop_requested(); }

    std::string wake_word() override { return zandrel_tools::py_str(app_.config.cfg("wake_word", "hey tavio")); }
    void log(const std::string& msg) override { app_.log(msg); }
    void logd(const std::string& msg) override { app_.logd(msg); }
    void log_error(const std::string& msg, const std::string& trace) override {
        // Without a logger the record is dropped.
        if (app_.logger) app_.logger->log(logging::ERROR, msg, trace);
    }

private:
    // The returned function captures this host, so it must not be kept beyond the host's life. The
    // uses above pass it straight into a call.
    SpeakFn speak_fn() {
        return [this](const std::string& t, const std::string& lang) { app_.speak(t, lang); };
    }
    zandrel_app::App& app_;
};

}  // namespace

// The host refers to the app and does not own it; destroy the host first.
std::unique_ptr<VoiceHost> make_app_voice_host(zandrel_app::App& app) { return std::make_unique<AppVoiceHost>(app); }

}  // namespace zandrel_voice_loop
