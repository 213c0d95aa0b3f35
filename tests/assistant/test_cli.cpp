/*
 * Feeds short argument lists to the command-line parser in-process and checks the parsed values,
 * the error results and the help text. The lists hold only what follows the program name, which
 * one shared helper puts in front.
 */
#include "assistant/cli.h"

#include <gtest/gtest.h>

using zandrel_cli::parse;

namespace {
zandrel_cli::ParseResult p(std::vector<std::string> a) {
    a.insert(a.begin(), "zandrel-core");
    return parse(a);
}
}  // namespace

TEST(CommandLine, ValuesPrefixesAndFlags) {
    // "--model-t" and "--deb" are shortened names: each is accepted because it fits just one
    // option, --model-tier and --debug. Values may follow "=" or come as the next argument.
    auto r = p({"--llm-url=http://x:1", "--model-t", "dual", "-i", "--deb", "--wake-test", "2.5", "--theme", "t",
                "--gui", "--no-gui", "--asr-language=es"});
    ASSERT_TRUE(r.args);
    EXPECT_EQ(r.args->llm_url, "http://x:1");
    EXPECT_EQ(r.args->model_tier, "dual");
    EXPECT_TRUE(r.args->interactive);
    EXPECT_TRUE(r.args->debug);
    EXPECT_DOUBLE_EQ(r.args->wake_test, 2.5);
    EXPECT_EQ(r.args->theme, "t");
    // The parser keeps both of these opposing flags and does not choose between them.
    EXPECT_TRUE(r.args->gui);
    EXPECT_TRUE(r.args->no_gui);
    EXPECT_EQ(r.args->asr_language, "es");
    // Not given above, so this is the default.
    EXPECT_EQ(r.args->default_model, "large");
}

// "--model" is also a prefix of "--model-tier"; the exact name must win, or this would be
// ambiguous as "--m" is.
TEST(CommandLine, ExactLongNameBeatsLongerPrefixMatch) {
    auto r = p({"--model", "m.gguf", "--llm-url", "u"});
    ASSERT_TRUE(r.args);
    EXPECT_EQ(r.args->model, "m.gguf");
    EXPECT_EQ(r.args->llm_url, "u");
}

TEST(CommandLine, ErrorsExitTwoWithUsage) {
    struct Case {
        std::vector<std::string> argv;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "unrecognized arguments: --bogus"},
        {{"positional"}, "unrecognized arguments: positional"},
        {{"--llm-url"}, "expected one argument"},
        {{"--wake-test", "abc"}, "invalid float value: 'abc'"},
        {{"--m", "x"}, "ambiguous option"},
        {{"--debug=1"}, "ignored explicit argument"},
    };
    for (const auto& c : cases) {
        auto r = p(c.argv);
        EXPECT_FALSE(r.args);
        EXPECT_EQ(r.exit_status, 2);
        // rfind from position 0 can match only at the start, so the usage text must come first.
        EXPECT_EQ(r.err.rfind("usage: zandrel-core", 0), 0u);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// Help leaves args empty just as an error does; status 0 and text in out tell them apart.
TEST(CommandLine, HelpPrintsDescriptionAndOptions) {
    auto r = p({"-h"});
    EXPECT_FALSE(r.args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find("Zandrel Voice Assistant"), std::string::npos);
    EXPECT_NE(r.out.find("Run wake word self-test for N seconds"), std::string::npos);
    EXPECT_NE(r.out.find("-i, --interactive"), std::string::npos);
}
