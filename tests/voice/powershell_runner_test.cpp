/*
 * Checks how a script reaches PowerShell and how the outcome comes back, without needing Windows.
 * A fake platform name lets the runner proceed, and a recorder named powershell stores its
 * arguments and plays back prepared output, error text and exit code. The tests decode the
 * recorded argument to compare it with the script, then compare the returned result and the
 * captured log. Runs that never start or are cut off are told apart by a missing exit code.
 */
#include "voice/powershell_runner.h"

#include "tts_test_support.h"

#include <gtest/gtest.h>

using namespace zandrel_tts;
using namespace tts_test;

namespace {

// Reverses the encoding independently of the code under test, so a round trip can't hide a
// matching mistake. Invalid Base64 fails the calling test, and an odd last byte is ignored.
std::string utf16le_decode(const std::string& b64) {
    std::string bytes;
    EXPECT_TRUE(crypto::base64_decode(b64, bytes));
    std::u32string cps;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t u = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        // A high surrogate is joined with the unit after it: D834 DD1E gives 0x10000 + (0x34 <<
        // 10) + 0x11E = U+1D11E. The extra step of two then skips the low half.
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
            char32_t lo = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        }
        cps.push_back(u);
    }
    return text::to_utf8(cps);
}

// A "powershell" stand-in that records its arguments and answers from files in its folder.
struct PowerShellStandIn {
    // Must stay ahead of the recorder folder below, which is built from its path; members are
    // initialised in declaration order.
    testsupport::TempDir tmp;
    StandIns bins{tmp.path()};
    FakePlatform windows{"Windows"};

    // Output and error text go through files, so quotes and invalid bytes need no shell quoting.
    // With a sleep, exec replaces the shell: a kill hits the sleeping process itself, and the cat
    // and exit lines after it never run.
    void answer(const std::string& out, const std::string& err, int code, int sleep_s = 0) {
        testsupport::write_text(tmp / "out", out);
        testsupport::write_text(tmp / "err", err);
        std::string extra = (sleep_s ? "exec sleep " + std::to_string(sleep_s) + "\n" : std::string()) + "cat '" +
                            (tmp / "out").string() + "'\ncat '" + (tmp / "err").string() + "' >&2\nexit " +
                            std::to_string(code) + "\n";
        bins.add_recorder("powershell", false, extra);
    }
};

}  // namespace

