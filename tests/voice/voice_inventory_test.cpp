/*
 * Checks how installed voices are found and turned into VoiceRecords. Each source has its own
 * parser: base64 lines from PowerShell, the tables of say and espeak-ng, and in-process engine
 * voices. list_voices picks the sources by the platform's name, merges them and caches the result
 * until a refresh is forced. That cache outlives a single test, so tests that depend on its
 * content first call list_voices with true.
 */
#include "voice/zandrel_tts.h"

#include "tts_test_support.h"

#include <gtest/gtest.h>

using namespace zandrel_tts;
using namespace tts_test;

namespace {

// Leaves language unset, as the text listings do. Engine voices carry a string there, even if
// empty, so the two kinds never compare equal.
VoiceRecord rec(std::string id, std::string name, std::string culture) {
    return VoiceRecord{std::move(id), std::move(name), std::move(culture), std::nullopt};
}

// Builds one listing line: the mark "V|" and then base64 of "name|culture", so that names with
// accents pass through the console unchanged.
std::string voice_line(const std::string& raw) { return "V|" + crypto::base64_encode(raw); }

}  // namespace

TEST(VoiceListings, SystemSpeechLines) {
    // Four of the entries survive. Blanks around the line and inside the fields are trimmed, and
    // the split is at the first bar, so "Odd|es|MX" keeps the culture "es|MX". An entry without a
    // name is dropped, and so is damaged base64: "!!not*base64" leaves 9 usable characters, and
    // the Sabina entry without its first character has 15, neither a multiple of four.
    const std::string out = "noise\r\n" + voice_line("Microsoft Zira Desktop|en-US") + "\r\n  " +
                            voice_line("Helena|") + "  \n" + voice_line("|es-ES") + "\n" +
                            voice_line("Odd|es|MX") + "\nV|!!not*base64\n" + "V|" +
                            crypto::base64_encode("Sabina|es-MX").substr(1) + "\n" +
                            voice_line("  Pablo  |  es-ES ") + "\n";
    EXPECT_EQ(parse_system_speech_voices(out),
              (VoiceList{rec("Microsoft Zira Desktop", "Microsoft Zira Desktop", "en-US"), rec("Helena", "Helena", ""),
                         rec("Odd", "Odd", "es|MX"), rec("Pablo", "Pablo", "es-ES")}));
    // Characters outside the alphabet are ignored.
    std::string b64 = crypto::base64_encode("Jorge|es-ES");
    EXPECT_EQ(parse_system_speech_voices("V|" + b64.substr(0, 4) + "*" + b64.substr(4)),
              (VoiceList{rec("Jorge", "Jorge", "es-ES")}));
}

TEST(VoiceListings, SayLines) {
    // The first word becomes both id and name, and the second becomes the culture. The name has to
    // consist of letters, accented ones included, so R2D2 and Jean-Luc are left out, as is a line
    // with a single word.
    const std::string out =
        "Alex                en_US    # Most people recognize me by my voice.\n"
        "Bad News            en_US    # The light you see at the end of the tunnel\n"
        "Eddy (English (US)) en_US    # Hello\n"
        "R2D2                en_US    # beep\n"
        "Jean-Luc            fr_FR    # Bonjour\n"
        "Mónica              es_ES    # Hola\n"
        "Lonely\n";
    EXPECT_EQ(parse_say_voices(out), (VoiceList{rec("Alex", "Alex", "en_US"), rec("Bad", "Bad", "News"),
                                                rec("Eddy", "Eddy", "(English"), rec("Mónica", "Mónica", "es_ES")}));
}

TEST(VoiceListings, EspeakLines) {
    // The language column serves as id and name. The voice name is taken over as culture for the
    // English and Spanish rows and stays empty for the others; "es" in the file column, as in the
    // xx row, does not count.
    const std::string out =
        " 5  af              --/M      Afrikaans          gmw/af\n"  // first line: never used
        " 2  en-us           --/M      English_(America)  gmw/en-US            (en 3)\n"
        " 5  es              --/M      Spanish_(Spain)    roa/es\n"
        " 5  eu              --/F      Basque             eu\n"
        " 5  xx              --/M      Xx                 other/es-x\n"
        "lonely\n";
    EXPECT_EQ(parse_espeak_voices(out), (VoiceList{rec("en-us", "en-us", "English_(America)"),
                                                   rec("es", "es", "Spanish_(Spain)"), rec("eu", "eu", ""),
                                                   rec("xx", "xx", "")}));
}

