// The voice roads against a scripted host: the window worker serves spoken and typed requests
// one at a time in order, the wake road cleans and screens transcripts, errors are logged and
// the roads go on, and the console loop ends on the exit request. Also built alone under
// ThreadSanitizer (the worker runs on its own thread here, as in the program).
#include "assistant/conversation.h"
#include "assistant/voice_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace zandrel_voice_loop;

namespace {

// A spoken request the scripted microphone delivers: a wake hit, then this utterance (none:
// nothing heard after the hit) that the recogniser turns into `transcript`.
struct Spoken {
    // transcribe() dereferences this without a check, so it relies on capture_speech() having
    // returned an utterance first. An empty string still counts as speech heard; nullopt does not.
    std::optional<std::string> transcript;
};

// Shared by the test thread and the thread running the loop. mu_ guards the request queue, the
// hold flag and the recorded vectors; the counters and stop flags are atomics. A spoken request
// moves from pending_ to current_ in detect_wake_word(), and capture_speech() and transcribe()
// then answer from current_.
class ScriptedHost : public VoiceHost {
public:
    // A plain bool read from the loop's thread, so set it before that thread starts.
    bool audio = true;
    std::atomic<bool> stream{true};
    // identify() returns the front entry, which must exist; has_speaker_profiles() answers false
    // for an empty list to keep callers away from it.
    std::vector<std::pair<std::string, double>> profiles_answer;  // empty: no profiles