TEST(PowerShellEncoding, ScriptSurvivesAsUtf16Base64) {
    // Mixes what a command line tends to damage: both quote kinds, a dollar sign, a CR LF break,
    // accented letters and one character that needs a surrogate pair.
    const std::string script = "$a = \"it's\"; Write-Output '¿Qué?' ñ\r\nline two $env:X 𝄞";
    const std::string encoded = encode_powershell_command(script);
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(utf16le_decode(encoded), script);
    // Known value: "ab" is 61 00 62 00 in UTF-16LE, no byte-order mark.
    EXPECT_EQ(encode_powershell_command("ab"), "YQBiAA==");
    EXPECT_EQ(powershell_argv("ab"),
              (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-EncodedCommand", "YQBiAA=="}));
}

// The recorder is there to catch a wrongly started process: no recorded call means nothing ran.
// The empty exit code says so to the caller, where 0 would look like success.
TEST(PowerShellRunner, OtherSystemsRunNothingAndLogNothing) {
    testsupport::TempDir tmp;
    StandIns bins(tmp.path());
    bins.add_recorder("powershell");
    LogCapture log;
    for (const char* os : {"Linux", "Darwin", "FreeBSD"}) {
        FakePlatform p(os);
        auto r = _run_powershell_script("Write-Output hi", 20, p);
        EXPECT_EQ(r.output, "");
        EXPECT_FALSE(r.exit_code.has_value());
    }
    // Without a platform argument the real system decides, so this expectation holds only on a
    // host that isn't Windows.
    auto r = _run_powershell_script("Write-Output hi", 20);  // this very system
    EXPECT_FALSE(r.exit_code.has_value());
    EXPECT_TRUE(bins.calls("powershell").empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST(PowerShellRunner, PassesTheEncodedScriptAndReturnsOutputUntrimmed) {
    PowerShellStandIn ps;
    // The invalid byte FF must come back as U+FFFD, which is EF BF BD in UTF-8, while the leading
    // spaces and final line break survive. The error text is whitespace only and so counts as
    // blank.
    ps.answer("  V|abc \n\xff tail\n", "\n\n  \n", 0);
    LogCapture log;
    const std::string script = "Write-Output \"ñ ¿\" '$x'\nnext";
    auto r = _run_powershell_script(script, 20, ps.windows);
    EXPECT_EQ(r.output, "  V|abc \n\xEF\xBF\xBD tail\n");
    EXPECT_EQ(r.exit_code, 0);
    auto calls = ps.bins.calls("powershell");
    ASSERT_EQ(calls.size(), 1u);
    // The recorder leaves out the program name, so the three switches and the encoded script make
    // four.
    ASSERT_EQ(calls[0].size(), 4u);
    EXPECT_EQ((std::vector<std::string>(calls[0].begin(), calls[0].begin() + 3)),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-EncodedCommand"}));
    EXPECT_EQ(utf16le_decode(calls[0][3]), script);
    EXPECT_TRUE(log.lines().empty());  // blank standard error logs nothing
}

TEST(PowerShellRunner, StandardErrorAndExitCodeReporting) {
    const std::string clixml = "#< CLIXML\n<Objs Version=\"1.1.0.1\"><Obj S=\"progress\" RefId=\"0\"></Obj></Objs>";
    const std::string clixml_err = "#< CLIXML\n<Objs><S S=\"Error\">boom</S></Objs>";
    struct Case {
        std::string err;
        int code;
        int level;  // -1: nothing logged
        std::string message;
    };
    // CLIXML is played down to debug only when it holds progress alone and the exit code is 0; an
    // error record or a nonzero code makes the same format an error. Error text is trimmed before
    // logging, and the last case shows the cut at 400 characters: 390 x and 10 ñ. Counting bytes
    // would have kept only 5 ñ, at two bytes each.
    const std::vector<Case> cases = {
        {clixml, 0, logging::DEBUG, "TTS: PowerShell CLIXML progress on stderr (ignored)"},
        {clixml, 1, logging::ERROR, "TTS: PowerShell rc=1 stderr=" + clixml},
        {clixml_err, 0, logging::ERROR, "TTS: PowerShell rc=0 stderr=" + clixml_err},
        {"", 2, logging::ERROR, "TTS: PowerShell rc=2 stderr=(empty)"},
        {"  warning: thing  \n", 0, logging::ERROR, "TTS: PowerShell rc=0 stderr=warning: thing"},
        {std::string(390, 'x') + "ñññññññññññññññ", 3, logging::ERROR,
         "TTS: PowerShell rc=3 stderr=" + std::string(390, 'x') + "ññññññññññ"},
    };
    for (const auto& c : cases) {
        PowerShellStandIn ps;
        ps.answer("BYTES=1\n", c.err, c.code);
        LogCapture log;
        auto r = _run_powershell_script("x", 20, ps.windows);
        // Standard output and the exit code are returned unchanged, whatever the error text was
        // logged as.
        EXPECT_EQ(r.output, "BYTES=1\n");
        EXPECT_EQ(r.exit_code, c.code);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << c.err;
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].message, c.message);
    }
}

TEST(PowerShellRunner, TimeOutKillsAndStartFailureIsReported) {
    {
        PowerShellStandIn ps;
        // The sleep of 30 s far outlasts the 0.5 s limit, so "late" is never printed and the
        // output stays empty.
        ps.answer("late\n", "", 0, 30);
        LogCapture log;
        auto r = _run_powershell_script("x", 0.5, ps.windows);
        EXPECT_EQ(r.output, "");
        EXPECT_FALSE(r.exit_code);
        EXPECT_TRUE(log.has("TTS: PowerShell timed out after 0.5s", logging::ERROR));
    }
    // Whole seconds are written without a decimal part, while the half second above keeps its own.
    EXPECT_EQ(timeout_text(20), "20");
    EXPECT_EQ(timeout_text(900), "900");
    {
        testsupport::TempDir tmp;
        // The search path holds just an empty folder, so the program can't be found and the start
        // itself fails.
        testsupport::ScopedEnv path("PATH", tmp.path().string());  // no powershell anywhere
        FakePlatform windows("Windows");
        LogCapture log;
        auto r = _run_powershell_script("x", 20, windows);
        EXPECT_EQ(r.output, "");
        EXPECT_FALSE(r.exit_code);
        EXPECT_TRUE(log.has_prefix("TTS: PowerShell could not run: ", logging::ERROR));
    }
    {
        // A command line beyond what the system allows cannot be started.
        PowerShellStandIn ps;
        ps.answer("", "", 0);
        LogCapture log;
        auto r = _run_powershell_script(std::string(3 * 1024 * 1024, 'a'), 20, ps.windows);
        EXPECT_FALSE(r.exit_code);
        EXPECT_TRUE(log.has_prefix("TTS: PowerShell could not run: ", logging::ERROR));
    }
}
