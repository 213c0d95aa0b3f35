// zandrel-core as a child process: the user's folders, config.yaml, logs and exit statuses.
#include "assistant/conversation.h"
#include "branding/zandrel_config.h"
#include "fakes/fake_llm_server.h"
#include "llm/zandrel_llm.h"
#include "platform/clock.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/hostile_yaml.h"
#include "support/llama_server.h"
#include "support/small_tmpfs.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// Drives zandrel-core as a user would, through options, typed lines and signals, and checks its
// output, exit status and the files it leaves. Home supplies a private directory and environment;
// run_core feeds the whole input and waits for the exit, while tests that must act during a run
// spawn the child themselves. Settings and server replies have to be prepared before the child
// starts. Loopback servers stand in for the language model in many tests, and a real llama server
// serves two of them.
fs::path core_binary() { return testsupport::binary_dir() / "assistant" / "zandrel-core"; }

// Starts as a bare directory with no config.yaml, so a test that writes none gets first-run
// behaviour. A test that writes one has to create userdata() first.
struct Home {
    TempDir dir;
    fs::path appdata() const { return dir / "appdata" / "KELVA-AI"; }
    fs::path userdata() const { return dir / "profile" / "Documents" / "KELVA-AI"; }
    std::map<std::string, std::string> env() const { return testsupport::isolated_core_env(dir.path()); }
};

// The input is all the child will ever read: after its last line the prompt meets end of input,
// which also ends a run with no exit word. The 90 s limit bounds a hang.
process::RunResult run_core(const Home& home, std::vector<std::string> args, const std::string& input,
                            const fs::path& binary = core_binary()) {
    args.insert(args.begin(), binary.string());
    process::SpawnOptions opt;
    opt.env = home.env();
    opt.cwd = home.dir.path();
    return process::run(args, std::chrono::seconds(90), input, opt);
}

}  // namespace

TEST(ZandrelCore, HelpAndBadOptions) {
    Home home;
    auto help = run_core(home, {"--help"}, "");
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Zandrel Voice Assistant"), std::string::npos);
    EXPECT_FALSE(fs::exists(home.appdata() / "zandrel.log"));  // no log file touched

    auto bad = run_core(home, {"--no-such-option"}, "");
    // Status 2 marks a bad command line, distinct from the 1 that an unreadable configuration
    // gives.
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("usage:"), std::string::npos);
}

TEST(ZandrelCore, TextPromptRunCreatesFoldersConfigAndLog) {
    Home home;
    // A two-character line gets the printed apology without reaching a model or speech engine.
    auto r = run_core(home, {"-i"}, "hi\n   \n/nothing\nEXIT\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Tip: Use /help for commands."), std::string::npos);
    EXPECT_NE(r.out.find("[Unknown] hi"), std::string::npos);
    EXPECT_NE(r.out.find("[Speak] Sorry, I did not catch that."), std::string::npos);
    EXPECT_NE(r.out.find("Unknown command. Type /help for available commands."), std::string::npos);
    EXPECT_NE(r.out.find("[Speak] Catch you later!"), std::string::npos);

    EXPECT_TRUE(fs::is_directory(home.userdata() / "conversations"));
    EXPECT_TRUE(fs::exists(home.userdata() / "config.yaml"));  // first-run copy of the install copy
    EXPECT_TRUE(fs::exists(home.appdata() / "state.json"));    // the exit word saves the state
    std::string log = testsupport::read_text(home.appdata() / "zandrel.log");
    EXPECT_NE(log.find(" | INFO | Zandrel build "), std::string::npos);
    EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos);
    EXPECT_NE(log.find(" | DEBUG | Network check failed \u2014 air-gapped mode"), std::string::npos);
    EXPECT_TRUE(fs::exists(home.appdata() / "wake.log"));

    // A second run appends to the same log.
    auto again = run_core(home, {"-i"}, "");
    EXPECT_EQ(again.exit_code, 0);
    std::string log2 = testsupport::read_text(home.appdata() / "zandrel.log");
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // old log is an exact prefix of the new one. Truncation or rewriting would break this.
    EXPECT_EQ(log2.rfind(log, 0), 0u);
    EXPECT_GT(log2.size(), log.size());
}

TEST(ZandrelCore, ConsoleEchoFollowsDebugFlag) {
    Home home;
    auto plain = run_core(home, {"-i"}, "exit\n");
    // Without --debug a log line shows bare on stdout and time-stamped on stderr.
    EXPECT_NE(plain.out.find("Zandrel online. Interactive mode. Type 'exit' to quit."), std::string::npos);
    EXPECT_NE(plain.err.find(" | Zandrel online. Interactive mode."), std::string::npos);
    EXPECT_EQ(plain.out.find("[DBG] "), std::string::npos);

    auto dbg = run_core(home, {"-i", "--debug"}, "exit\n");
    EXPECT_EQ(dbg.out.find("Zandrel online. Interactive mode."), std::string::npos);
    // The network check is logged at debug level, so it reaches the console just with --debug. The
    // online message, at the same time, loses its bare copy on stdout.
    EXPECT_NE(dbg.out.find("[DBG] Network check failed"), std::string::npos);
    EXPECT_NE(dbg.err.find(" | Network check failed"), std::string::npos);
}