    // Test thread: what the microphone hears next.
    void say(Spoken s) {
        std::lock_guard<std::mutex> lk(mu_);
        pending_.push_back(std::move(s));
    }
    // Test thread: the next turn waits until release_turn().
    void hold_next_turn() {
        // The flag holds back whichever turn reaches process_text() until it is cleared. The turn
        // is recorded before it waits, so a test can see that it has begun while it is still held.
        std::lock_guard<std::mutex> lk(mu_);
        hold_ = true;
    }
    void release_turn() {
        {
            // The inner scope drops the mutex before the notify, so the woken turn can take it at
            // once.
            std::lock_guard<std::mutex> lk(mu_);
            hold_ = false;
        }
        cv_.notify_all();
    }
    // The predicate takes the lock itself, so it runs between waits.
    bool wait_until(const std::function<bool()>& pred) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::unique_lock<std::mutex> lk(mu_);
            // The wait is capped at 10 ms because a change may be notified between the predicate
            // and this wait, and some, such as the reads_ counter, are never notified at all. The
            // cap turns a missed wake-up into a short delay.
            cv_.wait_for(lk, std::chrono::milliseconds(10));
        }
        return true;
    }
    void set_closing() { closing_ = true; }

    std::vector<std::string> turns() const { return locked(turns_); }
    std::vector<std::string> pushed() const { return locked(pushed_); }
    std::vector<std::string> logged() const { return locked(log_); }
    std::vector<std::string> commands() const { return locked(commands_); }
    int max_overlap() const { return max_overlap_; }
    bool logged_line(const std::string& s) const {
        for (const auto& l : logged())
            if (l.find(s) != std::string::npos) return true;
        return false;
    }

    // These callbacks run with mu_ released, so they may throw or call back into the host. The
    // std::function objects themselves are unguarded: assign them before the loop's thread starts.
    std::function<void(const std::string&)> on_command;
    std::function<void()> on_backup;
    std::function<void(const std::string&)> on_turn;

    // --- VoiceHost ---
    bool has_audio() const override { return audio; }
    long read_available() override {
        std::lock_guard<std::mutex> lk(mu_);
        // One block is on offer per waiting request, so two requests give 2 * CHUNK_SIZE and an
        // empty queue gives 0.
        return static_cast<long>(pending_.size()) * zandrel_audio::CHUNK_SIZE;
    }
    zandrel_audio::AudioBlock read_chunk() override {
        // Reading takes nothing from pending_; a request is used up when detect_wake_word() scores
        // a block. Reads and scores are counted apart so that a test can tell reading from
        // listening.
        ++reads_;
        return zandrel_audio::AudioBlock(zandrel_audio::CHUNK_SIZE, 0.0f);
    }
    bool detect_wake_word(const zandrel_audio::AudioBlock&) override {
        std::lock_guard<std::mutex> lk(mu_);
        ++scored_;
        if (pending_.empty()) return false;
        // A hit replaces the previous request, so each hit must be carried through capture and
        // transcription before the next block is scored.
        current_ = pending_.front();
        pending_.pop_front();
        return true;
    }
    void reset_wake_word() override { note("reset"); }
    bool stream_open() const override { return stream; }
    std::optional<Utterance> capture_speech(double silence_sec, double settle_sec) override {
        // note() locks mu_, which is not recursive, so it has to come before the lock below.
        // std::to_string prints six decimals, hence "capture 1.500000 0.350000" in the
        // expectations.
        note("capture " + std::to_string(silence_sec) + " " + std::to_string(settle_sec));
        // The stop is raised but the normal answer is still returned, so the caller has to notice
        // it through interrupted().
        if (stop_during == "capture") stopped = true;
        std::lock_guard<std::mutex> lk(mu_);
        if (!current_.transcript) return std::nullopt;
        return Utterance(1600, 100.0f);
    }
    std::map<std::string, double> capture_timing() override { return {{"silence_sec", 1.5}, {"settle_sec", 0.35}}; }
    bool has_speaker_profiles() override { return !profiles_answer.empty(); }
    std::pair<std::string, double> identify(const Utterance&) override {
        note("identify");
        return profiles_answer.front();
    }
    void log_speaker_diagnosis(const Utterance&, double confidence, const std::string& name) override {
        note("diagnosis " + name);
    }
    std::string transcribe(const Utterance&) override {
        note("transcribe");
        if (stop_during == "transcribe") stopped = true;
        std::lock_guard<std::mutex> lk(mu_);
        return *current_.transcript;
    }
    void voice_acknowledge() override { note("ack"); }
    void handle_empty_transcript() override { note("empty transcript"); }
    void process_text(const std::string& text, const std::string& speaker_name) override {
        const int now = ++in_turn_;
        int seen = max_overlap_.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
        // the stored value is at least now: with 1 stored and now 2 it writes 2, and with 2
        // already stored it writes nothing.
        while (now > seen && !max_overlap_.compare_exchange_weak(seen, now)) {
        }
        {
            std::unique_lock<std::mutex> lk(mu_);
            turns_.push_back(speaker_name + ": " + text);
            cv_.notify_all();
            // Waiting releases mu_, so the test thread can still read turns() and call
            // release_turn(). With no hold set, this returns at once.
            cv_.wait(lk, [this] { return !hold_; });
        }
        --in_turn_;
        // Called after the counter has gone down, so a callback that throws does not leave
        // in_turn_ raised and spoil max_overlap_ for later turns.
        if (on_turn) on_turn(text);
    }
    void handle_command(const std::string& text) override {
        {
            std::lock_guard<std::mutex> lk(mu_);
            commands_.push_back(text);
            // Commands go into turns_ as well, so one list shows their order among spoken and
            // typed turns. Both entries are made before on_command runs and survive a throw from
            // it.
            turns_.push_back("command: " + text);
        }
        cv_.notify_all();
        if (on_command) on_command(text);
    }
    void maybe_run_scheduled_backup() override {
        ++idle_passes_;
        if (on_backup) on_backup();
    }
    void download_custom_models() override {
        note("custom models");
        // Thrown on each call, after the note, so a test can confirm the attempt was made and that
        // requests are still served after the failure.
        throw std::runtime_error("portal down");
    }
    void push_transcript(const std::string& text) override {
        std::lock_guard<std::mutex> lk(mu_);
        pushed_.push_back(text);
        cv_.notify_all();
    }
    bool closing() const override { return closing_.load(); }
    bool interrupted() const override { return stopped.load(); }
    std::string wake_word() override { return "hey jarvis"; }
    void log(const std::string& msg) override { note(msg); }
    void logd(const std::string& msg) override { note("[debug] " + msg); }
    void log_error(const std::string& msg, const std::string& trace) override { note("[error] " + msg + " | " + trace); }

    std::atomic<int> idle_passes_{0};
    std::atomic<int> reads_{0}, scored_{0};
    // The program is told to stop while this step runs ("capture", "transcribe"; empty: never).
    std::string stop_during;
    std::atomic<bool> stopped{false};

private:
    // Must not be called with mu_ held: it locks the same mutex and would deadlock.
    void note(const std::string& s) {
        std::lock_guard<std::mutex> lk(mu_);
        log_.push_back(s);
        cv_.notify_all();
    }
    // The reference is bound before the lock is taken, which is harmless because the contents are
    // read only under it. Returning a copy lets the caller inspect the result while the loop goes
    // on appending.
    std::vector<std::string> locked(const std::vector<std::string>& v) const {
        std::lock_guard<std::mutex> lk(mu_);
        return v;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Spoken> pending_;
    Spoken current_;
    bool hold_ = false;
    std::atomic<bool> closing_{false};
    std::atomic<int> in_turn_{0}, max_overlap_{0};
    std::vector<std::string> turns_, pushed_, log_, commands_;
};