TEST(VoiceListings, RealEspeakListing) {
    // A missing program fails the test instead of skipping it, so a broken setup does not pass
    // unnoticed.
    ASSERT_TRUE(process::which("espeak-ng")) << "espeak-ng is not installed (scripts/install-deps.sh installs it)";
    auto r = process::run({"espeak-ng", "--voices"}, std::chrono::seconds(15));
    ASSERT_EQ(r.exit_code, 0);
    auto voices = parse_espeak_voices(r.out);
    // A loose lower bound, because the exact number depends on the installed release.
    ASSERT_GT(voices.size(), 20u);
    // Returns a pointer into voices, so that list must stay unchanged while the result is in use.
    auto find = [&](const std::string& id) -> const VoiceRecord* {
        for (const auto& v : voices)
            if (v.id == id) return &v;
        return nullptr;
    };
    ASSERT_TRUE(find("es"));
    EXPECT_EQ(find("es")->culture, "Spanish_(Spain)");
    ASSERT_TRUE(find("en-us"));
    EXPECT_EQ(find("en-us")->culture, "English_(America)");
    // "Language" is the heading of the id column and would show up here if the first line were not
    // skipped.
    for (const auto& v : voices) EXPECT_NE(v.id, "Language");
    // Chosen by language, the Spanish voice is a Spanish one.
    const VoiceRecord* es = choose_voice("auto", "es", voices);
    ASSERT_TRUE(es);
    EXPECT_EQ(_voice_language(es), "es");
}

TEST(Sapi5VoiceDict, FieldsAndFallbacks) {
    using speech_platform::EngineVoice;
    // Several language codes are joined with a space, so "409" and "9" become "409 9".
    EXPECT_EQ(_sapi5_voice_dict(EngineVoice{"tok", "Zira", "en-US", std::vector<std::string>{"409", "9"}}),
              (VoiceRecord{"tok", "Zira", "en-US", std::string("409 9")}));
    // A missing id falls back to the name, and missing languages become an empty string instead of
    // an unset value.
    EXPECT_EQ(_sapi5_voice_dict(EngineVoice{std::nullopt, "Zira", std::nullopt, std::nullopt}),
              (VoiceRecord{"Zira", "Zira", "", std::string("")}));
    EXPECT_EQ(_sapi5_voice_dict(EngineVoice{"", std::nullopt, std::nullopt, std::vector<std::string>{}}),
              (VoiceRecord{"", "", "", std::string("")}));
    // An empty name is kept as it is; the id does not replace it at this stage, only later in
    // voice_choices.
    EXPECT_EQ(_sapi5_voice_dict(EngineVoice{"tok", "", "", std::nullopt}), (VoiceRecord{"tok", "", "", std::string("")}));
}

TEST(ListVoices, WindowsMergesSourcesCachesAndCopies) {
    testsupport::TempDir tmp;
    StandIns bins(tmp.path());
    const std::string listing = voice_line("Microsoft Zira Desktop|en-US") + "\r\n" + voice_line("Helena|es-ES") +
                                "\r\n" + voice_line("Helena|es-MX") + "\r\n";
    testsupport::write_text(tmp / "listing", listing);
    bins.add_recorder("powershell", false, "cat '" + (tmp / "listing").string() + "'\n");
    FakePlatform windows("Windows");
    // Three listed voices and three engine voices give five. Name and culture together, compared
    // without case, make a duplicate, so Zira is dropped here while the two Helenas stay.
    windows.engine_voices = std::vector<speech_platform::EngineVoice>{
        {"HKLM\\ZIRA", "MICROSOFT ZIRA DESKTOP", "EN-us", std::nullopt},  // duplicate, ignoring case
        {"HKLM\\DAVID", "Microsoft David Desktop", "en-US", std::nullopt},
        {"HKLM\\NONAME", std::nullopt, "en-US", std::nullopt}};

    // Listed voices come first and engine voices follow, each in source order, so the positions
    // below are fixed.
    auto first = list_voices(true, windows);
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first[0], rec("Microsoft Zira Desktop", "Microsoft Zira Desktop", "en-US"));
    EXPECT_EQ(first[1].culture, "es-ES");
    EXPECT_EQ(first[2].culture, "es-MX");
    EXPECT_EQ(first[3].id, "HKLM\\DAVID");
    // The empty string shows that this record came from the engine; a listed one would have no
    // value here.
    EXPECT_EQ(first[3].language, std::string(""));
    EXPECT_EQ(first[4].id, "HKLM\\NONAME");
    EXPECT_EQ(first[4].name, "");
    EXPECT_EQ(bins.calls("powershell").size(), 1u);
    EXPECT_EQ(windows.engines.size(), 1u);
    // Enumeration starts an engine just to ask for its voices. It has to be stopped and also taken
    // out of the registry, or it would stay alive there.
    EXPECT_EQ(windows.events->get(), std::vector<std::string>{"stop"});  // the probe was shut down
    EXPECT_TRUE(windows.registry.entries.empty());

    // Served from the cache as a copy: no process, no engine.
    first.pop_back();
    first.push_back(rec("x", "x", "x"));
    auto second = list_voices(false, windows);
    EXPECT_EQ(second.size(), 5u);
    EXPECT_EQ(second[4].id, "HKLM\\NONAME");
    EXPECT_EQ(bins.calls("powershell").size(), 1u);
    EXPECT_EQ(windows.engines.size(), 1u);

    // A refresh enumerates again; an empty result is cached too.
    testsupport::write_text(tmp / "listing", "");
    // Both sources now yield nothing, and the failing engine must end in a log line, not in an
    // exception.
    windows.engine_available = false;
    tts_test::LogCapture log;
    EXPECT_TRUE(list_voices(true, windows).empty());
    EXPECT_EQ(bins.calls("powershell").size(), 2u);
    // The unchanged count of two runs shows that an empty list is told apart from one not yet
    // loaded.
    EXPECT_TRUE(list_voices(false, windows).empty());
    EXPECT_EQ(bins.calls("powershell").size(), 2u);
    EXPECT_TRUE(log.has("Failed to initialize sapi5: engine library missing", logging::ERROR));
}