TEST(ZandrelCore, UnreadableConfigEndsStartWithClearErrorAndKeepsFile) {
    Home home;
    fs::create_directories(home.userdata());
    // The bracket opens a list that is never closed, so the parser fails on the first setting and
    // has no usable record to offer.
    const std::string broken = "llm_primary_url: [unclosed\nmodel_name: x\n";
    testsupport::write_text(home.userdata() / "config.yaml", broken);
    auto r = run_core(home, {"-i"}, "hello\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("config.yaml"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line"), std::string::npos) << r.err;
    std::string log = testsupport::read_text(home.appdata() / "zandrel.log");
    EXPECT_NE(log.find(" | ERROR | Cannot read configuration file: "), std::string::npos);
    // The file must come back byte for byte. Replacing it with defaults would lose the user's
    // settings over one typing mistake.
    EXPECT_EQ(testsupport::read_text(home.userdata() / "config.yaml"), broken);
}

TEST(ZandrelCore, HostileConfigEndsStartWithClearErrorAndKeepsFile) {
    // Far longer than any built-in integer type can hold, for the setting at the end of this test
    // that must not stop the start.
    const std::string digits(30000, '7');
    struct Case {
        const char* name;
        std::string yaml;
    } cases[] = {
        {"mapping keys nested 40 deep", testsupport::yaml_nested_keys(40)},
        {"lists nested 100,000 deep", testsupport::yaml_nested_lists(100000)},
        {"self-referencing alias", "tts_engine: none\na: &a [*a]\n"},
        {"billion laughs", "tts_engine: none\n" + testsupport::yaml_laughs(9)},
        // What the reference YAML loader refuses, where a lenient reading would lose settings.
        {"unclosed quote", "tts_engine: none\nwake_word: \"hey tavio\nmax_tokens: 2048\nhome_api_enabled: false\n"},
        {"directive-like first line", "%APPDATA%/models: x\ntts_engine: none\n"},
        {"colon-less last line", "tts_engine: none\nmax_tokens"},
    };
    // Each text gets its own Home, so no log or file from one case can satisfy another. The
    // nesting and alias cases would exhaust the stack or memory in a reader without limits, yet
    // must end as an ordinary refusal with status 1.
    for (const auto& c : cases) {
        Home home;
        fs::create_directories(home.userdata());
        testsupport::write_text(home.userdata() / "config.yaml", c.yaml);
        auto r = run_core(home, {"-i", "--llm-url", "http://127.0.0.1:9"}, "exit\n");
        // Error output is cut to 2000 characters because a message may quote a very large
        // configuration.
        EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.err.substr(0, 2000);
        EXPECT_NE(r.err.find("Cannot read configuration file: "), std::string::npos) << c.name;
        EXPECT_EQ(testsupport::read_text(home.userdata() / "config.yaml"), c.yaml) << c.name;
    }
    // A huge numeral is only a text of digits: start-up goes on.
    Home home;
    fs::create_directories(home.userdata());
    testsupport::write_text(home.userdata() / "config.yaml", "tts_engine: none\nmax_context_chars: " + digits + "\n");
    auto r = run_core(home, {"-i", "--llm-url", "http://127.0.0.1:9"}, "exit\n");
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
}

TEST(ZandrelCore, BlockScalarsAndOddAnchorsKeepTheirValuesThroughTheStart) {
    // In ">2+" the 2 fixes the indentation and + keeps the trailing newlines, giving "text" and
    // three of them. In "|2-" the third space of the first line is content and the end is
    // stripped, giving " x", a newline and "y". The anchor's name ends before the colon, so city
    // is the plain text :b "True" with its quotes, and the alias repeats it.
    const std::string settings =
        "tts_engine: none\nindex_on_shutdown: false\n"
        "system_prompt_small: >2+\n  text\n\n\n"
        "system_prompt_large: |2-\n   x\n  y\n\n"
        "city: &a:b \"True\"\nwake_word: *a\n";
    // Nothing to write back: the file stays as it was.
    {
        Home home;
        fs::create_directories(home.userdata());
        testsupport::write_text(home.userdata() / "config.yaml", settings);
        auto r = run_core(home, {"-i", "--llm-url", "http://127.0.0.1:9"}, "exit\n");
        EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
        // Compared as text and not as parsed values, so even a rewrite that kept the meaning would
        // fail.
        EXPECT_EQ(testsupport::read_text(home.userdata() / "config.yaml"), settings);
    }
    // The legacy models folder is written back at start: the values stay exact.
    Home home;
    fs::create_directories(home.userdata());
    testsupport::write_text(home.userdata() / "config.yaml", settings + "models_dir: '%APPDATA%/KELVA-AI/models'\n");
    auto r = run_core(home, {"-i", "--llm-url", "http://127.0.0.1:9"}, "exit\n");
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
    // The rewritten file may be formatted differently, so here the values are compared after
    // parsing.
    const Json back = zandrel_config::parse_yaml_record(testsupport::read_text(home.userdata() / "config.yaml"));
    // Proves that the file was written back. Without this the checks below could pass on the
    // untouched original.
    EXPECT_NE(back["models_dir"], "%APPDATA%/KELVA-AI/models");
    EXPECT_EQ(back["system_prompt_small"], "text\n\n\n");
    EXPECT_EQ(back["system_prompt_large"], " x\ny");
    EXPECT_EQ(back["city"], ":b \"True\"");
    EXPECT_EQ(back["wake_word"], ":b \"True\"");
}