// The worker on its own thread, as the window runs it; stopped by closing the queue.
struct RunningWorker {
    ScriptedHost& host;
    CommandQueue queue;
    // Declared last because members are built in order: the thread starts using host and queue as
    // soon as it is constructed.
    std::thread thread;
    explicit RunningWorker(ScriptedHost& h) : host(h), thread([this] { GuiWorker(host, queue).run(); }) {}
    ~RunningWorker() {
        // Closing comes before the join, since the close is what ends run(); joining first would
        // wait on a worker with no reason to stop.
        queue.close();
        thread.join();
    }
};

}  // namespace

TEST(GuiWorker, SpokenAndTypedRequestsAreServedInOrderOneAtATime) {
    ScriptedHost host;
    RunningWorker w(host);
    // Set before the request is spoken, so the first turn is sure to be caught and the typed lines
    // below arrive while it is running.
    host.hold_next_turn();
    host.say({"turn on the lights"});
    ASSERT_TRUE(host.wait_until([&] { return host.turns().size() == 1; }));
    // Typed while the spoken turn (its reply included) still runs: they wait their turn.
    w.queue.put("  /help  ");
    w.queue.put("what time is it");
    w.queue.put("   ");
    w.queue.put("and the date");
    host.say({"good night"});
    host.release_turn();
    // Five entries are two spoken and three typed. The blank line yields no turn, and the padded "
    // /help  " arrives trimmed as a command.
    ASSERT_TRUE(host.wait_until([&] { return host.turns().size() == 5; })) << host.turns().size();

    // One typed item is taken between two spoken requests.
    EXPECT_EQ(host.turns(), (std::vector<std::string>{"Unknown: turn on the lights", "command: /help",
                                                      "Unknown: good night", "Unknown: what time is it",
                                                      "Unknown: and the date"}));
    EXPECT_EQ(host.max_overlap(), 1);
    // The command leaves no "You:" line here, though it does appear in turns().
    EXPECT_EQ(host.pushed(), (std::vector<std::string>{"Listening...", "You: turn on the lights", "Listening...",
                                                       "You: good night", "You: what time is it", "You: and the date"}));
    EXPECT_TRUE(host.logged_line("custom models"));
    EXPECT_TRUE(host.logged_line("Listening for wake word 'hey jarvis'..."));
    EXPECT_TRUE(host.logged_line("You (Unknown): turn on the lights"));
    EXPECT_TRUE(host.logged_line("[debug] TIMING process_text total: "));
}

TEST(GuiWorker, ErrorsAreShownLoggedAndTheWorkerGoesOn) {
    ScriptedHost host;
    host.on_command = [](const std::string&) { throw std::runtime_error("no such thing"); };
    int backup_calls = 0;
    host.on_backup = [&] {
        if (++backup_calls == 1) throw std::runtime_error("backup tick broke");
    };
    host.on_turn = [](const std::string& t) {
        if (t == "explode please") throw std::runtime_error("model gone");
    };
    // Declared after backup_calls and the callbacks, so it is destroyed first and the worker has
    // been joined before anything the lambdas capture goes away.
    RunningWorker w(host);
    host.say({"explode please"});
    // Each error is awaited before the next request is queued, which fixes the order of the three
    // turns.
    ASSERT_TRUE(host.wait_until([&] { return host.logged_line("Wake loop error: model gone"); }));
    w.queue.put("/broken");
    ASSERT_TRUE(host.wait_until([&] { return host.logged_line("GUI command error: no such thing"); }));
    w.queue.put("still there?");
    // The failed turn and the failed command count too, as both are recorded before their
    // callbacks throw.
    ASSERT_TRUE(host.wait_until([&] { return host.turns().size() == 3; }));

    // The first idle pass may come after the typed lines when they arrive during a pause.
    EXPECT_TRUE(host.wait_until([&] { return host.logged_line("[error] GUI worker error: backup tick broke | backup tick broke"); }));
    EXPECT_TRUE(host.logged_line("[error] Wake loop error: model gone | model gone"));
    EXPECT_TRUE(host.logged_line("[error] GUI command error: no such thing | no such thing"));
    EXPECT_FALSE(host.logged_line("TIMING process_text total"));  // skipped after the failed turn
    auto pushed = host.pushed();
    EXPECT_NE(std::find(pushed.begin(), pushed.end(), "Error: no such thing"), pushed.end());
    EXPECT_EQ(pushed.back(), "You: still there?");
}