TEST(ListVoices, LinuxUsesEspeakAndOtherSystemsNothing) {
    ASSERT_TRUE(process::which("espeak-ng")) << "espeak-ng is not installed (scripts/install-deps.sh installs it)";
    tts_test::LogCapture log;
    auto voices = list_voices(true);  // this very system: no in-process engine, espeak-ng's list
    ASSERT_FALSE(voices.empty());
    // An engine this system cannot have is no error, only a debug line.
    EXPECT_TRUE(log.messages(logging::ERROR).empty()) << log.messages(logging::ERROR).front();
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(log.messages(logging::WARNING).empty()) << log.messages(logging::WARNING).front();
    EXPECT_TRUE(log.has("Failed to initialize sapi5: SAPI 5 is not available on this platform", logging::DEBUG));
    EXPECT_TRUE(std::any_of(voices.begin(), voices.end(), [](const VoiceRecord& v) { return v.id == "es"; }));

    testsupport::TempDir tmp;
    StandIns bins(tmp.path());
    for (const char* p : {"powershell", "say", "espeak-ng"}) bins.add_recorder(p);
    FakePlatform other("Haiku");
    EXPECT_TRUE(list_voices(true, other).empty());
    // On an unknown system not even an engine is tried, so there is no failure to log.
    EXPECT_EQ(other.obtain_calls, 0);
    for (const char* p : {"powershell", "say", "espeak-ng"}) EXPECT_TRUE(bins.calls(p).empty()) << p;
}

TEST(VoiceChoices, TriplesInInputOrder) {
    // The id falls back to the name and the name to the id; the record with neither is left out.
    // Repeated ids are kept, so five records give four options.
    VoiceList voices = {rec("id1", "Name One", "en-US"), rec("", "", "es-ES"), rec("", "OnlyName", ""),
                        rec("id2", "", "fr-FR"), rec("id1", "Again", "")};
    EXPECT_EQ(voice_choices(voices), (std::vector<VoiceOption>{{"id1", "Name One", "en-US"},
                                                               {"OnlyName", "OnlyName", ""},
                                                               {"id2", "id2", "fr-FR"},
                                                               {"id1", "Again", ""}}));
    testsupport::TempDir tmp;
    StandIns bins(tmp.path());
    // The first printed line is a heading, which the parser skips, so one voice remains.
    bins.add_script("espeak-ng", "#!/bin/sh\nprintf 'Pty Language Age/Gender VoiceName\\n 5 es --/M Spanish_(Spain) roa/es\\n'\n");
    FakePlatform linux_box("Linux");
    // Fills the cache that the call with nullptr reads; without the refresh a list from an earlier
    // test could be served.
    list_voices(true, linux_box);
    EXPECT_EQ(voice_choices(nullptr, linux_box), (std::vector<VoiceOption>{{"es", "es", "Spanish_(Spain)"}}));
}
