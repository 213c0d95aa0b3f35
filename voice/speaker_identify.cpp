// Identification of ZandrelSpeaker: window votes and the verdict.
#include "voice/zandrel_speaker.h"

#include "platform/json_text.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zandrel_speaker {
namespace {

// Halves round away from zero: 1.25 to one place becomes 12.5, then 13, then 1.3. It serves
// reported figures only; the decisions below compare unrounded values.
double round_to(double v, int places) {
    const double f = std::pow(10.0, places);
    return std::round(v * f) / f;
}

// Zero means the embedding has no direction. Callers must skip it, because cosine() divides by
// this value.
double norm(const Embedding& e) {
    double s = 0.0;
    for (float v : e) s += static_cast<double>(v) * v;
    return std::sqrt(s);
}

// Both embeddings must have the same width, as a's size bounds the index into b. The norms are
// passed in so that a window's norm is computed once for all stored embeddings.
double cosine(const Embedding& a, double na, const Embedding& b, double nb) {
    double dot = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) dot += static_cast<double>(a[i]) * b[i];
    return dot / (na * nb);
}

struct WindowScore {
    std::vector<std::pair<std::string, double>> scores;  // profile order
    std::string best = "unknown";
    double best_score = 0.0;
};

// A profile counts with its closest stored embedding, not with an average: cosines of 0.41 and
// 0.78 give it 0.78.
WindowScore score_window(const OrderedMap<std::vector<Embedding>>& profiles, const Embedding& e, double ne) {
    WindowScore w;
    for (const auto& [name, stored] : profiles.items) {
        std::optional<double> best;
        for (const auto& s : stored) {
            // An embedding of another width lives in another space: never compared.
            if (s.size() != e.size()) continue;
            const double ns = norm(s);
            if (ns == 0.0) continue;
            const double c = cosine(e, ne, s, ns);
            if (!best || c > *best) best = c;
        }
        // A profile with nothing comparable is left out of the scores, which keeps it distinct
        // from one that scored 0.
        if (!best) continue;
        w.scores.emplace_back(name, *best);
        // The first scored profile is taken whatever its score. Compared with the initial 0.0
        // alone, a best cosine of -0.1 would leave the window without a name. Later profiles must
        // be strictly higher, so a tie stays with the earlier one.
        if (w.best == "unknown" && w.scores.size() == 1) {
            w.best = name;
            w.best_score = *best;
        } else if (*best > w.best_score) {
            w.best = name;
            w.best_score = *best;
        }
    }
    return w;
}

SegmentReport segment_report(const WindowScore& w, const Bounds& b, bool voted) {
    SegmentReport r;
    r.speaker = w.best;
    r.score = round_to(w.best_score, 3);
    for (const auto& [n, s] : w.scores) r.scores.emplace_back(n, round_to(s, 3));
    // Sorting follows rounding, so scores that look equal in the report keep profile order.
    std::stable_sort(r.scores.begin(), r.scores.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    r.start_sec = round_to(static_cast<double>(b.first) / SAMPLE_RATE, 1);
    r.end_sec = round_to(static_cast<double>(b.second) / SAMPLE_RATE, 1);
    r.voted = voted;
    return r;
}

SpeakerReport finish(SpeakerReport r, std::string verdict, std::string hint) {
    r.verdict = std::move(verdict);
    r.hint = std::move(hint);
    return r;
}

}  // namespace

