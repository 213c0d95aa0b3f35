// The guardrail prompt blocks, the explicit-search requests and the reply screen.
#include "llm/zandrel_guards.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace zandrel_guards;
using Flags = std::vector<std::string>;

// These blocks are fixed texts, so their lengths and ends are pinned: an edit that changes a
// length must be matched here.
TEST(GuardrailBlocks, FixedTextsHaveTheirShape) {
    EXPECT_EQ(text::length(CAPABILITY_EVIDENCE_GUARD), 1432u);
    EXPECT_TRUE(text::starts_with(CAPABILITY_EVIDENCE_GUARD, "=== CAPABILITIES & EVIDENCE (v5) ===\n- Only the tools"));
    EXPECT_TRUE(text::ends_with(CAPABILITY_EVIDENCE_GUARD, "crowd favourite.\n\n"));
    EXPECT_EQ(text::split(CAPABILITY_EVIDENCE_GUARD, "\n").size(), 10u);  // eight lines, an empty one, the end
    EXPECT_EQ(text::length(EXPLICIT_SEARCH_HINT), 235u);
    EXPECT_TRUE(text::starts_with(EXPLICIT_SEARCH_HINT, "=== EXPLICIT SEARCH REQUEST ===\nThe user explicitly"));
    EXPECT_TRUE(text::ends_with(EXPLICIT_SEARCH_HINT, "memory alone.\n"));
    // The hint ends in a single line break, while the capability block above ends in an empty
    // line.
    EXPECT_FALSE(text::ends_with(EXPLICIT_SEARCH_HINT, "\n\n"));
    EXPECT_EQ(text::length(UNVERIFIED_WARNING), 111u);
    EXPECT_EQ(text::length(SOURCE_HONESTY_WARNING), 167u);
    EXPECT_EQ(text::length(WARM_PROFESSIONAL_WARNING), 156u);
    EXPECT_NE(WARM_PROFESSIONAL_WARNING.find("know \u2014 I'd"), std::string::npos);
    // Adding or removing a pattern fails here; the table in RequestsAndNearMisses is the place to
    // cover the new wording.
    EXPECT_EQ(EXPLICIT_SEARCH_PATTERNS.size(), 6u);
}