TEST(ZandrelCore, GuiRequestWithoutDisplayFallsBackToConsole) {
    Home home;
    process::SpawnOptions opt;
    opt.env = home.env();
    // Null input ends the prompt at once, and null output leaves nothing to capture, so the
    // outcome is read from the log file.
    opt.stdin_mode = "null";
    opt.stdout_mode = "null";  // not a pipe: still writable, so a console launch
    auto args = std::vector<std::string>{core_binary().string(), "--gui", "-i"};
    auto r = process::run(args, std::chrono::seconds(90), "", opt);
    EXPECT_EQ(r.exit_code, 0);
    std::string log = testsupport::read_text(home.appdata() / "zandrel.log");
    EXPECT_NE(log.find(" | WARNING | GUI unavailable: "), std::string::npos);
    EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos);
}

TEST(ZandrelCore, EndOfInputExitsWithoutSavingState) {
    Home home;
    fs::create_directories(home.userdata());
    // The threshold "none" makes audio capture unusable, which sends a run without -i to the
    // fallback prompt.
    testsupport::write_text(home.userdata() / "config.yaml", "tts_engine: none\noww_threshold: none\n");
    auto r = run_core(home, {"--no-gui"}, "hi\n");
    EXPECT_EQ(r.exit_code, 0);
    // Without -i and without audio capture the silent fallback prompt runs.
    EXPECT_NE(r.out.find("No microphone or audio modules available. Starting in text mode."), std::string::npos);
    // An exit word saves state.json, as the text prompt test shows; running out of input ends with
    // status 0 as well but saves nothing.
    EXPECT_FALSE(fs::exists(home.appdata() / "state.json"));
}

namespace {

// Returns the non-empty lines of all the day logs directly in the conversations folder, so a run
// that crosses midnight still gives its full count. The folder must exist, since the iterator
// throws otherwise, and any entry with another kind of name fails the test. The archive subfolder
// is such an entry, which is one reason callers keep indexing off or look before it happens.
std::vector<std::string> conversation_lines(const Home& home) {
    std::vector<std::string> lines;
    fs::path dir = home.userdata() / "conversations";
    for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_TRUE(text::ends_with(e.path().filename().string(), "_training.jsonl")) << e.path();
        for (auto& l : text::split(testsupport::read_text(e.path()), "\n"))
            if (!l.empty()) lines.push_back(l);
    }
    return lines;
}

// Indexing at shutdown would archive the day's log these tests read back. An unusable wake
// threshold leaves the run without audio capture: without -i the fallback prompt runs.
void quiet_config(const Home& home, bool audio = true) {
    fs::create_directories(home.userdata());
    testsupport::write_text(home.userdata() / "config.yaml", std::string("tts_engine: none\nindex_on_shutdown: false\n") +
                                                                 (audio ? "" : "oww_threshold: none\n"));
}

}  // namespace

TEST(ZandrelCore, TypedLineBecomesATurnWithReplyLogLineAndFarewell) {
    Home home;
    quiet_config(home);
    fakes::FakeLlmServer server;
    // The reply is streamed in two pieces; the printed line and the logged message must both show
    // them joined.
    server.push(fakes::FakeLlmReply::stream_text({"Howdy, partner. ", "Good to see you!"}));
    auto r = run_core(home, {"-i", "--llm-url", server.base_url()}, "hello there\nbye\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Tavio: Howdy, partner. Good to see you!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[Speak] Catch you later!"), std::string::npos);
    auto lines = conversation_lines(home);
    // "bye" is a farewell and not a turn, so two typed lines leave one logged line and, below, one
    // request to the model.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(text::starts_with(lines[0], "{\"timestamp\": \"")) << lines[0];
    EXPECT_NE(lines[0].find("{\"role\": \"user\", \"content\": \"hello there\"}, {\"role\": \"assistant\", \"content\": \"Howdy, partner. Good to see you!\"}]}"),
              std::string::npos);
    std::string log = testsupport::read_text(home.appdata() / "zandrel.log");
    EXPECT_NE(log.find("Assistant name: Tavio (wake word 'hey tavio')"), std::string::npos);
    EXPECT_NE(log.find("Active LLM model (primary): fake-model"), std::string::npos);
    // The request carried the first system prompt refreshed for the turn.
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].json->at("messages")[0]["role"], "system");
}

TEST(ZandrelCore, ShutdownPhraseInsideATurnEndsTheRun) {
    Home home;
    quiet_config(home);
    fakes::FakeLlmServer server;
    server.push(fakes::FakeLlmReply::stream_text({"Sleep well."}));
    // The phrase sits inside a longer sentence, so the line is first answered and logged as a
    // normal turn and the run ends after it. The following line is there to show that reading has
    // stopped.
    auto r = run_core(home, {"-i", "--llm-url", server.base_url()}, "time to shut down now\nnever read\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("[Speak] Catch you later!"), std::string::npos);
    EXPECT_EQ(r.out.find("never read"), std::string::npos);
    EXPECT_EQ(conversation_lines(home).size(), 1u);
    std::string log = testsupport::read_text(home.appdata() / "zandrel.log");
    EXPECT_NE(log.find("Shutdown phrase detected: 'shut down'"), std::string::npos);
    EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos);
}