// Turns window votes into a verdict through successive gates: some speech, at least one vote, a
// dominant leader and a sufficient mean score. Each gate returns the report as filled so far, and
// r.name is set only after the last one, so a rejected report may show a plurality but sets no
// name.
SpeakerReport decide_speaker(const OrderedMap<std::vector<Embedding>>& profiles,
                             const std::vector<EmbeddedSegment>& segments, SpeakerReport r, double threshold) {
    const double segment_threshold = thresholds().SEGMENT_MATCH_THRESHOLD;
    r.n_segments = static_cast<long>(segments.size());
    if (segments.empty())
        return finish(std::move(r), "no_speech",
                      "no segment survived the energy gate - the capture was silence or room tone, or shorter than "
                      "MIN_SPEECH_SEC " + json_text::float_repr(MIN_SPEECH_SEC) + "s");
    // Each profile starts with an empty vote list, so the lookup for a window's winner finds an
    // entry and profiles without votes still appear in the report.
    for (const auto& [name, _] : profiles.items) r.votes.set(name, {});
    for (const auto& seg : segments) {
        const double ne = norm(seg.embedding);
        // Such a window stays in n_segments but gets no segment report, so the two counts can
        // differ.
        if (ne == 0.0) continue;
        WindowScore w = score_window(profiles, seg.embedding, ne);
        const bool voted = w.best != "unknown" && w.best_score >= segment_threshold;
        r.segments.push_back(segment_report(w, seg.bounds, voted));
        // Windows that did not vote count here too, which lets the hint below show how close the
        // best one came.
        r.best_score = std::max(r.best_score, w.best_score);
        if (voted) r.votes.find(w.best)->push_back(w.best_score);
    }
    for (const auto& [_, v] : r.votes.items) r.total_votes += static_cast<long>(v.size());
    if (r.total_votes == 0)
        return finish(std::move(r), "no_segment_cleared",
                      text::format("best segment scored %.2f, under SEGMENT_MATCH_THRESHOLD ", r.best_score) +
                          json_text::float_repr(segment_threshold) + " - reads as cross-talk/voice soup or a stale profile");

    std::vector<std::pair<std::string, long>> ranking;
    for (const auto& [name, v] : r.votes.items) ranking.emplace_back(name, static_cast<long>(v.size()));
    std::stable_sort(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    const long leader = ranking[0].second;
    r.plurality = ranking[0].first;
    r.margin = leader - (ranking.size() > 1 ? ranking[1].second : 0);
    // The leader's list cannot be empty here, since at least one vote exists and the ranking is in
    // descending order; the division is therefore defined. Only the leader's own votes enter the
    // mean, so 0.6 and 0.8 give 0.7 whatever the others scored.
    const auto& lv = *r.votes.find(*r.plurality);
    r.confidence = std::accumulate(lv.begin(), lv.end(), 0.0) / static_cast<double>(lv.size());
    // The leader needs more than half of the votes cast; windows that did not vote are not
    // counted. Votes of 3, 1 and 1 pass because 6 > 5, while 2, 1 and 1 fail because 4 is not
    // above 4.
    if (!(r.margin > 0 && 2 * leader > r.total_votes)) {
        std::string hint = *r.plurality + " led with " + std::to_string(leader) + "/" + std::to_string(r.total_votes) +
                           " votes, margin " + std::to_string(r.margin) + " - no dominant talker in this capture";
        return finish(std::move(r), "rejected_plurality", std::move(hint));
    }
    // A mean equal to the threshold is accepted.
    if (r.confidence < threshold) {
        std::string hint = *r.plurality + " won " + std::to_string(leader) +
                           text::format(" vote(s) but mean score %.2f < threshold %.2f", r.confidence, threshold) +
                           " - too weak, refusing to name someone";
        return finish(std::move(r), "rejected_confidence", std::move(hint));
    }
    r.name = r.plurality;
    return finish(std::move(r), "identified", "");
}

// Encoder, stale profiles and thresholds are recorded before the first return, so every verdict
// carries them. A missing encoder is reported ahead of missing profiles, and audio is embedded
// only when both are there.
SpeakerReport ZandrelSpeaker::diagnose(const std::vector<float>& audio, std::optional<double> threshold) const {
    const double t = threshold.value_or(thresholds().IDENTIFY_MATCH_THRESHOLD);
    SpeakerReport r;
    r.encoder = encoder ? std::optional<std::string>(encoder_stamp()) : std::nullopt;
    r.stale_profiles = stale_profiles;
    r.thresholds.segment = thresholds().SEGMENT_MATCH_THRESHOLD;
    r.thresholds.identify = round_to(t, 3);
    if (!encoder)
        return finish(std::move(r), "encoder_unavailable",
                      "voice encoder failed to load (" + encoder_error.value_or("") +
                          ") - no segment can ever be scored");
    if (profiles.empty()) {
        std::string hint = "no enrolled profiles - enroll someone before identifying.";
        if (!stale_profiles.empty()) {
            std::vector<std::string> names;
            for (const auto& [n, _] : stale_profiles.items) names.push_back(n);
            hint += " " + std::to_string(stale_profiles.size()) +
                    " profile(s) exist but were enrolled with a different encoder and cannot be compared (" +
                    text::join(names, ", ") + ") - re-enroll them";
        }
        return finish(std::move(r), "no_profiles", std::move(hint));
    }
    // The unrounded threshold goes on to the decision; the report holds the rounded one.
    return decide_speaker(profiles, _embed_segments(audio), std::move(r), t);
}

Identification ZandrelSpeaker::identify(const std::vector<float>& audio, std::optional<double> threshold,
                                        bool return_segments) const {
    SpeakerReport r = diagnose(audio, threshold);
    // Confidence is passed on even when no name was given: after a rejected plurality the result
    // is "unknown" with the leader's mean score.
    Identification out{r.name.value_or("unknown"), r.confidence, {}};
    if (return_segments) out.segments = std::move(r.segments);
    return out;
}

}  // namespace zandrel_speaker
