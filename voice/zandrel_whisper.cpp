/*
 * Turns float audio into a lower-cased transcript by way of an HTTP inference server, and can
 * probe that server beforehand. A transcription copies the settings under the mutex, scales the
 * samples to 16-bit PCM, wraps them as WAV, posts the form and then sorts the outcome into
 * cancelled, timed out, failed, wrong status or parsed text. The constructor and the setters share
 * the same normalising helpers, so a setting obeys one set of rules however it arrives. Only the
 * language and beam size are guarded by the mutex; the URLs and the timeout are public and read
 * without it.
 */
#include "voice/zandrel_whisper.h"

#include "platform/http_client.h"
#include "platform/json_text.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "voice/wav_file.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zandrel_whisper {
namespace {

logging::Logger& logger() { return logging::get_logger("Zandrel.Whisper"); }

// Fractions of a millisecond are cut off: 2.5 becomes 2500 ms, 0.0004 becomes 0.
std::chrono::milliseconds ms(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

// Throws on malformed JSON or an unexpected shape, so the caller must catch. A missing "text" key
// is not an error and counts as an empty transcript.
std::string answer_text(const std::string& body) {
    auto doc = nlohmann::json::parse(body);
    if (!doc.is_object()) throw std::runtime_error("answer is not a JSON object");
    auto it = doc.find("text");
    if (it == doc.end()) return "";
    if (!it->is_string()) throw std::runtime_error("\"text\" is not a string");
    return text::lower(text::strip(it->get<std::string>()));
}

// Seconds as the user wrote them: whole values without a fraction ("3", "44"), others in their
// shortest form ("2.5").
std::string plain_number(double v) {
    // The finite and 1e15 checks come before the cast because infinity equals its own truncation,
    // and converting a value too large for long long is undefined.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    return json_text::float_repr(v);
}

}  // namespace

std::string normalize_language(std::string_view language) {
    std::string out = text::lower(text::strip(language));
    return out.empty() ? "auto" : out;
}

std::optional<long long> parse_beam_size(const nlohmann::json& value) {
    long long n = 0;
    if (value.is_number_integer()) {
        n = value.get<long long>();
    } else if (value.is_number_float()) {
        double d = value.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        // 2.9 gives 2, and -0.5 gives 0, which the final clamp raises to 1.
        n = static_cast<long long>(std::trunc(d));
    } else if (value.is_string()) {
        const std::string s = text::strip(value.get<std::string>());
        // The character filter rejects text such as "2.5" or "1e3", although the JSON number 2.5
        // is accepted and truncated to 2.
        if (s.empty() || s.find_first_not_of("+-0123456789") != std::string::npos ||
            !text::parse_int(s, n))
            return std::nullopt;
    } else {
        // Booleans, null, arrays and objects do not convert.
        return std::nullopt;
    }
    return std::max(1LL, n);
}

double request_timeout(double timeout, std::size_t samples) {
    const double duration = static_cast<double>(samples) / SAMPLE_RATE;
    // 40000 samples last 2.5 s, so 7.5 is cut to 7 and the result is 37 s. Even empty audio gets
    // 30 s, so a configured timeout matters only above that floor.
    return std::max(timeout, std::trunc(3.0 * duration) + 30.0);
}

std::vector<std::int16_t> to_pcm16(const std::vector<float>& audio) {
    float peak = 0.0f;
    for (float v : audio) peak = std::max(peak, std::fabs(v));
    std::vector<std::int16_t> out(audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i) {
        // Dividing by the peak keeps each value within -1 to 1, so the product fits 16 bits. With
        // a peak of 0.5, a sample of -0.25 becomes -0.5 and then -16383. Silence has a peak of 0
        // and skips the division.
        const float v = peak > 0.0f ? audio[i] / peak : audio[i];
        out[i] = static_cast<std::int16_t>(v * 32767.0f);
    }
    return out;
}

// `url` is built from `base_url`, which works because `base_url` is declared first in the class.
// Trailing slashes are stripped so that the joined path has just one. A beam size that does not
// convert falls back to 2.
ZandrelWhisper::ZandrelWhisper(std::string url_arg, double timeout_arg, std::string_view language,
                               const nlohmann::json& beam_size)
    : base_url(text::rstrip_chars(url_arg, "/")),
      url(base_url + "/inference"),
      timeout(timeout_arg),
      language_(normalize_language(language)),
      beam_size_(parse_beam_size(beam_size).value_or(2)) {}

std::string ZandrelWhisper::language() const {
    std::lock_guard lock(mu_);
    return language_;
}

long long ZandrelWhisper::beam_size() const {
    std::lock_guard lock(mu_);
    return beam_size_;
}

void ZandrelWhisper::set_language(std::string_view language) {
    // Normalising happens before locking, so the mutex is held only for the move.
    std::string v = normalize_language(language);
    std::lock_guard lock(mu_);
    language_ = std::move(v);
}

void ZandrelWhisper::set_beam_size(const nlohmann::json& value) {
    auto v = parse_beam_size(value);
    if (!v) return;
    std::lock_guard lock(mu_);
    beam_size_ = *v;
}

bool ZandrelWhisper::is_ready(double probe_timeout, std::stop_token stop) const {
    http::Request req;
    req.url = base_url;
    req.connect_timeout = ms(probe_timeout);
    req.read_timeout = ms(probe_timeout);
    req.stop = std::move(stop);
    http::HttpSession session;
    auto resp = session.request(req);
    // The status is logged but not judged, so an error status still counts as ready.
    if (resp.answered()) {
        logger().info("Whisper server reachable at " + base_url + " (HTTP " + std::to_string(resp.status) + ")");
        return true;
    }
    // `stop` was moved into the request, so the token must be read from there. An abort without a
    // requested stop falls through to the default case and is logged as an error.
    if (resp.error_kind == http::ErrorKind::Aborted && req.stop.stop_requested()) {
        logger().debug("Whisper probe cancelled");
        return false;
    }
    switch (resp.error_kind) {
        case http::ErrorKind::ConnectionRefused:
        case http::ErrorKind::Resolve:
            logger().error("Whisper server unreachable at " + base_url + " (is whisper-server running?)");
            break;
        case http::ErrorKind::Timeout:
            // The two kinds of timeout are told apart only by the start of the client's error
            // text, so this prefix must match its wording.
            if (text::starts_with(resp.error, "no data received"))
                logger().error("Whisper server at " + base_url + " did not respond in " + plain_number(probe_timeout) + "s");
            else
                logger().error("Whisper server unreachable at " + base_url + " (is whisper-server running?)");
            break;
        default:
            logger().error("Whisper probe failed: " + resp.error);
    }
    return false;
}

std::string ZandrelWhisper::transcribe(const std::vector<float>& audio, std::stop_token stop) const {
    std::string language;
    long long beam = 0;
    {
        // The lock ends with this block, so setters never wait for the network call.
        std::lock_guard lock(mu_);
        language = language_;
        beam = beam_size_;
    }
    const std::string wav = zandrel_voice::wav_pcm16_mono(to_pcm16(audio), SAMPLE_RATE);
    const double duration = static_cast<double>(audio.size()) / SAMPLE_RATE;
    const double limit = request_timeout(timeout, audio.size());
    logger().debug(text::format("Whisper transcribe timeout %ss for %.1fs audio (language=%s, beam=%lld)",
                                plain_number(limit).c_str(), duration, language.c_str(), beam));

    http::Request req;
    req.method = "POST";
    req.url = url;
    // Connecting and reading each get the full limit.
    req.connect_timeout = ms(limit);
    req.read_timeout = ms(limit);
    req.stop = std::move(stop);
    req.multipart = {{"language", language, "", ""},
                     {"temperature", "0.0", "", ""},
                     {"beam_size", std::to_string(beam), "", ""},
                     {"file", wav, "audio.wav", "audio/wav"}};
    http::HttpSession session;
    auto resp = session.request(req);
    // Cancellation is tested first, since the general error check below would otherwise log it as
    // a failure.
    if (resp.error_kind == http::ErrorKind::Aborted && req.stop.stop_requested()) {
        logger().debug("Whisper request cancelled");
        return "";
    }
    if (resp.error_kind == http::ErrorKind::Timeout) {
        logger().error("Whisper request timed out");
        return "";
    }
    if (resp.error_kind != http::ErrorKind::None) {
        logger().error("Whisper request failed: " + resp.error);
        return "";
    }
    if (resp.status != 200) {
        logger().error("Whisper error " + std::to_string(resp.status) + ": " + text::head(resp.body, 300));
        return "";
    }
    // Parsing can throw on a 200 answer with a bad body; catching here turns that into a logged
    // error and "".
    try {
        std::string out = answer_text(resp.body);
        logger().info("Transcribed: " + text::head(out, 80));
        return out;
    } catch (const std::exception& e) {
        logger().error(std::string("Whisper request failed: ") + e.what());
        return "";
    }
}

}  // namespace zandrel_whisper
