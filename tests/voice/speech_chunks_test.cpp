/*
 * Pins how speech text is cut into pieces of at most 220 characters by default, and how a streamed
 * reply is released while it still grows. split_speech_chunks works on a complete text.
 * take_speech_chunks gets the text pending so far and returns the pieces to speak now plus a raw
 * tail, which the caller must put in front of the next delta. The last call of a stream passes
 * force, so that an unfinished tail is spoken too. A separate table checks which texts are
 * recognised as tool calls.
 */
#include "voice/speech_chunks.h"

#include "platform/text.h"

#include <gtest/gtest.h>

using namespace zandrel_tts;
using Chunks = std::vector<std::string>;

namespace {

// One unbroken run without spaces, so the splitter finds a soft cut just where a test adds a
// space. The letters used are ASCII, so size() equals the character count.
std::string words_of(std::size_t n_chars, char c = 'a') { return std::string(n_chars, c); }

}  // namespace

TEST(SplitSpeechChunks, SentenceTable) {
    struct Case {
        std::optional<std::string> in;
        Chunks out;
    };
    // A sentence ends where its punctuation is followed by whitespace: the dot in "3.5" and the
    // one before a closing quote do not split, while "Dr." does, as abbreviations get no special
    // treatment. Runs of whitespace, the no-break space and U+2028 included, become one plain
    // space.
    const std::vector<Case> cases = {
        {std::nullopt, {}},
        {"", {}},
        {" \n\t \n ", {}},
        {"Hello there.\nHow are you?  Fine!", {"Hello there.", "How are you?", "Fine!"}},
        {"Wait... what?", {"Wait...", "what?"}},
        {"Version 3.5 is out", {"Version 3.5 is out"}},
        {"One. Two.", {"One.", "Two."}},
        {"He said \"stop.\" Then left.", {"He said \"stop.\" Then left."}},
        {"Ask Dr. Smith", {"Ask Dr.", "Smith"}},
        {"  lots\u00a0of \u2028 space\there  ", {"lots of space here"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_speech_chunks(c.in), c.out) << (c.in ? *c.in : "<none>");
    }
}

TEST(SplitSpeechChunks, LengthLimitCuts) {
    // Exactly at the limit stays whole; one more character is cut.
    std::string s220 = words_of(100) + " " + words_of(119);
    // 100 + 1 + 119 = 220. The check guards the boundary cases below, which mean nothing if the
    // sample is off by one.
    ASSERT_EQ(text::length(s220), 220u);
    EXPECT_EQ(split_speech_chunks(s220), Chunks{s220});
    std::string s221 = s220 + "b";
    EXPECT_EQ(split_speech_chunks(s221), (Chunks{words_of(100), words_of(119) + "b"}));

    // Last space within the limit at position 150: 150 + 149 characters, the space dropped.
    std::string s300 = words_of(150) + " " + words_of(149, 'b');
    // The size is asserted, not just expected, because the lines after it index into the result.
    auto c300 = split_speech_chunks(s300);
    ASSERT_EQ(c300.size(), 2u);
    EXPECT_EQ(c300[0].size(), 150u);
    EXPECT_EQ(c300[1].size(), 149u);

    // Spaces only before position 40: hard cut after 220 characters.
    std::string early = words_of(10) + " " + words_of(300, 'c');
    // The space at position 10 is too early for a soft cut, so it stays inside the first piece:
    // 311 characters give 220 and 91.
    auto ce = split_speech_chunks(early);
    ASSERT_EQ(ce.size(), 2u);
    EXPECT_EQ(ce[0].size(), 220u);
    EXPECT_EQ(ce[0], early.substr(0, 220));

    // A space at position exactly 40 is a soft cut.
    std::string at40 = words_of(40) + " " + words_of(250, 'd');
    auto c40 = split_speech_chunks(at40);
    // Just a lower bound: the 250 letters after the space exceed the limit themselves and are cut
    // again.
    ASSERT_GE(c40.size(), 2u);
    EXPECT_EQ(c40[0], words_of(40));

    // A space at position 220 (the 221st character) is outside the limit.
    std::string at220 = words_of(220) + " tail";
    // The hard cut falls right before the space, which must not show up at the start of "tail".
    EXPECT_EQ(split_speech_chunks(at220), (Chunks{words_of(220), "tail"}));

    // One 500-character word: 220, 220, 60.
    auto word = split_speech_chunks(words_of(500));
    ASSERT_EQ(word.size(), 3u);
    EXPECT_EQ(word[0].size(), 220u);
    EXPECT_EQ(word[1].size(), 220u);
    EXPECT_EQ(word[2].size(), 60u);
}

TEST(SplitSpeechChunks, CommaStaysWithFirstPieceAndLimitCountsCodePoints) {
    // 252 characters with the space at position 101, so the cut leaves 101 characters including
    // the comma, then 150.
    std::string s = words_of(100) + ", " + words_of(150, 'x');
    auto c = split_speech_chunks(s);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], words_of(100) + ",");
    EXPECT_EQ(c[1], words_of(150, 'x'));

    // 220 two-byte letters are one chunk: the limit counts characters, not bytes.
    std::string n;
    // 440 bytes in UTF-8; a limit in bytes would cut this text in two.
    for (int i = 0; i < 220; ++i) n += "ñ";
    EXPECT_EQ(split_speech_chunks(n), Chunks{n});
    auto small = split_speech_chunks("abcdef", 4);
    EXPECT_EQ(small, (Chunks{"abcd", "ef"}));
}

