/*
 * Tests the decision that turns embedded windows into a speaker name. Most cases use hand-built
 * unit vectors whose cosine to each profile is known in advance, so they need neither audio nor a
 * model. Each window votes for its best profile if the score reaches the segment threshold of
 * 0.75; the votes then have to give one profile a clear lead, and the mean score of that profile's
 * votes has to reach the identify threshold. The last test runs the whole path, from enrolment
 * through diagnose to identify, on synthesized speech.
 */
#include "speaker_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace speaker_test;
using zandrel_speaker::Embedding;
using zandrel_speaker::EmbeddedSegment;
using zandrel_speaker::OrderedMap;
using zandrel_speaker::SpeakerReport;

namespace {

// Profile p owns axis p; a window at cosine c to its best profile lies between that axis and
// a spare one, so its score against every other profile is 0.
constexpr std::size_t DIMS = 8;
// A unit vector along one axis, so two different profiles built this way have a cosine of exactly
// 0.
Embedding axis(std::size_t i) {
    Embedding e(DIMS, 0.0f);
    e[i] = 1.0f;
    return e;
}
// The vector has length 1 because c² + (1 − c²) = 1; for c = 0.9 the parts are 0.9 and about
// 0.436. The profile index must stay below DIMS − 1, or the spare component would overwrite the
// score, and c must lie within −1 and 1 for the square root.
EmbeddedSegment window(std::size_t profile, double c, std::size_t start = 0) {
    Embedding e(DIMS, 0.0f);
    e[profile] = static_cast<float>(c);
    e[DIMS - 1] = static_cast<float>(std::sqrt(1.0 - c * c));
    return {{}, e, {start, start + 48000}};
}

// The order of insertion matters: ties between votes and between scores are settled by it.
OrderedMap<std::vector<Embedding>> abc() {
    OrderedMap<std::vector<Embedding>> p;
    p.set("A", {axis(0)});
    p.set("B", {axis(1)});
    p.set("C", {axis(2)});
    return p;
}

// The threshold here is the one for the mean score. The 0.75 a single window needs in order to
// vote is not a parameter.
SpeakerReport decide(const std::vector<EmbeddedSegment>& segs, double threshold = 0.8,
                     OrderedMap<std::vector<Embedding>> profiles = abc()) {
    return zandrel_speaker::decide_speaker(profiles, segs, SpeakerReport{}, threshold);
}

// A leader needs more than half of the votes cast. With A 2, B 1 that is 2 of 3 and passes; with A
// 2, B 1, C 1 it is 2 of 4 and is refused although A leads by one. In the 2 to 2 tie B voted
// first, yet A is reported because its profile comes first. Windows under 0.75 cast no vote, so
// the single vote is 1 of 1.
TEST(SpeakerVerdicts, Table) {
    struct Case {
        const char* what;
        std::vector<EmbeddedSegment> segs;
        std::string verdict;
        std::optional<std::string> plurality;
        long margin;
    } cases[] = {
        {"A 2, B 1", {window(0, 0.9), window(0, 0.9), window(1, 0.9)}, "identified", "A", 1},
        {"A 2, B 1, C 1", {window(0, 0.9), window(0, 0.9), window(1, 0.9), window(2, 0.9)}, "rejected_plurality", "A", 1},
        {"A 2, B 2", {window(1, 0.9), window(0, 0.9), window(1, 0.9), window(0, 0.9)}, "rejected_plurality", "A", 0},
        {"single vote", {window(0, 0.95), window(1, 0.5)}, "identified", "A", 1},
        {"weak votes", {window(0, 0.76), window(0, 0.78)}, "rejected_confidence", "A", 2},
        {"none cleared", {window(0, 0.5), window(1, 0.6)}, "no_segment_cleared", std::nullopt, 0},
        {"no windows", {}, "no_speech", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto r = decide(c.segs);
        // The plurality is reported even when the verdict refuses it, so a refusal can be
        // explained; the name is set for "identified" alone.
        EXPECT_EQ(r.verdict, c.verdict) << c.what;
        EXPECT_EQ(r.plurality, c.plurality) << c.what;
        EXPECT_EQ(r.margin, c.margin) << c.what;
        EXPECT_EQ(r.name.has_value(), c.verdict == "identified") << c.what;
    }
}

TEST(SpeakerVerdicts, HintsAndScores) {
    auto weak = decide({window(0, 0.76), window(0, 0.78)});
    // The mean of the two votes, (0.76 + 0.78) / 2. Both windows cleared 0.75, but the mean is
    // under 0.80.
    EXPECT_NEAR(weak.confidence, 0.77, 1e-6);
    EXPECT_EQ(weak.hint, "A won 2 vote(s) but mean score 0.77 < threshold 0.80 - too weak, refusing to name someone");
    auto none = decide({window(0, 0.5), window(1, 0.6)});
    EXPECT_EQ(none.hint, "best segment scored 0.60, under SEGMENT_MATCH_THRESHOLD 0.75 - reads as cross-talk/voice "
                         "soup or a stale profile");
    auto split = decide({window(1, 0.9), window(0, 0.9), window(1, 0.9), window(0, 0.9)});
    EXPECT_EQ(split.hint, "A led with 2/4 votes, margin 0 - no dominant talker in this capture");
    EXPECT_EQ(decide({}).hint,
              "no segment survived the energy gate - the capture was silence or room tone, or shorter than "
              "MIN_SPEECH_SEC 0.5s");

    auto ok = decide({window(0, 0.9, 24000), window(1, 0.5, 48000)});
    ASSERT_EQ(ok.segments.size(), 2u);
    // Bounds are samples at 16 kHz: 24000 / 16000 = 1.5 s and 72000 / 16000 = 4.5 s.
    EXPECT_EQ(ok.segments[0].start_sec, 1.5);
    EXPECT_EQ(ok.segments[0].end_sec, 4.5);
    EXPECT_EQ(ok.segments[0].speaker, "A");
    // The vector holds 0.9 as a float, which is not equal to the double 0.9, so an exact match
    // relies on scores being rounded for the report.
    EXPECT_EQ(ok.segments[0].score, 0.9);
    EXPECT_TRUE(ok.segments[0].voted);
    EXPECT_FALSE(ok.segments[1].voted);
    ASSERT_EQ(ok.segments[1].scores.size(), 3u);
    EXPECT_EQ(ok.segments[1].scores[0].first, "B");  // highest first, ties in profile order
    EXPECT_EQ(ok.segments[1].scores[1].first, "A");
    EXPECT_EQ(ok.segments[1].scores[2].first, "C");
    ASSERT_EQ(ok.votes.size(), 3u);
    EXPECT_EQ(ok.votes.find("A")->size(), 1u);
    // A profile without votes still has an entry, with an empty list, so a reader of the report
    // sees that it took part.
    EXPECT_TRUE(ok.votes.find("C")->empty());
}

TEST(SpeakerVerdicts, ThresholdEdges) {
    // a window exactly at the segment threshold votes: 9 of 16 unit components → 9 / (4 × 3)
    Embedding w(16, 1.0f), stored(16, 0.0f);
    for (int i = 0; i < 9; ++i) stored[i] = 1.0f;
    OrderedMap<std::vector<Embedding>> p;
    p.set("A", {stored});
    auto r = decide({{{}, w, {0, 48000}}}, 0.75, p);
    EXPECT_EQ(r.verdict, "identified");
    EXPECT_EQ(r.confidence, 0.75);
    // confidence equal to the threshold passes, a little less is refused
    auto base = decide({window(0, 0.83), window(0, 0.87)});
    EXPECT_EQ(decide({window(0, 0.83), window(0, 0.87)}, base.confidence).verdict, "identified");
    EXPECT_EQ(decide({window(0, 0.83), window(0, 0.87)}, base.confidence + 0.001).verdict, "rejected_confidence");
}

// "unknown" is what identify answers when it recognizes nobody, so a profile of that name is
// scored but may not vote, even at 0.99. Zero vectors have no direction and so no cosine.
TEST(SpeakerVerdicts, ZeroVectorsAndTheNameUnknown) {
    OrderedMap<std::vector<Embedding>> p;
    p.set("unknown", {axis(0)});
    p.set("Zero", {Embedding(DIMS, 0.0f)});
    auto r = decide({window(0, 0.99), {{}, Embedding(DIMS, 0.0f), {0, 48000}}}, 0.8, p);
    // The zero window still counts here although it gets no entry in the segments.
    EXPECT_EQ(r.n_segments, 2);
    ASSERT_EQ(r.segments.size(), 1u);  // the all-zero window has no report
    EXPECT_EQ(r.segments[0].scores.size(), 1u);  // the zero profile is never scored
    EXPECT_FALSE(r.segments[0].voted);
    EXPECT_EQ(r.verdict, "no_segment_cleared");
}

// Embeddings of another width are never compared: such a profile takes no part, and a
// profile holding both widths is scored on the matching ones only.
TEST(SpeakerVerdicts, AnotherWidthIsNeverCompared) {
    OrderedMap<std::vector<Embedding>> p;
    p.set("Narrow", {Embedding(3, 1.0f)});
    p.set("A", {Embedding(DIMS / 2, 1.0f), axis(0)});
    SpeakerReport r;
    ASSERT_NO_THROW(r = decide({window(0, 0.9), window(0, 0.9)}, 0.8, p));
    EXPECT_EQ(r.verdict, "identified");
    EXPECT_EQ(r.name, std::optional<std::string>("A"));
    ASSERT_EQ(r.segments.size(), 2u);
    // Narrow is missing from the list altogether, not listed with a score of 0, and A keeps its
    // 0.9 from the eight-wide embedding.
    EXPECT_EQ(r.segments[0].scores, (std::vector<std::pair<std::string, double>>{{"A", 0.9}}));

    OrderedMap<std::vector<Embedding>> only_narrow;
    only_narrow.set("Narrow", {Embedding(3, 1.0f)});
    ASSERT_NO_THROW(r = decide({window(0, 0.9)}, 0.8, only_narrow));
    // Profiles do exist here, so the result is that no window cleared the threshold.
    EXPECT_EQ(r.verdict, "no_segment_cleared");
    EXPECT_FALSE(r.name.has_value());
}

// Two synthetic speakers enrolled from different espeak-ng voices; a third clip of one of them
// is identified with the full report.
TEST(SpeakerIdentification, TwoVoicesEnrolledAndAThirdClipIdentified) {
    SpeakerFixture f;
    auto s = f.make();
    ASSERT_TRUE(s->encoder);
    ASSERT_TRUE(s->enroll("Ann", voice_clip("hello there, my name is Ann and I would like the assistant to know my "
                                            "voice when I ask it about the weather or the news",
                                            "en+f3")));
    ASSERT_TRUE(s->enroll("Bo", voice_clip("good evening, this is Bo speaking, please remember how I sound so that "
                                           "you can tell me apart from everybody else in the house",
                                           "en+m7")));
    auto clip = voice_clip("could you please turn on the lights in the kitchen and then play some quiet music", "en+f3");
    auto r = s->diagnose(clip);
    EXPECT_EQ(r.verdict, "identified") << r.hint;
    EXPECT_EQ(r.name, std::optional<std::string>("Ann"));
    EXPECT_EQ(r.encoder, std::optional<std::string>(test_stamp()));
    EXPECT_EQ(r.thresholds.segment, 0.75);
    EXPECT_EQ(r.thresholds.identify, 0.8);
    EXPECT_FALSE(r.thresholds.calibrated);
    EXPECT_GT(r.n_segments, 0);
    // Single windows may go astray; what matters is that Ann collects more votes than Bo.
    EXPECT_GT(r.votes.find("Ann")->size(), r.votes.find("Bo")->size());
    auto id = s->identify(clip, 0.12345, true);
    EXPECT_EQ(id.name, "Ann");
    // With the third argument set, identify returns as many segment reports as diagnose does for
    // the same clip.
    EXPECT_EQ(id.segments.size(), r.segments.size());
    // The report shows the threshold to three decimals, 0.12345 as 0.123.
    EXPECT_EQ(s->diagnose(clip, 0.12345).thresholds.identify, 0.123);
    // the other voice is not taken for Ann
    auto other = s->identify(voice_clip("could you please turn on the lights in the kitchen and then play some quiet "
                                        "music", "en+m7"));
    EXPECT_NE(other.name, "Ann");
}

}  // namespace