TEST(ZandrelCore, WrongTypedSettingsFallBackToDefaults) {
    Home home;
    fs::create_directories(home.userdata());
    // Three settings have the wrong type: text for two numbers and a list for the wake word. The
    // start must survive them together, and the wake word's fallback shows in the assistant's
    // name.
    testsupport::write_text(home.userdata() / "config.yaml",
                            "tts_engine: none\ntts_rate: fast\nwake_word:\n  - a\nmax_tokens: lots\n");
    auto r = run_core(home, {"-i", "--llm-url", "http://127.0.0.1:9"}, "exit\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string log = testsupport::read_text(home.appdata() / "zandrel.log");
    EXPECT_NE(log.find("WARNING | Config value for 'tts_rate' is not a number"), std::string::npos) << log;
    EXPECT_NE(log.find("Assistant name: Tavio (wake word 'hey tavio')"), std::string::npos);
}

TEST(ZandrelCore, WakeTestInTextModeEndsWithStatusOne) {
    Home home;
    quiet_config(home);
    // The settings here do not disable audio; -i alone selects text mode, so there is nothing for
    // the self-test to listen with. A self-test that cannot run gives status 1, not a quiet
    // success.
    auto r = run_core(home, {"-i", "--wake-test", "3", "--llm-url", "http://127.0.0.1:9"}, "");
    EXPECT_EQ(r.exit_code, 1);
    std::string log = testsupport::read_text(home.appdata() / "zandrel.log");
    EXPECT_NE(log.find("Wake word self-test requested but audio is unavailable \u2014 check the microphone."),
              std::string::npos);
}

TEST(ZandrelCoreRealModel, TurnAgainstLlamaServer) {
    testsupport::LlamaServer llama;
    Home home;
    quiet_config(home);
    auto r = run_core(home, {"-i", "--llm-url", llama.base_url()}, "hello there\nexit\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A real model's wording cannot be predicted, so the checks accept either form of output and
    // then require exactly one logged turn.
    EXPECT_TRUE(r.out.find("Tavio: ") != std::string::npos || r.out.find("[Speak] ") != std::string::npos) << r.out;
    ASSERT_EQ(conversation_lines(home).size(), 1u);
}

TEST(ZandrelCoreRealModel, MendedToolHistoryIsAcceptedByLlamaServer) {
    // A fixed answer, so a failure can only come from the history sent.
    testsupport::LlamaServer llama({"--grammar", "root ::= \"Hi.\""});
    // Builds a tool call in the chat API's form, where the arguments are a string holding JSON and
    // not a nested object.
    auto call = [](const std::string& id, const std::string& name, const std::string& args) {
        return Json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}};
    };
    // Two turns as the turn leaves them: a past call whose result was removed, a call
    // written as text answered under a fresh id, a refused call's result and a re-ask.
    Json history = Json::array({
        Json{{"role", "system"}, {"content", "You are a test."}},
        Json{{"role", "user"}, {"content", "weather?"}},
        Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call("call_a", "web_search", "{\"query\": \"weather\"}")})}},
        Json{{"role", "assistant"}, {"content", "Sunny."}},
        Json{{"role", "user"}, {"content", "what is 2 times 3"}},
        Json{{"role", "assistant"}, {"content", "{\"tool\": \"calculate\", \"arguments\": {\"expression\": \"2*3\"}}"}},
        Json{{"role", "tool"}, {"content", "6"}, {"tool_call_id", "call_0123456789ab"}},
        Json{{"role", "tool"}, {"content", "Tool error: invalid arguments (x)."}, {"tool_call_id", "call_ba9876543210"}},
    });
    // Holds the calls that the history itself has no tool_calls entry for, by id. One result finds
    // its call here, the refused one has no call anywhere, and call_a has a call but no result, so
    // mending meets all three kinds of mismatch.
    std::map<std::string, Json> extra = {{"call_0123456789ab", call("call_0123456789ab", "calculate", "{\"expression\": \"2*3\"}")}};
    // Must come before the chat: the server applies its template to the messages sent, and the
    // point is that it accepts the mended list.
    Json wire = zandrel_conversation::mend_wire_history(history, extra);
    zandrel_llm::ZandrelLLM llm(llama.base_url(), llama.base_url(), "", "local-model", 0.65, 16);
    Json reply = llm.chat(wire);
    std::string content = reply["message"].value("content", std::string());
    // The grammar permits this single answer, so any other content means that the request did not
    // go through normally.
    EXPECT_EQ(content, "Hi.");
}