TEST(GuiWorker, WithoutMicrophoneTypedLinesAreServedAndClosingEndsIt) {
    ScriptedHost host;
    host.audio = false;
    CommandQueue queue;
    std::thread t([&] { GuiWorker(host, queue).run(); });
    queue.put("hello");
    ASSERT_TRUE(host.wait_until([&] { return host.turns().size() == 1; }));
    host.set_closing();
    t.join();  // ends on the flag without another typed item
    EXPECT_TRUE(host.logged_line("No microphone available. Type commands in the entry box below."));
    EXPECT_FALSE(host.logged_line("Listening for wake word"));
    EXPECT_EQ(host.turns(), std::vector<std::string>{"Unknown: hello"});
}

TEST(GuiWorker, AnExitRequestFromACommandEndsTheWorker) {
    ScriptedHost host;
    host.on_command = [](const std::string&) { throw zandrel_conversation::ExitRequest(); };
    CommandQueue queue;
    // Queued beforehand because run() occupies the test thread, leaving nobody to type the command
    // later.
    queue.put("/quit");
    GuiWorker(host, queue).run();  // returns on its own
    EXPECT_EQ(host.commands(), std::vector<std::string>{"/quit"});
}

TEST(WakeRoad, TranscriptsAreCleanedAndScreened) {
    struct Case {
        std::optional<std::string> heard;
        std::optional<std::string> turn;  // none: no turn
        const char* reaction;              // what happens instead of a turn
    } cases[] = {
        {"<eng>two    words", "two words", nullptr},
        {"  [asr] hello\tthere [eng]<asr> ", "hello there", nullptr},
        {"<ENG> [ASR] stays", "<ENG> [ASR] stays", nullptr},
        {"[asr]ok", std::nullopt, "empty transcript"},
        {"   ", std::nullopt, "empty transcript"},
        {"\u00e9t\u00e9", "\u00e9t\u00e9", nullptr},  // three characters, five bytes
        {std::nullopt, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        // A fresh host per case keeps the logs and pushed lines of one transcript out of the next.
        ScriptedHost host;
        host.say({c.heard});
        // wake_road() begins after a hit, so the test scores a block itself to move the request
        // into current_.
        ASSERT_TRUE(host.detect_wake_word({}));
        wake_road(host, true);
        const auto log = host.logged();
        const auto pushed = host.pushed();
        const std::string label = c.heard.value_or("(no speech)");
        if (c.turn) {
            EXPECT_EQ(host.turns(), std::vector<std::string>{"Unknown: " + *c.turn}) << label;
            EXPECT_EQ(pushed, (std::vector<std::string>{"Listening...", "You: " + *c.turn})) << label;
            EXPECT_EQ(log.back(), "reset") << label;  // the wake state is reset once more after the turn
        } else {
            EXPECT_TRUE(host.turns().empty()) << label;
        }
        if (c.reaction) EXPECT_TRUE(host.logged_line(c.reaction)) << label;
        if (!c.heard) {
            EXPECT_EQ(pushed, (std::vector<std::string>{"Listening...", "(no speech detected)"}));
            EXPECT_FALSE(host.logged_line("transcribe"));
            EXPECT_FALSE(host.logged_line("identify"));
        }
        // Order of the first steps: log, acknowledgement, reset, capture with the configured windows.
        ASSERT_GE(log.size(), 5u) << label;
        EXPECT_EQ(log[0], "Wake word detected!");
        EXPECT_EQ(log[1], "ack");
        EXPECT_EQ(log[3], "reset");
        EXPECT_EQ(log[4], "capture 1.500000 0.350000");
    }
}

TEST(WakeRoad, AStopDuringCaptureOrTranscriptionEndsTheRoadSilently) {
    struct Case {
        const char* step;
        std::optional<std::string> heard;
    } cases[] = {{"capture", "turn on the lights"}, {"capture", std::nullopt}, {"transcribe", "turn on the lights"},
                 {"transcribe", "[asr]"}};
    for (const auto& c : cases) {
        for (bool worker : {true, false}) {
            ScriptedHost host;
            host.stop_during = c.step;
            host.say({c.heard});
            ASSERT_TRUE(host.detect_wake_word({}));
            const std::string label = std::string(c.step) + " " + c.heard.value_or("(no speech)") + (worker ? " window" : "");
            // The stop wins over the other outcomes: "[asr]" would otherwise be reported as an
            // empty transcript, and missing speech would push "(no speech detected)".
            EXPECT_THROW(wake_road(host, worker), zandrel_conversation::Interrupted) << label;
            EXPECT_TRUE(host.turns().empty()) << label;
            EXPECT_FALSE(host.logged_line("empty transcript")) << label;
            EXPECT_FALSE(host.logged_line("You (")) << label;
            // A stop during capture must keep the recogniser from being called; a stop during
            // transcription can only show after that call.
            EXPECT_EQ(host.logged_line("transcribe"), std::string(c.step) == "transcribe") << label;
            // The window road has already pushed "Listening..." when the stop arrives, while the
            // console road pushes nothing.
            EXPECT_EQ(host.pushed(), worker ? std::vector<std::string>{"Listening..."} : std::vector<std::string>{}) << label;
        }
    }
}

TEST(WakeRoad, SpeakerIsIdentifiedOnlyWithProfiles) {
    ScriptedHost none;
    none.say({"who am i"});
    none.detect_wake_word({});
    wake_road(none, false);
    EXPECT_EQ(none.turns(), std::vector<std::string>{"Unknown: who am i"});
    EXPECT_FALSE(none.logged_line("identify"));
    EXPECT_FALSE(none.logged_line("Speaker:"));
    EXPECT_FALSE(none.logged_line("TIMING speaker id"));
    EXPECT_TRUE(none.pushed().empty());  // the console road pushes nothing

    ScriptedHost some;
    // The confidence is logged to two decimals, so 0.912 is expected as 0.91.
    some.profiles_answer = {{"alice", 0.912}};
    some.say({"who am i"});
    some.detect_wake_word({});
    wake_road(some, false);
    EXPECT_EQ(some.turns(), std::vector<std::string>{"alice: who am i"});
    EXPECT_TRUE(some.logged_line("[debug] Speaker: alice (confidence: 0.91)"));
    EXPECT_TRUE(some.logged_line("diagnosis alice"));
    EXPECT_TRUE(some.logged_line("You (alice): who am i"));
}

TEST(VoiceLoop, EndsOnTheExitRequestAndNeedsAMicrophone) {
    ScriptedHost host;
    host.on_turn = [](const std::string& t) {
        if (t == "goodbye") throw zandrel_conversation::ExitRequest();
    };
    host.say({"hello"});
    host.say({std::nullopt});
    host.say({"goodbye"});
    // Runs on the test thread and returns because the "goodbye" turn throws the exit request.
    voice_loop(host);
    EXPECT_EQ(host.turns(), (std::vector<std::string>{"Unknown: hello", "Unknown: goodbye"}));
    auto log = host.logged();
    EXPECT_EQ(log[0], "Listening for wake word 'hey jarvis'...");
    // Three requests give one timing line: "hello" completes, the second has no speech and so no
    // turn, and "goodbye" throws before its timing is logged.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.find("TIMING process_text total") != std::string::npos; }),
              1);

    ScriptedHost mute;
    mute.audio = false;
    voice_loop(mute);
    EXPECT_EQ(mute.logged(), std::vector<std::string>{"Audio module not available. Run with --interactive or -i for text mode."});
}

// While no stream is open the reads answer silence that nobody heard: the loop goes on reading
// at the block rate and scores none of it; the stream back, the next hit is heard.
TEST(VoiceLoop, ScoresNothingWhileNoStreamIsOpen) {
    ScriptedHost host;
    host.stream = false;
    host.on_turn = [](const std::string& t) {
        if (t == "goodbye") throw zandrel_conversation::ExitRequest();
    };
    host.say({"goodbye"});
    std::thread loop([&] { voice_loop(host); });
    // Kept in a variable instead of asserted here: a fatal assertion would return with the thread
    // still joinable, and destroying it would terminate the program.
    const bool read_on = host.wait_until([&] { return host.reads_.load() >= 10; });
    // Sampled before the stream opens, since the waiting "goodbye" is scored soon afterwards. That
    // request also ends the loop, which lets the join below return.
    const int scored = host.scored_.load();
    host.stream = true;
    loop.join();
    EXPECT_TRUE(read_on);
    EXPECT_EQ(scored, 0);
    EXPECT_EQ(host.turns(), std::vector<std::string>{"Unknown: goodbye"});
}
