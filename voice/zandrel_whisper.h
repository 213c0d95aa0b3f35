// ZandrelWhisper: client of the local whisper-server. `transcribe` sends one utterance as an
// in-memory WAV in a multipart POST to /inference and answers the transcript stripped and
// lower-cased, or "" on any failure of the request; `is_ready` probes the server's root.
// Network and server failures never raise: they are logged on "Zandrel.Whisper". A stop
// requested on the request's token ends it at once with "" (a debug line, no error).
//
// `language` and `beam_size` may be replaced from another thread (the settings handler) while a
// request is built: they sit under a lock and each request takes one snapshot of both.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel_whisper {

constexpr int SAMPLE_RATE = 16000;

// Constructor rules: trimmed and lower-cased, empty gives "auto".
std::string normalize_language(std::string_view language);
// A whole number (text of a whole decimal number, or a number truncated) raised to at least 1;
// no value when it does not convert.
std::optional<long long> parse_beam_size(const nlohmann::json& value);
// Request time-out: max(timeout, int(3 × duration) + 30) seconds.
double request_timeout(double timeout, std::size_t samples);
// The 16-bit samples sent: peak-normalised, × 32767, truncated toward zero.
std::vector<std::int16_t> to_pcm16(const std::vector<float>& audio);

class ZandrelWhisper {
public:
    explicit ZandrelWhisper(std::string url = "http://127.0.0.1:8082", double timeout = 12,
                            std::string_view language = "auto", const nlohmann::json& beam_size = 2);

    // A stop requested on `stop` ends the probe at once with false (a debug line, no error).
    bool is_ready(double timeout = 3, std::stop_token stop = {}) const;
    std::string transcribe(const std::vector<float>& audio, std::stop_token stop = {}) const;

    std::string language() const;
    long long beam_size() const;
    // Settings handler: same rules as the constructor; a beam size that does not convert leaves
    // the current one.
    void set_language(std::string_view language);
    void set_beam_size(const nlohmann::json& value);

    std::string base_url;
    std::string url;
    double timeout;

private:
    mutable std::mutex mu_;
    std::string language_;
    long long beam_size_;
};

}  // namespace zandrel_whisper
