/*
 * Writes an explanation to the debug log when an identification was not a clear match. The
 * diagnosis is passed in as a callable, so the capture is analysed again only after the clean-hit
 * test has failed. The report then becomes indented lines, and an exception while diagnosing
 * becomes one line instead of reaching the caller.
 */
#include "assistant/speaker_diagnosis.h"

#include "platform/text.h"

namespace zandrel_speaker_diagnosis {

double speaker_identify_threshold() {
    try {
        return zandrel_speaker::thresholds().IDENTIFY_MATCH_THRESHOLD;
    } catch (const std::exception&) {
        return 0.8;
    }
}

namespace {

std::string summary_line(const zandrel_speaker::SpeakerReport& r) {
    std::vector<std::string> tally;
    for (const auto& [name, votes] : r.votes.items) tally.push_back(name + "=" + std::to_string(votes.size()));
    return text::format("  speaker diag: verdict=%s segments=%ld votes=[%s] best=%.2f plurality=%s margin=%ld",
                        r.verdict.c_str(), r.n_segments, text::join(tally, ", ").c_str(), r.best_score,
                        r.plurality.value_or("None").c_str(), r.margin);
}

std::string segment_line(const zandrel_speaker::SegmentReport& s) {
    std::vector<std::string> scores;
    for (const auto& [name, score] : s.scores) scores.push_back(name + "=" + text::format("%.2f", score));
    // Four blanks stand in for "vote" so that the scores stay aligned.
    return text::format("    %5.1f-%-5.1f %s ", s.start_sec, s.end_sec, s.voted ? "vote" : "    ") +
           text::join(scores, " ");
}

// The threshold itself counts, so 0.80 against 0.80 is clean. Both spellings of the placeholder
// name fail whatever the confidence.
bool clean_hit(const std::string& name, double confidence, double threshold) {
    return name != "unknown" && name != "Unknown" && confidence >= threshold;
}

}  // namespace

std::vector<std::string> diagnosis_lines(const zandrel_speaker::SpeakerReport& report) {
    std::vector<std::string> lines{summary_line(report)};
    for (const auto& s : report.segments) lines.push_back(segment_line(s));
    if (!report.hint.empty()) lines.push_back("  speaker diag hint: " + report.hint);
    return lines;
}

void log_speaker_diagnosis(const std::function<zandrel_speaker::SpeakerReport()>& diagnose, double confidence,
                           const std::string& decided_name, double threshold, const LogFn& logd) {
    try {
        if (clean_hit(decided_name, confidence, threshold)) return;
        // The whole list is built before the first line is written, so a diagnosis that throws
        // leaves just the unavailable line and no partial report.
        for (const auto& line : diagnosis_lines(diagnose())) logd(line);
    } catch (const std::exception& e) {
        logd(std::string("  speaker diag unavailable: ") + e.what());
    }
}

void _log_speaker_diagnosis(const zandrel_speaker::ZandrelSpeaker& speaker, const std::vector<float>& audio_data,
                            double confidence, const std::string& decided_name, const LogFn& logd) {
    log_speaker_diagnosis([&] { return speaker.diagnose(audio_data); }, confidence, decided_name,
                          speaker_identify_threshold(), logd);
}

}  // namespace zandrel_speaker_diagnosis
