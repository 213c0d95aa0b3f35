/*
 * Checks that sanitize_reply cuts a reply at its first turn marker and trims white space from its
 * end, and that its optional overload passes an absent reply through.
 */
#include "llm/zandrel_llm.h"

#include <gtest/gtest.h>

using zandrel_llm::sanitize_reply;

TEST(SanitizeReply, CutsAtEarliestTurnMarkerOnlyAfterRealText) {
    struct Case {
        std::string in, out;
    };
    // The first marker decides: when nothing but white space precedes it, the reply stays whole,
    // even if another marker follows, as in "[INST] hi there<|im_end|> tail". Markers match by
    // case, and trimming covers Unicode spaces too.
    const Case cases[] = {
        {"Sure thing.</s>User: more", "Sure thing."},
        {"Yes.<|im_end|>\n<|im_start|>user\nAnd now?", "Yes."},
        {"The answer is 4. \n[INST] next question", "The answer is 4."},
        {"[INST] starts with a marker", "[INST] starts with a marker"},
        {"  \n<|eot_id|>more text", "  \n<|eot_id|>more text"},
        {"[INST] hi there<|im_end|> tail", "[INST] hi there<|im_end|> tail"},
        {"Done.<|end|>", "Done.<|end|>"},
        {"Keep [inst] lower case", "Keep [inst] lower case"},
        {"Two line breaks\n\n", "Two line breaks"},
        {"   ", "   "},
        {"", ""},
        {"Result</output> junk", "Result"},
        {"Hi<|start_header_id|>user", "Hi"},
        {"  leading kept  ", "  leading kept"},
        {"Ünïcödé trailing\u00a0\u2003", "Ünïcödé trailing"},
        {"A</s>B[INST]C", "A"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_reply(std::string_view(c.in)), c.out) << c.in;
}

TEST(SanitizeReply, AbsentStaysAbsent) {
    EXPECT_EQ(sanitize_reply(std::optional<std::string>()), std::nullopt);
    EXPECT_EQ(sanitize_reply(std::optional<std::string>("ok</s>x")), std::optional<std::string>("ok"));
}