// Pairs each wording that counts with close ones that do not. "look up" depends on what follows:
// "the score" and "who won" count, "zebras" does not. In the same way "google" alone is no
// request, but "google that" is.
TEST(ExplicitSearch, RequestsAndNearMisses) {
    struct Case {
        const char* text;
        bool request;
    } cases[] = {
        {"", false},
        {"Can you look that up for me?", true},
        {"look those up", false},
        {"search them up please", true},
        {"Please search for the weather", false},
        {"do a search on zebras", true},
        {"Do a web search for the match", true},
        {"do a search about it", true},
        {"do a websearch for the match", false},
        {"Search the web for pizza", true},
        {"search the internet", true},
        {"Search online", true},
        {"search the net", false},
        {"GOOGLE IT", true},
        {"google", false},
        {"google that for me", true},
        {"check online", true},
        {"check it online", true},
        {"find out online", true},
        {"research online", false},
        {"look up the score", true},
        {"Look up who won", true},
        {"lookup the score", false},
        {"Could you look up", false},
        {"look up zebras", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(explicit_search_request(c.text), c.request) << c.text;
        EXPECT_EQ(build_explicit_search_hint(c.text), c.request ? EXPLICIT_SEARCH_HINT : "") << c.text;
        // A true second argument holds the hint back even when the text is a request.
        EXPECT_EQ(build_explicit_search_hint(c.text, true), "") << c.text;
    }
}

TEST(ExplicitSearch, WorksOverUnicodeText) {
    EXPECT_TRUE(explicit_search_request("\u00bfPuedes? LOOK IT UP, caf\u00e9 \u00c9t\u00e9"));
    // The é must count as a letter. A boundary test that knew just ASCII would see a word start
    // after it and match "search online".
    EXPECT_FALSE(explicit_search_request("\u00e9search online"));  // no word boundary before search
}

// One call of scan_reply with the flags it must return. The flags are compared as a list, so their
// order counts.
struct ScanCase {
    const char* reply;
    const char* evidence;
    const char* user;
    Flags flags;
};

// Each row runs twice: with its own empty evidence, where the flags must appear, and with a short
// tool text, where they must vanish. The evidence need not agree with the claim; its presence is
// enough. In the first row with a doctor the clinic flag comes first, although the doctor is named
// earlier in the reply.
TEST(ScanReply, ClaimKindsWithoutEvidence) {
    std::vector<ScanCase> cases = {
        {"", "", "", {}},
        {"Dr. Quill at Harbor Clinic can see you", "", "", {"clinic", "doctor"}},
        {"Ask your doctor about it", "", "", {"doctor"}},
        {"There is a hospital in the area", "", "", {"clinic"}},
        {"Try the treatment center near Elm", "", "", {"clinic"}},
        {"Smith is a surgeon", "", "", {"doctor"}},
        {"She is board-certified", "", "", {"credential"}},
        {"He has an MD", "", "", {"credential"}},
        {"a Ph.D in chemistry", "", "", {"credential"}},
        {"According to the report, yes", "", "", {"citation"}},
        {"a study by Stanford found it", "", "", {"citation"}},
        {"It was published in Nature", "", "", {"citation"}},
        {"There is a 30 percent chance of success", "", "", {"odds"}},
        {"There is a 30% chance of success", "", "", {"odds"}},
        {"a fifty-fifty chance", "", "", {"odds"}},
        {"one in ten risk", "", "", {"odds"}},
        {"The survival rate is about 80 %", "", "", {"odds"}},
        {"I will check on it tomorrow", "", "", {"future_action"}},
        {"i will check back", "", "", {"future_action"}},
        {"I'll keep an eye on it", "", "", {"future_action"}},
        {"I'm monitoring the price", "", "", {"future_action"}},
        {"We will remind you", "", "", {"future_action"}},
        {"It is sunny and mild today.", "", "", {}},
        {"30 apples were sold", "", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scan_reply(c.reply, c.evidence, c.user), c.flags) << c.reply;
        // Any non-blank evidence counts as support for these specifics.
        EXPECT_EQ(scan_reply(c.reply, "tool said so", c.user), Flags{}) << c.reply;
    }
    // Blank evidence is white space only.
    EXPECT_EQ(scan_reply("Ask your doctor about it", " \n\t "), Flags{"doctor"});
}

// Unlike the claim kinds above, tax and legal wording is flagged with or without evidence, so a
// tool result does not switch this flag off.
TEST(ScanReply, TaxAndLegalRegardlessOfEvidence) {
    for (const char* reply : {"You can deduct it on your taxes", "File Schedule M-2 with the 1120S",
                              "the IRS allows it", "a capital loss carries over", "losses limited to basis",
                              "talk to a lawyer", "Form 1120-S is due", "that is a write off"}) {
        EXPECT_EQ(scan_reply(reply), Flags{"tax_legal"}) << reply;
        EXPECT_EQ(scan_reply(reply, "sources here"), Flags{"tax_legal"}) << reply;
    }
    // "tax" inside a longer word does not count.
    EXPECT_EQ(scan_reply("attaxed is not a word"), Flags{});
}

// Compares the place the user asked about with the one in the evidence. With "Portland, Oregon"
// asked, Portland, ME is a mismatch and Portland, OR is not. "Austin, Texas" accepts Dallas, TX
// because the state agrees, while "austin tx" without the comma does not. A weather question that
// names no place mismatches evidence that names one, and blank evidence gives no mismatch.
TEST(ScanReply, LocationMismatch) {
    struct Case {
        const char* user;
        const char* evidence;
        bool mismatch;
    } cases[] = {
        {"What is the weather in Portland, Oregon?", "Portland, ME: 40F sunny", true},
        {"What is the weather in Portland, Oregon?", "Portland, OR: 40F sunny", false},
        {"weather in Austin, Texas", "Dallas, TX: rain", false},
        {"weather in portland", "Portland, OR: 40F sunny", false},
        {"what is the weather today?", "Cloudy over Springfield, IL tonight", true},
        {"tell me about Springfield", "Springfield, IL", false},
        {"is the train late", "Springfield, IL", true},  // "rain" occurs in train
        {"weather in austin tx", "Austin, TX", false},
        {"weather in austin tx", "Dallas, TX", true},
        {"weather in Texas", "Storm Warning in effect", true},
        {"forecast for Kansas City, MO", "Kansas City, MO: snow", false},
        {"forecast for Kansas City, MO", "Kansas City, KS: snow", false},  // "Kansas" names a state too
        {"forecast for Springfield, MO", "Springfield, IL: snow", true},
        {"weather in Dallas", "Dallas Texas: hot", false},
        {"weather in New York", "Albany, new york: cold", false},
        {"weather in Oregon", "", false},
        {"weather in Oregon", "   ", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_location_mismatch(c.user, c.evidence), c.mismatch) << c.user << " / " << c.evidence;
        Flags f = scan_reply("Here you go", c.evidence, c.user);
        // Looks for this one flag in the list, so other flags raised by the same call would not
        // disturb the check.
        EXPECT_EQ(std::find(f.begin(), f.end(), "location_mismatch") != f.end(), c.mismatch) << c.user;
    }
}

// The table holds the fifty states and the District of Columbia. Collecting codes and names in
// sets and finding 51 of each proves that neither has a duplicate.
TEST(ScanReply, PlacePatternReadsPlacesAndStates) {
    EXPECT_EQ(_STATE_ABBREVIATIONS.size(), 51u);
    std::set<std::string> codes, names;
    for (const auto& [code, name] : _STATE_ABBREVIATIONS) {
        codes.insert(code);
        names.insert(name);
    }
    EXPECT_EQ(codes.size(), 51u);
    EXPECT_EQ(names.size(), 51u);
    EXPECT_TRUE(codes.count("dc"));
    EXPECT_FALSE(codes.count("pr"));  // no territories
    // Longer tokens come first so "new york" is not read as "ne".
    const std::string& p = _place_pattern();
    // A regex alternation takes the first branch that fits, so the long names have to stand before
    // the two-letter codes. A missing "district" would give npos and fail the check as well.
    EXPECT_LT(p.find("district"), p.find("|tx"));
}

// An event claim is flagged when the evidence has some text but lacks the claim's key word.
// "happened on Saturday" needs Saturday in the evidence, in either case of letters. The word is
// sought as plain text: "bestseller" supports "best", but "record breaking" does not support
// "record-breaking". With empty evidence nothing is flagged here.
TEST(ScanReply, UnsupportedEventClaims) {
    struct Case {
        const char* reply;
        const char* evidence;
        bool flagged;
    } cases[] = {
        {"The parade happened on Saturday", "the parade was fun", true},
        {"The parade happened on Saturday", "parade held Saturday afternoon", false},
        {"The parade happened on Saturday", "", false},
        {"It was the best show", "a show review", true},
        {"It was the best show", "bestseller list", false},
        {"A record-breaking crowd", "record breaking crowd", true},
        {"A record-breaking crowd", "a RECORD-BREAKING crowd", false},
        {"Happy belated birthday", "birthday party", true},
        {"The concert took place last week and then on Monday", "concert on monday", false},
        {"It was the talk of the night", "the talk of the night indeed", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_unsupported_event_claim(c.reply, c.evidence), c.flagged) << c.reply << " / " << c.evidence;
    }
}

// Flags follow a fixed order, not the order of the words in the reply. The first call has no
// evidence, so "happened on Monday" raises no event flag. In the second, "best" is missing from
// the evidence and Maine is not Oregon, so both of those flags come before tax_legal.
TEST(ScanReply, FlagsComeInTableOrder) {
    Flags f = scan_reply("Dr. Quill says your deduction happened on Monday", "", "");
    EXPECT_EQ(f, (Flags{"doctor", "tax_legal"}));
    f = scan_reply("The best deduction", "Portland, ME: 40F", "weather in Portland, Oregon");
    EXPECT_EQ(f, (Flags{"location_mismatch", "unsupported_event_claim", "tax_legal"}));
}

// A reply without flags comes back unchanged, trailing blanks included. A flagged one is trimmed,
// gets a full stop if it lacks an end mark, and then one note after an empty line. The tax note
// wins over the unverified one when both kinds are flagged. A reply that already refers to a tax
// professional is trimmed but gets no note, and a blank reply becomes the empty line and the note,
// with no full stop.
TEST(ScreenReply, NotesAndTidiedEnds) {
    struct Case {
        const char* reply;
        const char* evidence;
        const char* user;
        // An owned string, because most of the wanted texts are joined from a reply and a note;
        // the pointers above refer to literals or to the fixed note, which outlive the table.
        std::string want;
        Flags flags;
    } cases[] = {
        {"", "", "", "", {}},
        {"All clear, nothing to see  \n", "", "", "All clear, nothing to see  \n", {}},
        {"Dr. Quill at Harbor Clinic can see you", "", "",
         "Dr. Quill at Harbor Clinic can see you.\n\n" + UNVERIFIED_WARNING, {"clinic", "doctor"}},
        {"According to the report, yes!  ", "", "", "According to the report, yes!\n\n" + UNVERIFIED_WARNING,
         {"citation"}},
        {"You can deduct it on your taxes", "", "", "You can deduct it on your taxes.\n\n" + WARM_PROFESSIONAL_WARNING,
         {"tax_legal"}},
        {"You can deduct it. Please consult a tax professional first.  ", "", "",
         "You can deduct it. Please consult a tax professional first.", {"tax_legal"}},
        {"Dr. Quill says the deduction is fine?", "", "",
         "Dr. Quill says the deduction is fine?\n\n" + WARM_PROFESSIONAL_WARNING, {"doctor", "tax_legal"}},
        {"It is 40F and sunny", "Portland, ME: 40F sunny", "What is the weather in Portland, Oregon?",
         "It is 40F and sunny.\n\n" + SOURCE_HONESTY_WARNING, {"location_mismatch"}},
        {"The parade happened on Saturday", "the parade", "",
         "The parade happened on Saturday.\n\n" + SOURCE_HONESTY_WARNING, {"unsupported_event_claim"}},
        {"   ", "Portland, ME: 40F", "weather in Portland, Oregon", "\n\n" + SOURCE_HONESTY_WARNING,
         {"location_mismatch"}},
        // The note itself says "based on": a citation kind, but the referral it holds wins.
        {WARM_PROFESSIONAL_WARNING.c_str(), "", "", WARM_PROFESSIONAL_WARNING, {"citation", "tax_legal"}},
    };
    for (const auto& c : cases) {
        auto [reply, flags] = screen_reply(c.reply, c.evidence, c.user);
        EXPECT_EQ(reply, c.want) << c.reply;
        EXPECT_EQ(flags, c.flags) << c.reply;
    }
}

// The advice to consult and the professional must stand in the same sentence, so a full stop
// between them breaks the referral.
TEST(ScreenReply, ReferralMustStayInOneSentence) {
    EXPECT_TRUE(_has_professional_referral("Please consult a tax professional first."));
    EXPECT_TRUE(_has_professional_referral("Talk to a qualified legal advisor"));
    // The note counts as a referral itself, which keeps a reply that already ends with it from
    // getting it a second time when screened again.
    EXPECT_TRUE(_has_professional_referral(WARM_PROFESSIONAL_WARNING));
    EXPECT_FALSE(_has_professional_referral("Consult someone. A tax professional helps."));
    EXPECT_FALSE(_has_professional_referral("see a professional about tax"));
}

// Trims the ends, lowers the case and turns a known code into its full name, so that "TX" and
// "Texas" compare equal. A name outside the table, such as Ontario, passes through in lower case.
TEST(Guardrails, NormaliseState) {
    EXPECT_EQ(_normalise_state(" TX "), "texas");
    EXPECT_EQ(_normalise_state("Texas"), "texas");
    EXPECT_EQ(_normalise_state("Ontario"), "ontario");
    EXPECT_EQ(_normalise_state("dc"), "district of columbia");
    // Blanks inside a name are kept, so this does not equal "new hampshire" with one space.
    EXPECT_EQ(_normalise_state("New  Hampshire"), "new  hampshire");
}

}  // namespace