TEST(ZandrelCore, RecallRequestAnswersFromAnIngestedPastConversation) {
    Home home;
    quiet_config(home);
    // Builds one message of the stored context, in the role and content form that the day logs
    // use.
    auto msg = [](const char* role, const char* content) {
        Json m = Json::object();
        m["role"] = role;
        m["content"] = content;
        return m;
    };
    Json past = Json::object();
    past["timestamp"] = "20261102_193000";
    past["context"] = Json::array({msg("system", "You are Tavio."),
                                   msg("user", "Help me plan the trip to Lisbon in spring."),
                                   msg("assistant", "Lisbon in April sounds lovely: pack light layers.")});
    // Written before the start, because the child has to index the old conversation before it can
    // answer the first question from it.
    testsupport::write_text(home.userdata() / "conversations" / "2026-11-02_training.jsonl", json_text::dumps(past) + "\n");

    fakes::FakeLlmServer server;
    server.push(fakes::FakeLlmReply::stream_text({"Yes, we planned Lisbon in April."}));
    auto r = run_core(home, {"-i", "--llm-url", server.base_url()},
                      "do you remember when we talked about Lisbon?\nbye\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Tavio: Yes, we planned Lisbon in April."), std::string::npos) << r.out;
    std::string log = testsupport::read_text(home.appdata() / "zandrel.log");
    EXPECT_NE(log.find("FTS: Indexed "), std::string::npos);
    // The past turn reached the model through the turn's system prompt.
    ASSERT_EQ(server.request_count(), 1u);
    // The copy is kept in a local so that the messages reference below stays valid for the rest of
    // the test.
    const auto requests = server.requests();
    const Json& messages = requests[0].json->at("messages");
    ASSERT_EQ(messages[0]["role"], "system");
    // The searched words come from the old assistant message. They occur neither in the typed
    // question nor in the scripted reply, so finding them in the system prompt proves that the
    // past conversation was recalled.
    EXPECT_NE(messages[0]["content"].get<std::string>().find("Lisbon in April sounds lovely"), std::string::npos)
        << messages[0]["content"].get<std::string>();
}

