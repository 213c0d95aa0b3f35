// Why the speaker identifier named whom it named: on anything but a clean hit the capture is
// diagnosed again and the report written as debug lines (a summary, one line per segment and
// a hint), so a wrong name and a capture without a clear voice can be told apart in the log.
#pragma once

#include "voice/zandrel_speaker.h"

#include <functional>
#include <string>
#include <vector>

namespace zandrel_speaker_diagnosis {

using LogFn = std::function<void(const std::string&)>;

// The identifier's own match threshold; 0.8 when it cannot be read.
double speaker_identify_threshold();

// The lines of one report, in the order they are written.
std::vector<std::string> diagnosis_lines(const zandrel_speaker::SpeakerReport& report);

// Writes nothing on a clean hit (a profile name at or above `threshold`); otherwise the lines of
// `diagnose()`. A failure anywhere writes "  speaker diag unavailable: <error>" and goes no
// further; nothing is thrown.
void log_speaker_diagnosis(const std::function<zandrel_speaker::SpeakerReport()>& diagnose, double confidence,
                           const std::string& decided_name, double threshold, const LogFn& logd);

// The same for a real identifier and capture, against speaker_identify_threshold().
void _log_speaker_diagnosis(const zandrel_speaker::ZandrelSpeaker& speaker, const std::vector<float>& audio_data,
                            double confidence, const std::string& decided_name, const LogFn& logd);

}  // namespace zandrel_speaker_diagnosis