TEST(TakeSpeechChunks, StreamingTable) {
    struct Case {
        std::string pending;
        bool force;
        Chunks now;
        std::string keep;
    };
    // Closing punctuation at the very end completes a sentence even without a space after it.
    // Force also releases the unfinished tail, but blank text has nothing to speak and comes back
    // unchanged either way.
    const std::vector<Case> cases = {
        {"Hello", false, {}, "Hello"},
        {"Hello. Wor", false, {"Hello."}, "Wor"},
        {"Hello. World.", false, {"Hello.", "World."}, ""},
        {"Hello. World! ", false, {"Hello.", "World!"}, ""},
        {"Hello. World!\n", false, {"Hello.", "World!"}, ""},
        {"Hello. Wor", true, {"Hello.", "Wor"}, ""},
        {"   ", false, {}, "   "},
        {"   ", true, {}, "   "},
        {"It costs 3.", false, {"It costs 3."}, ""},
        // The raw unfinished tail keeps its trailing break so the next delta stays a new word.
        {"line one\n", false, {}, "line one\n"},
        {"Done. line  one ", false, {"Done."}, "line  one "},
    };
    for (const auto& c : cases) {
        auto t = take_speech_chunks(c.pending, c.force);
        EXPECT_EQ(t.speak_now, c.now) << text::repr(c.pending);
        EXPECT_EQ(t.keep_for_next, c.keep) << text::repr(c.pending);
    }
}

TEST(TakeSpeechChunks, DeltasAcrossALineBreakAreNotGlued) {
    std::string pending;
    Chunks spoken;
    // "line one" and the line break are held back until "Next line." completes the sentence. Had
    // the kept tail lost its break, the result would be "line oneNext line.".
    for (std::string delta : {"line one", "\n", "Next line.", " And", " more"}) {
        pending += delta;
        auto t = take_speech_chunks(pending);
        spoken.insert(spoken.end(), t.speak_now.begin(), t.speak_now.end());
        pending = t.keep_for_next;
    }
    // "And more" has no closing punctuation, so it stays pending until this forced call at the end
    // of the stream.
    auto last = take_speech_chunks(pending, true);
    spoken.insert(spoken.end(), last.speak_now.begin(), last.speak_now.end());
    EXPECT_EQ(spoken, (Chunks{"line one Next line.", "And more"}));
    EXPECT_EQ(last.keep_for_next, "");
}

TEST(TakeSpeechChunks, LongUnfinishedSentenceReleasesEarlierPieces) {
    // 304 characters without sentence punctuation: the cut at position 150 releases the first
    // piece, and the remaining 153 fit the limit and may still grow, so they are kept.
    std::string pending = words_of(150) + " " + words_of(149, 'b') + " and";
    auto t = take_speech_chunks(pending);
    ASSERT_EQ(t.speak_now.size(), 1u);
    EXPECT_EQ(t.speak_now[0], words_of(150));
    EXPECT_EQ(t.keep_for_next, words_of(149, 'b') + " and");
    // Everything is either released or kept, once.
    auto rest = take_speech_chunks(t.keep_for_next, true);
    EXPECT_EQ(rest.speak_now, Chunks{words_of(149, 'b') + " and"});
}

TEST(LooksLikeToolCallText, Table) {
    struct Case {
        std::optional<std::string> text;
        bool expected;
    };
    // The tags count anywhere in the text but are case-sensitive. Without a tag, both the "tool"
    // and "arguments" keys are needed in text that opens like a JSON object; the object may be cut
    // off or followed by prose, so a call is recognised while it is still streaming.
    const std::vector<Case> cases = {
        {"   <tool_call>{\"tool\": \"x\"}", true},
        {"Sure [tool_call] here", true},
        {"<TOOL_CALL>", false},
        {"{\"tool\": \"web_search\", \"arguments\": {\"q\": \"x\"}}", true},
        {"{\"tool\": \"web_search\", \"arguments\": {}} and then some", true},
        {"{\"tool\": \"web_search\", \"arguments\": {\"q\": ", true},
        {"{\"name\": \"web_search\", \"arguments\": {}}", false},
        {"The tool takes arguments", false},
        {"say \"tool\" and \"arguments\"", false},
        {std::nullopt, false},
        {"", false},
        {" \n\t", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(looks_like_tool_call_text(c.text), c.expected) << (c.text ? *c.text : "<none>");
    }
}