namespace {

// Collects output until every writer has closed its end. An interrupted read is retried; any other
// error ends the reading and returns what has arrived so far. Call it once the child has exited,
// or it blocks while the child keeps the pipe open.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

TEST(ZandrelCore, SignalDuringAStalledTurnShutsDownWithoutTheLateReply) {
    struct Case {
        int sig;
        std::vector<std::string> mode;
    } cases[] = {
        {SIGINT, {"-i"}},
        {SIGTERM, {"--no-gui"}},  // the fallback prompt
        {SIGHUP, {"-i"}},
        {SIGINT, {"--no-gui"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sig) + " " + c.mode[0]);
        Home home;
        // Turning audio off makes --no-gui lead to the fallback prompt, so both kinds of prompt
        // are interrupted by SIGINT and another signal.
        quiet_config(home, false);
        fakes::FakeLlmServer server;
        // A first sentence, then silence until the client goes away.
        auto stalled = fakes::FakeLlmReply::stream_text({"This late reply is never delivered. "});
        // The connection stays open after the first sentence, so the turn cannot finish by itself
        // and the signal has to break the wait.
        stalled.end = fakes::FakeLlmReply::End::Stall;
        server.push(stalled);

        std::vector<std::string> argv = {core_binary().string()};
        argv.insert(argv.end(), c.mode.begin(), c.mode.end());
        argv.insert(argv.end(), {"--llm-url", server.base_url()});
        process::SpawnOptions opt;
        opt.env = home.env();
        opt.cwd = home.dir.path();
        opt.stdin_mode = "pipe";
        opt.stdout_mode = "pipe";
        opt.stderr_mode = "pipe";
        process::Child child = process::spawn(argv, opt);
        const std::string line = "hello there\n";
        // Standard input stays open after this line. End of input therefore cannot explain the
        // exit, which has to come from the signal.
        ASSERT_EQ(::write(child.stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));

        // The turn is waiting on the silent server.
        for (int i = 0; i < 3000 && server.request_count() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The loop above waits at most 3000 * 10 ms = 30 s. Signalling before the request has
        // arrived would test an idle prompt and not a stalled turn.
        ASSERT_EQ(server.request_count(), 1u);
        ASSERT_EQ(::kill(child.pid(), c.sig), 0);
        // Far beyond "promptly", only so a hang fails the test instead of blocking it.
        auto code = child.wait(std::chrono::seconds(20));
        // A child still running is killed before the assertion, because a failed assertion leaves
        // the test at once and nothing later would stop the process.
        if (!code) child.kill();
        ASSERT_TRUE(code.has_value()) << "still waiting on the stalled server";
        EXPECT_EQ(*code, 0);
        child.close_stdin();
        const std::string out = read_all(child.stdout_fd());
        EXPECT_EQ(out.find("late reply"), std::string::npos) << out;
        // The server must see the connection close, which shows that the request was abandoned and
        // not left open.
        EXPECT_TRUE(server.wait_for_disconnects(1, std::chrono::seconds(20)));

        std::string log = testsupport::read_text(home.appdata() / "zandrel.log");
        auto requested = log.find(" | INFO | Shutdown requested");
        ASSERT_NE(requested, std::string::npos) << log;
        // The search begins at the shutdown request, so the completion message has to come after
        // it.
        EXPECT_NE(log.find("Zandrel shutdown complete.", requested), std::string::npos);
        // A request broken off by the user's stop must not be reported as an unreachable server,
        // and the unfinished turn must not enter the day's log.
        EXPECT_EQ(log.find("Failed to reach"), std::string::npos);
        EXPECT_TRUE(conversation_lines(home).empty());
    }
}

TEST(ZandrelCore, BurstOfTerminationSignalsEndsTheRunCleanly) {
    // One SIGTERM a millisecond until the end: signals keep coming while App shuts down and
    // goes, and none may reach it after that.
    Home home;
    fs::create_directories(home.userdata());
    testsupport::write_text(home.userdata() / "config.yaml", std::string("tts_engine: none\nindex_on_shutdown: false\n"
                                                                         "oww_threshold: none\n") +
                                                             testsupport::kClosedServerAddresses);
    process::SpawnOptions opt;
    opt.env = home.env();
    opt.cwd = home.dir.path();
    opt.stdin_mode = "pipe";  // kept open: the prompt waits
    // Output goes to files so that the test can read it while the child is still running and no
    // pipe needs draining during the burst.
    opt.stdout_mode = (home.dir / "out.txt").string();
    opt.stderr_mode = (home.dir / "err.txt").string();
    process::Child child = process::spawn({core_binary().string(), "-i"}, opt);
    // Reads the file anew on each call, which lets the loop below poll for the prompt's tip for up
    // to 30 s.
    auto out = [&] { return testsupport::read_text(home.dir / "out.txt"); };
    for (int i = 0; i < 3000 && out().find("Tip: Use /help") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The burst starts only after the prompt is up, so it hits a running App and follows it
    // through the shutdown.
    ASSERT_NE(out().find("Tip: Use /help"), std::string::npos) << out();

    auto code = testsupport::signal_until_exit(child, SIGTERM);
    ASSERT_TRUE(code.has_value()) << "still running under the signals";
    // A signal arriving with nothing left to handle it would end the process by SIGTERM's default
    // action, and a handler using a destroyed App could crash. Status 0 rules out both endings.
    EXPECT_EQ(*code, 0) << testsupport::read_text(home.dir / "err.txt");
    std::string log = testsupport::read_text(home.appdata() / "zandrel.log");
    EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos) << log;
}

TEST(ZandrelCore, FallbackPromptPrintsEveryReply) {
    Home home;
    quiet_config(home, false);
    fakes::FakeLlmServer server;
    // Replies are queued in the order of the turns: the first push answers "hello there", the
    // second "and again".
    server.push(fakes::FakeLlmReply::stream_text({"Howdy, partner. ", "Good to see you!"}));
    server.push(fakes::FakeLlmReply::stream_text({"Sure thing."}));
    // There is no exit word, so the run ends at end of input. Both replies must be printed
    // complete before that happens.
    auto r = run_core(home, {"--no-gui", "--llm-url", server.base_url()}, "hello there\nand again\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("No microphone or audio modules available. Starting in text mode."), std::string::npos);
    EXPECT_NE(r.out.find("Tavio: Howdy, partner. Good to see you!\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Tavio: Sure thing.\n"), std::string::npos) << r.out;
    EXPECT_EQ(conversation_lines(home).size(), 2u);
}

TEST(ZandrelCore, FirstRunCopiesTheInstallConfigWholeWithItsTime) {
    Home home;
    auto r = run_core(home, {"-i"}, "");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The install copy lies beside the binary, and that is where the child takes its first
    // config.yaml from.
    const fs::path install = core_binary().parent_path() / "config.yaml";
    const fs::path user = home.userdata() / "config.yaml";
    EXPECT_EQ(testsupport::read_text(user), testsupport::read_text(install));
    // The copy carries the original's modification time as well as its text, so the two files
    // cannot be told apart by age.
    EXPECT_EQ(fs::last_write_time(user), fs::last_write_time(install));
    // Looks through the whole folder, because a temporary file left by the copying could have any
    // name containing .tmp.
    for (const auto& e : fs::directory_iterator(home.userdata()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(ZandrelCore, AtShutdownTheSessionIsDistilledAndEmbeddedInline) {
    Home home;
    fs::path data = testsupport::source_dir() / "tests" / "data" / "memory";
    fs::create_directories(home.userdata());
    // Indexing is not switched off here, unlike in most of these tests, so the shutdown goes on to
    // distil and embed the session with the small model from the test data.
    testsupport::write_text(home.userdata() / "config.yaml",
                            "tts_engine: none\nembedding_model_path: " + (data / "model.onnx").string() +
                                "\nembedding_tokenizer_path: " + (data / "tokenizer.json").string() + "\n");
    fakes::FakeLlmServer server;
    // The first reply is streamed to the turn. The second answers the request that the shutdown
    // makes to distil the session, so their order matters.
    server.push(fakes::FakeLlmReply::stream_text({"Green tea it is."}));
    server.push(fakes::FakeLlmReply::text("- Drinks green tea in the evening"));
    auto r = run_core(home, {"-i", "--llm-url", server.base_url()}, "I drink green tea every evening\nbye\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("[Speak] Saving our chat to memory now."), std::string::npos) << r.out;
    std::string bio = testsupport::read_text(home.userdata() / "memory" / "user_biography.md");
    EXPECT_NE(bio.find("- Drinks green tea in the evening\n"), std::string::npos) << bio;
    // The name test yields true or false, which adds 1 or 0. One turn on one day must leave
    // exactly one archived day log.
    std::size_t archived = 0;
    for (const auto& e : fs::directory_iterator(home.userdata() / "conversations" / "archive"))
        archived += text::ends_with(e.path().filename().string(), "_training.jsonl");
    EXPECT_EQ(archived, 1u);
    std::string log = testsupport::read_text(home.appdata() / "zandrel.log");
    EXPECT_NE(log.find(" | INFO | Memory index complete (1 chunk(s) embedded)."), std::string::npos) << log;
    // The work was done inside the run, so no background indexer may be started for the same
    // session.
    EXPECT_EQ(log.find("Memory indexer started in the background"), std::string::npos);
    // The position of the first message must be smaller: the index is complete before the program
    // reports its shutdown.
    EXPECT_LT(log.find("Memory index complete"), log.find("Zandrel shutdown complete."));
}

// A turn whose log line does not fit on a full disk: the day's log keeps only its earlier
// whole line (no piece of the new one), the failure names the log, and the run goes on.
TEST(ZandrelCore, ATurnLoggedOnAFullDiskLeavesTheLogWhole) {
    Home home;
    // Mounted before anything is written to the folder, since files created earlier would be
    // hidden beneath it. Mounting may not be permitted, and then the test is skipped.
    testsupport::SmallTmpfs full(home.userdata() / "conversations");
    if (!full.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << full.error();
    testsupport::write_text(home.userdata() / "config.yaml", "tts_engine: none\nindex_on_shutdown: false\n");
    // Works out the name at each call and not once, so a call after the run gives the later day's
    // file if midnight has passed.
    auto day_log = [&] {
        return home.userdata() / "conversations" / (clock_util::strftime_local("%Y-%m-%d") + "_training.jsonl");
    };
    const fs::path log = day_log();
    const std::string earlier = "{\"timestamp\": \"20261220_100000\", \"context\": []}\n";
    // The earlier line has to be stored while there is still room; fill() then uses up the rest.
    testsupport::write_text(log, earlier);
    full.fill();
    fakes::FakeLlmServer server;
    // The reply is 4 + 12288 + 1 = 12293 bytes, about three 4096-byte pages. It cannot fit into
    // the unused end of the page that holds the earlier line, so the append must run out of space
    // part of the way.
    server.push(fakes::FakeLlmReply::stream_text({"Tea " + std::string(3 * 4096, 'e') + "."}));
    server.push(fakes::FakeLlmReply::stream_text({"Still here."}));
    auto r = run_core(home, {"-i", "--llm-url", server.base_url()}, "Which tea?\nAnd now?\nexit\n");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Still here."), std::string::npos) << r.out;
    // Checked after both turns, so a piece of the first, oversized line would show up here.
    EXPECT_EQ(testsupport::read_text(log), earlier);
    // The failure may be reported on the console or in the log, so the three texts are searched as
    // one.
    const std::string said = r.out + r.err + testsupport::read_text(home.appdata() / "zandrel.log");
    // A run that crosses midnight writes the next day's log.
    auto failed_on = [&](const fs::path& p) {
        return said.find("cannot append to " + p.string() + ": No space left on device") != std::string::npos;
    };
    EXPECT_TRUE(failed_on(log) || failed_on(day_log())) << said;
}

TEST(ZandrelCore, AgentCommandsAtThePromptAreAnsweredAndNeverSpoken) {
    Home home;
    fs::create_directories(home.userdata());
    const fs::path connectors = home.dir.path() / "agentic_connectors.json";
    struct Case {
        std::string config;
        std::string command;
        std::string reply;
    } cases[] = {
        {"tts_engine: none\nindex_on_shutdown: false\n", "/agentic status",
         "Agentic connectors are disabled. Set agentic_connectors_enabled: true in config.yaml after connector "
         "fixtures pass."},
        {"tts_engine: none\nindex_on_shutdown: false\nagentic_connectors_enabled: true\nagentic_connectors_config: " +
             connectors.string() + "\n",
         "/Receipts status", "Connector file is disabled: " + connectors.string()},
    };
    // The file exists and is valid but says it is disabled, which gives a different answer from
    // connectors switched off in config.yaml.
    testsupport::write_text(connectors, R"({"enabled": false, "connectors": {}})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Both cases share one home, so the settings are overwritten before each run. No model
        // server is given, because the commands are answered without one.
        testsupport::write_text(home.userdata() / "config.yaml", c.config);
        // "/Receipts" is typed with a capital and must still be recognised as a command.
        auto r = run_core(home, {"-i"}, c.command + "\nexit\n");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(c.reply + "\n"), std::string::npos) << r.out;
        // The first ten characters, such as "Agentic co", are enough to recognise the reply behind
        // a [Speak] mark.
        EXPECT_EQ(r.out.find("[Speak] " + c.reply.substr(0, 10)), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Unknown command"), std::string::npos) << r.out;
    }
}

namespace {

// zandrel-core in an install folder of its own, whose indexer/tallowmere is the recording
// stand-in: the shutdown's hand-off is seen without a real indexer run.
fs::path install_core_with_recording_indexer(const fs::path& install) {
    fs::create_directories(install / "indexer");
    std::error_code ec;
    // A hard link avoids copying the binary but cannot cross file systems, so a failure, for
    // example with the temporary folder on another mount, falls back to a real copy. The error
    // code keeps that failure from throwing.
    fs::create_hard_link(core_binary(), install / "zandrel-core", ec);
    if (ec) fs::copy_file(core_binary(), install / "zandrel-core");
    // The install folder needs its own config.yaml beside the binary, and the recording program
    // must bear the indexer's name to be the one started.
    fs::copy_file(core_binary().parent_path() / "config.yaml", install / "config.yaml");
    fs::copy_file(testsupport::binary_dir() / "tests" / "recording_program", install / "indexer" / "tallowmere");
    return install / "zandrel-core";
}

}  // namespace

// Ctrl+C, or the bootstrapper's SIGTERM, before or during the shutdown's distillation while
// the model is slow: the run does not wait out its 60-s budget but ends at once with 0, the
// day's log stays unarchived and the background indexer is started for it.
TEST(ZandrelCore, AStopAtTheShutdownDistillationEndsAtOnceAndHandsOff) {
    struct Case {
        int sig;
        bool during;  // else before: at the prompt, which the stop ends
    } cases[] = {{SIGINT, true}, {SIGTERM, true}, {SIGINT, false}, {SIGTERM, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sig) + (c.during ? " during" : " before"));
        Home home;
        const fs::path core = install_core_with_recording_indexer(home.dir / "install");
        fs::create_directories(home.userdata());
        // Indexing stays at its default, so the shutdown gets as far as the distillation that this
        // test interrupts.
        testsupport::write_text(home.userdata() / "config.yaml", "tts_engine: none\n");
        fakes::FakeLlmServer server;
        server.push(fakes::FakeLlmReply::stream_text({"Green tea it is."}));
        fakes::FakeLlmReply slow = fakes::FakeLlmReply::text("- Drinks green tea in the evening");
        slow.hold = true;  // the distillation's answer comes only once the test is over
        server.push(slow);

        process::SpawnOptions opt;
        opt.env = home.env();
        opt.cwd = home.dir.path();
        opt.stdin_mode = "pipe";
        opt.stdout_mode = (home.dir / "out.txt").string();
        opt.stderr_mode = (home.dir / "err.txt").string();
        process::Child child = process::spawn({core.string(), "-i", "--llm-url", server.base_url()}, opt);
        // A failed assertion in here leaves just the lambda, not the test; the later checks on the
        // logged line and the request count then catch the missing input.
        auto type = [&](const std::string& line) {
            ASSERT_EQ(::write(child.stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        };
        type("I drink green tea every evening\n");
        // The child may not have created the folder yet, and listing a missing folder throws. The
        // directory test therefore comes first, and its error code keeps it from throwing too.
        auto logged = [&] {
            std::error_code ec;
            return fs::is_directory(home.userdata() / "conversations", ec) && !conversation_lines(home).empty();
        };
        for (int i = 0; i < 3000 && !logged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The turn must be in the day's log before the stop, or there would be no conversation to
        // hand to the indexer.
        ASSERT_EQ(conversation_lines(home).size(), 1u);
        // "bye" starts the shutdown, and the second request shows that the distillation is now
        // waiting for the held answer. Without this branch the signal arrives while the prompt
        // waits for input.
        if (c.during) {
            type("bye\n");
            for (int i = 0; i < 3000 && server.request_count() < 2; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_EQ(server.request_count(), 2u) << "the distillation never asked the model";
        }
        ASSERT_EQ(::kill(child.pid(), c.sig), 0);
        // The bootstrapper kills the assistant 20 s after its stop.
        auto code = child.wait(std::chrono::seconds(20));
        if (!code) child.kill();
        // The held reply is released before the assertion can leave the test, so the server is not
        // left holding it on a failure.
        server.release_stalls();
        ASSERT_TRUE(code.has_value()) << "still distilling after the stop";
        EXPECT_EQ(*code, 0) << testsupport::read_text(home.dir / "err.txt");
        // The turn makes the first request. A second occurs only if the distillation had begun, so
        // a stop at the prompt must leave the count at 1.
        EXPECT_EQ(server.request_count(), c.during ? 2u : 1u);

        const std::string log = testsupport::read_text(home.appdata() / "zandrel.log");
        EXPECT_NE(log.find("Stop requested during the shutdown's distillation; handing off to the background indexer "
                           "so the app can exit."),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("Memory indexer started in the background"), std::string::npos) << log;
        EXPECT_EQ(log.find("Memory index complete"), std::string::npos) << log;
        EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos) << log;
        EXPECT_EQ(conversation_lines(home).size(), 1u);  // still in the conversations folder
        // The held answer was never used, so no biography may have been written from it.
        EXPECT_FALSE(fs::exists(home.userdata() / "memory" / "user_biography.md"));
        const fs::path record = home.dir / "install" / "indexer" / "tallowmere.record";
        // The indexer is a separate process that the assistant does not wait for, so its record
        // can appear after the exit. The loop allows 1200 * 50 ms = 60 s.
        for (int i = 0; i < 1200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(record));
        // "arg --now" and its newline are exactly ten characters, so this checks the indexer's
        // first argument and ignores the rest of the record.
        EXPECT_EQ(testsupport::read_text(record).substr(0, 10), "arg --now\n");
    }
}
