/*
 * Sends chat requests over HTTP and turns the answers into assistant messages, either whole or as
 * a series of stream events. Both ways clean the message list, build the body and post through one
 * retry routine, and both cut text at turn markers and filter tool calls before handing over the
 * final message. A stream runs its transfer on a worker thread that passes bytes to the pulling
 * thread through a bounded buffer under a mutex. The puller splits lines, tries a fast chunk
 * reader and falls back to the full parser. Failures come back as messages in the normal reply
 * shape.
 */
#include "llm/zandrel_llm.h"

#include "platform/chat_context.h"
#include "platform/http_client.h"
#include "platform/logging.h"
#include "platform/text.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace zandrel_llm {

// Sent with each request as the stop strings, unless the constructor was given a non-empty list of
// its own.
const std::vector<std::string> STOP_TOKENS = {"</s>", "[INST]", "<|eot_id|>", "<|im_end|>", "<|end|>", "</output>"};
// Looked for in the finished text, whatever the stop strings were. The two lists differ, so a new
// marker may need adding to both.
const std::vector<std::string> _TURN_MARKERS = {"[INST]",      "</s>",       "<|start_header_id|>", "<|im_start|>",
                                                "<|eot_id|>", "<|im_end|>", "</output>"};

namespace {

logging::Logger& llm_log() {
    static logging::Logger& l = logging::get_logger("Zandrel.LLM");
    return l;
}

// Seconds, applied to the connect and the read limit of a single POST, not to the whole exchange
// with its retries.
constexpr double kTimeout = 180.0;
// With five seconds of waiting after each 503, a server that never gets ready costs 12 x 5 = 60
// seconds of waits. The retry warning spells out the 12 in its text, so change both together.
constexpr int kAttempts = 12;

// Drops trailing slashes so that the join has exactly one, whether or not the configured base ends
// in a slash.
std::string chat_url(const std::string& base) {
    std::string b = base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b + "/v1/chat/completions";
}

// Gives a failure the same shape as an answer, so a caller can read the message content without a
// separate branch; the bracketed or "Error" text is what tells them apart.
Json error_reply(std::string content) {
    Json msg = Json::object();
    msg["role"] = "assistant";
    msg["content"] = std::move(content);
    Json reply = Json::object();
    reply["message"] = std::move(msg);
    return reply;
}

// The truth of a JSON value as the wire's producers mean "missing or empty".
bool falsy(const Json& v) {
    // Null, false, zero, "", [] and {} are treated alike, so a server that sends an empty
    // "tool_calls" list is handled like one that leaves the key out.
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() == 0;
    if (v.is_number_float()) return v.get<double>() == 0.0;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    return v.empty();  // array / object
}

std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    // The replace handler matters here: with the default one, invalid UTF-8 inside the value would
    // make the dump throw.
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void log_response(const std::optional<std::string>& content) {
    if (!content || content->empty()) {
        llm_log().info(text::format("LLM response: %s", "[tool_call]"));
    } else {
        llm_log().info("LLM response: " + text::head(*content, 100));
    }
}

// Strips the white space of a line; ASCII fast path, full Unicode rule otherwise.
std::string_view trim_line(std::string_view s, std::string& scratch) {
    // The result is a view into the given text or into scratch, so both must outlive it. Scratch
    // is filled only on the slow path.
    auto ascii_ws = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f); };
    while (!s.empty() && ascii_ws(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && ascii_ws(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    // Only an end byte of 0x80 or more can belong to Unicode white space, for instance a no-break
    // space, so other lines avoid the copy.
    if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
        scratch = text::strip(s);
        return scratch;
    }
    return s;
}


// Fast reading of the common stream chunk {"choices":[{"delta":{"content":"..."}}], ...}
// without building a document. It validates everything it passes over and gives up (Bail)
// on anything outside that shape or not plainly valid (tool-call fragments, an "error"
// member, odd types, unusual escapes, the counts of a stream's last record); the caller then
// reads the line through the full document path, which decides.
class FastChunk {
public:
    // Skip means a valid chunk without text and Content one with text. Bail decides nothing, and
    // the output string may then hold a partial value that the caller must discard.
    enum class R { Bail, Skip, Content };

    // Reads the top-level object member by member and accepts it only when the whole payload has
    // been consumed. For {"choices":[{"delta":{"content":"Hi"}}]} it returns Content with "Hi".
    R run(std::string_view s, std::string& content) {
        p_ = s.data();
        e_ = s.data() + s.size();
        ws();
        if (!eat('{')) return R::Bail;
        bool seen_choices = false, have_content = false;
        ws();
        if (!eat('}')) {
            for (;;) {
                key_.clear();
                if (!read_string(key_)) return R::Bail;
                ws();
                if (!eat(':')) return R::Bail;
                ws();
                // Null is the same as absent for these keys. Any other value needs the full
                // reader, which raises the error or stores the prompt count.
                if (key_ == "error" || key_ == "usage" || key_ == "timings") {
                    if (!lit("null")) return R::Bail;
                } else if (key_ == "choices") {
                    // A repeated key is left to the document parser, so that both paths agree on
                    // which value counts.
                    if (seen_choices) return R::Bail;
                    seen_choices = true;
                    R r = choices(content, have_content);
                    if (r == R::Bail) return r;
                } else if (!skip_value(0)) {
                    return R::Bail;
                }
                ws();
                if (eat(',')) {
                    ws();
                    continue;
                }
                if (eat('}')) break;
                return R::Bail;
            }
        }
        ws();
        if (p_ != e_) return R::Bail;
        // An empty string counts as no text, which matches how the full reader treats empty
        // content.
        return have_content && !content.empty() ? R::Content : R::Skip;
    }

private:
    // Skip from here or from the delta reader means only that the part was read without trouble;
    // whether text was found travels in the two reference parameters.
    R choices(std::string& content, bool& have) {
        if (lit("null")) return R::Skip;
        if (!eat('[')) return R::Bail;
        ws();
        if (eat(']')) return R::Skip;
        // First choice.
        if (!eat('{')) return R::Bail;
        bool seen_delta = false;
        ws();
        if (!eat('}')) {
            for (;;) {
                key_.clear();
                if (!read_string(key_)) return R::Bail;
                ws();
                if (!eat(':')) return R::Bail;
                ws();
                if (key_ == "delta") {
                    // As with a repeated "choices", which of two deltas wins is for the document
                    // parser to say.
                    if (seen_delta) return R::Bail;
                    seen_delta = true;
                    if (!lit("null")) {
                        R r = delta(content, have);
                        if (r == R::Bail) return r;
                    }
                } else if (!skip_value(0)) {
                    return R::Bail;
                }
                ws();
                if (eat(',')) {
                    ws();
                    continue;
                }
                if (eat('}')) break;
                return R::Bail;
            }
        }
        // Later choices are not read, only checked.
        for (;;) {
            ws();
            if (eat(']')) return R::Skip;
            if (!eat(',')) return R::Bail;
            ws();
            if (!skip_value(0)) return R::Bail;
        }
    }

    R delta(std::string& content, bool& have) {
        if (!eat('{')) return R::Bail;
        bool seen_content = false;
        ws();
        if (eat('}')) return R::Skip;
        for (;;) {
            key_.clear();
            if (!read_string(key_)) return R::Bail;
            ws();
            if (!eat(':')) return R::Bail;
            ws();
            if (key_ == "content") {
                if (seen_content) return R::Bail;
                seen_content = true;
                if (!lit("null")) {
                    // Text or null only: content of another type has to reach the full reader,
                    // which reports it as an error.
                    if (p_ >= e_ || *p_ != '"') return R::Bail;
                    content.clear();
                    if (!read_string(content)) return R::Bail;
                    have = true;
                }
            } else if (key_ == "tool_calls") {
                // Even an empty list bails here; the full reader then treats it as absent, and
                // real fragments go on to be assembled.
                if (!lit("null")) return R::Bail;
            } else if (!skip_value(0)) {
                return R::Bail;
            }
            ws();
            if (eat(',')) {
                ws();
                continue;
            }
            if (eat('}')) return R::Skip;
            return R::Bail;
        }
    }

    void ws() {
        while (p_ < e_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool eat(char ch) {
        if (p_ < e_ && *p_ == ch) {
            ++p_;
            return true;
        }
        return false;
    }
    // Moves forward only on a complete match, so a failed test leaves the position for the next
    // attempt. Trailing letters, as in "nullx", are caught by the caller, which then finds no
    // comma or bracket.
    bool lit(const char* w) {
        std::size_t n = std::strlen(w);
        if (static_cast<std::size_t>(e_ - p_) >= n && std::memcmp(p_, w, n) == 0) {
            p_ += n;
            return true;
        }
        return false;
    }
    static int hex(char ch) {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    }
    // The position moves only after four valid digits; on failure it stays where it was.
    bool u4(unsigned& v) {
        if (e_ - p_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex(p_[i]);
            if (h < 0) return false;
            v = v * 16 + static_cast<unsigned>(h);
        }
        p_ += 4;
        return true;
    }
    // One UTF-8 sequence starting with a byte >= 0x80; strict (no overlongs, no surrogates).
    bool utf8() {
        auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
        unsigned char c0 = b(0);
        std::ptrdiff_t n;
        // Only the second byte's range depends on the first byte: E0 and F0 raise the lower bound
        // against overlong forms, ED lowers the upper bound to keep out surrogates, and F4 lowers
        // it to stay within U+10FFFF.
        unsigned lo = 0x80, hi = 0xBF;
        if (c0 >= 0xC2 && c0 <= 0xDF) n = 2;
        else if (c0 >= 0xE0 && c0 <= 0xEF) {
            n = 3;
            if (c0 == 0xE0) lo = 0xA0;
            if (c0 == 0xED) hi = 0x9F;
        } else if (c0 >= 0xF0 && c0 <= 0xF4) {
            n = 4;
            if (c0 == 0xF0) lo = 0x90;
            if (c0 == 0xF4) hi = 0x8F;
        } else return false;
        // Checked before any later byte is read, so a sequence cut off by the end of the data
        // fails instead of reading past it.
        if (e_ - p_ < n) return false;
        if (b(1) < lo || b(1) > hi) return false;
        for (std::ptrdiff_t i = 2; i < n; ++i)
            if (b(i) < 0x80 || b(i) > 0xBF) return false;
        p_ += n;
        return true;
    }
    // Reads a string at p_ (which must be a quote) into out.
    bool read_string(std::string& out) {
        // Appends to the output without clearing it, so callers empty their buffer first. On
        // failure the output may hold the part read so far.
        if (!eat('"')) return false;
        for (;;) {
            // Plain ASCII is collected as a run and appended in one go; the loop stops at a quote,
            // a backslash, a control byte or a non-ASCII byte.
            const char* run = p_;
            while (p_ < e_) {
                unsigned char ch = static_cast<unsigned char>(*p_);
                if (ch == '"' || ch == '\\' || ch < 0x20 || ch >= 0x80) break;
                ++p_;
            }
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ >= e_) return false;
            unsigned char ch = static_cast<unsigned char>(*p_);
            if (ch == '"') {
                ++p_;
                return true;
            }
            // JSON does not allow raw control characters inside a string; they must be escaped.
            if (ch < 0x20) return false;
            if (ch >= 0x80) {
                const char* start = p_;
                if (!utf8()) return false;
                out.append(start, static_cast<std::size_t>(p_ - start));
                continue;
            }
            // Escape.
            ++p_;
            if (p_ >= e_) return false;
            char esc = *p_++;
            switch (esc) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned v;
                    if (!u4(v)) return false;
                    // A low surrogate without a high one before it stands for no character.
                    if (v >= 0xDC00 && v <= 0xDFFF) return false;
                    if (v >= 0xD800 && v <= 0xDBFF) {
                        unsigned lo;
                        // A high surrogate must be followed at once by an escaped low one.
                        if (!lit("\\u") || !u4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
                        // For the pair D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                        v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    text::append_utf8(out, static_cast<char32_t>(v));
                    break;
                }
                default: return false;
            }
        }
    }
    // After a leading zero no further digits are taken, so for "01" the position stops at the 1
    // and the caller fails to find a comma or bracket.
    bool skip_number() {
        eat('-');
        if (eat('0')) {
        } else if (p_ < e_ && *p_ >= '1' && *p_ <= '9') {
            while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return false;
        }
        if (eat('.')) {
            if (!(p_ < e_ && *p_ >= '0' && *p_ <= '9')) return false;
            while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            // Takes at most one sign: the minus is tried only when there was no plus.
            if (!eat('+')) eat('-');
            if (!(p_ < e_ && *p_ >= '0' && *p_ <= '9')) return false;
            while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        return true;
    }
    bool skip_value(int depth) {
        // Bounds the recursion on hostile or odd nesting: past 32 levels the fast reader gives up
        // and the full parser, with its own limit, decides.
        if (depth > 32 || p_ >= e_) return false;
        char ch = *p_;
        if (ch == '"') {
            // Strings are decoded only to validate them. The buffer can be shared by all levels
            // because its content is not needed after the call.
            scratch_.clear();
            return read_string(scratch_);
        }
        if (ch == '{' || ch == '[') {
            char close = ch == '{' ? '}' : ']';
            ++p_;
            ws();
            if (eat(close)) return true;
            for (;;) {
                if (ch == '{') {
                    scratch_.clear();
                    if (!read_string(scratch_)) return false;
                    ws();
                    if (!eat(':')) return false;
                    ws();
                }
                if (!skip_value(depth + 1)) return false;
                ws();
                // After a comma another member or element must follow. A closing bracket makes the
                // next round fail, which is how trailing commas are refused.
                if (eat(',')) {
                    ws();
                    continue;
                }
                return eat(close);
            }
        }
        if (ch == 't') return lit("true");
        if (ch == 'f') return lit("false");
        if (ch == 'n') return lit("null");
        return skip_number();
    }

    const char* p_ = nullptr;
    const char* e_ = nullptr;
    std::string key_, scratch_;
};

// Position of the next CR or LF at or after pos, npos when none.
std::size_t line_end(const std::string& s, std::size_t pos) {
    // For a line ended by CR LF the CR ends the line and the LF then ends an empty one, which the
    // line handler ignores. The position must not exceed the size of the text.
    const char* p = s.data() + pos;
    const char* e = s.data() + s.size();
    for (; p < e; ++p)
        if (*p == '\n' || *p == '\r') return static_cast<std::size_t>(p - s.data());
    return std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sanitiser

std::string sanitize_reply(std::string_view text) {
    // Cuts at the earliest marker in the text, not at the first one in the list, and trims the
    // end: "Hello[INST]more" gives "Hello".
    if (text.empty()) return std::string(text);
    std::size_t cut = text.size();
    for (const auto& m : _TURN_MARKERS) {
        auto p = text.find(m);
        if (p != std::string_view::npos && p < cut) cut = p;
    }
    std::string head = text::rstrip(text.substr(0, cut));
    // When nothing remains before the marker, the text is returned unchanged, so a reply that
    // starts with a marker does not turn into an empty one.
    if (!head.empty()) return head;
    return std::string(text);
}

std::optional<std::string> sanitize_reply(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return sanitize_reply(std::string_view(*text));
}

// ---------------------------------------------------------------------------------------------
// Shared request pieces

void first_message_cleanup(Json& messages) {
    // Changes the caller's own list, and only its first message. An empty list or a first entry
    // that is no object is left alone.
    if (messages.is_array() && !messages.empty() && messages[0].is_object()) messages[0].erase("tool_calls");
}

// A call of the wrong shape throws and so fails the whole reply, while one whose arguments are
// blank or not JSON is only dropped with a warning. The argument text "{}" is kept, "" and a
// cut-off object are dropped. The surviving calls keep their order and are copied unchanged.
Json validate_tool_calls(const Json& calls) {
    Json kept = Json::array();
    for (const auto& call : calls) {
        if (!call.is_object()) throw std::runtime_error("tool call is not a record");
        Json fn = Json::object();
        if (auto it = call.find("function"); it != call.end() && !it->is_null()) {
            if (!it->is_object()) throw std::runtime_error("tool call function is not a record");
            fn = *it;
        }
        std::string args;
        if (auto it = fn.find("arguments"); it != fn.end()) {
            // Arguments must be text. Null or another empty value is read as blank and leads to
            // the drop below; a filled object or a number throws.
            if (it->is_string()) args = it->get<std::string>();
            else if (!falsy(*it)) throw std::runtime_error("tool call arguments are not text");
        }
        if (text::strip(args).empty()) {
            std::string name;
            if (auto it = fn.find("name"); it != fn.end() && !it->is_null()) name = text_of(*it);
            llm_log().warning("Dropped tool_call with empty args: " + name);
            continue;
        }
        // Any valid JSON passes, not just an object; the parsed value itself is discarded.
        if (!json_text::try_parse(args)) {
            llm_log().warning("Dropped malformed tool_call args: " + text::head(args, 80));
            continue;
        }
        kept.push_back(call);
    }
    return kept;
}

// ---------------------------------------------------------------------------------------------
// Client

ZandrelLLM::ZandrelLLM(std::string primary, std::string secondary, std::string small, std::string model_name,
                       double temp, int max_tok, std::optional<std::vector<std::string>> stops)
    : primary_url(chat_url(primary)),
      secondary_url(chat_url(secondary)),
      small_url(small.empty() ? std::string() : chat_url(small)),
      model(std::move(model_name)),
      temperature(temp),
      max_tokens(max_tok),
      stop_tokens(stops && !stops->empty() ? *stops : STOP_TOKENS),
      is_dual(!small.empty()),
      detour_(secondary_url, primary_url, llm_log(), "its requests") {}

// Reading words take precedence over the chosen model and lead to the secondary server. They are
// matched as substrings of the lower-cased text, so "reading" and "chapters" count too.
std::string ZandrelLLM::choose_endpoint(std::string_view t) const {
    std::string low = text::lower(t);
    static const char* const kReading[] = {"read", "explain", "book", "page", "pdf", "summarize", "chapter"};
    for (const char* k : kReading)
        if (low.find(k) != std::string::npos) return secondary_url;
    if (active_.load() == Active::Small && !small_url.empty()) return small_url;
    return primary_url;
}

void ZandrelLLM::set_model(std::string_view name) {
    // Asking for "small" without a small server configured selects the primary one, and so does
    // any other name; there is no error for an unknown name.
    active_.store(name == "small" && !small_url.empty() ? Active::Small : Active::Primary);
}

std::string ZandrelLLM::get_model_name() const { return active_.load() == Active::Small ? "small" : "large"; }

// Reports the same state as the method above but says "primary" where that one says "large".
// Either word can be passed back to set_model, since anything but "small" selects the primary
// server.
std::string ZandrelLLM::active() const { return active_.load() == Active::Small ? "small" : "primary"; }

std::string ZandrelLLM::build_body(const Json& messages, const std::optional<Json>& tools, bool stream) const {
    Json body = Json::object();
    body["model"] = model;
    body["messages"] = messages;
    body["temperature"] = temperature;
    body["max_tokens"] = max_tokens;
    body["top_p"] = 0.92;
    body["stream"] = stream;
    body["stop"] = stop_tokens;
    // Both keys are left out without tools, so the request does not carry a tool choice with
    // nothing to choose from.
    if (tools && tools->is_array() && !tools->empty()) {
        body["tools"] = *tools;
        body["tool_choice"] = "auto";
    }
    // Invalid UTF-8 in the history is replaced here; with the default handler it would throw and
    // the request could not be sent.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void ZandrelLLM::wait(double seconds, const CancelCheck& cancelled) const {
    // An installed sleeper replaces the whole wait, so the cancel check is not polled during it.
    if (sleeper_) {
        sleeper_(seconds);
        return;
    }
    using clk = std::chrono::steady_clock;
    auto until = clk::now() + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(seconds));
    while (clk::now() < until) {
        // Returns early without reporting it, so the caller has to test for cancellation again
        // after the wait.
        if (cancelled && cancelled()) return;
        clk::duration left = until - clk::now();
        // Sleeping in slices of at most 20 ms bounds how long a cancel goes unnoticed, and the
        // minimum keeps the last slice from overshooting.
        std::this_thread::sleep_for(std::min<clk::duration>(left, std::chrono::milliseconds(20)));
    }
}

namespace {

struct Attempt {
    int status = 0;
    std::string body;
};

// Nothing listens at the server: known at once, unlike a time-out.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One POST. A streamed 200 body goes to on_chunk; any other body is collected.
Attempt post_once(http::HttpSession& session, const std::string& url, const std::string& payload, double timeout_s,
                  const ZandrelLLM::ChunkSink& on_chunk, const std::stop_token& stop) {
    http::Request req;
    req.stop = stop;
    req.method = "POST";
    req.url = url;
    req.body = payload;
    req.headers.set("Content-Type", "application/json");
    auto ms = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
    req.connect_timeout = ms;
    req.read_timeout = ms;
    Attempt a;
    http::Response resp;
    if (on_chunk) {
        int status = 0;
        resp = session.stream(
            req,
            [&](std::string_view chunk) {
                // Only a 200 body reaches the sink. An error body is collected instead, because
                // the retry and size checks need to read it whole and it must not be parsed as
                // stream lines.
                if (status == 200) return on_chunk(chunk);
                a.body.append(chunk);
                return true;
            },
            [&](int st, const http::Headers&) {
                status = st;
                return true;
            });
    } else {
        resp = session.request(req);
        a.body = std::move(resp.body);
    }
    // Transport failures leave by exception and HTTP error statuses by return value. A refusal
    // gets its own type because callers may then turn to another server.
    if (resp.error_kind == http::ErrorKind::ConnectionRefused) throw Refused(resp.error);
    if (resp.error_kind != http::ErrorKind::None || resp.status == 0) {
        throw std::runtime_error(resp.error.empty() ? "no answer from server" : resp.error);
    }
    a.status = resp.status;
    return a;
}

// One session per thread, so blocking calls on different threads do not share one. Streams bring
// their own, which another thread can cancel.
http::HttpSession& thread_session() {
    thread_local http::HttpSession s;
    return s;
}

// A request the caller stopped on purpose is no server failure, nor is a refusal the caller
// takes round to another server (the detour says that once).
void log_failure(const std::string& url, const std::string& why, const std::stop_token& stop, bool detoured = false) {
    if (stop.stop_requested()) llm_log().info("Request to " + url + " cancelled");
    else if (detoured) llm_log().debug("Failed to reach " + url + ": " + why);
    else llm_log().error("Failed to reach " + url + ": " + why);
}

}  // namespace

ZandrelLLM::PostResult ZandrelLLM::_post(const std::string& url, const std::string& payload, double timeout_s,
                                         const ChunkSink& on_chunk, const CancelCheck& cancelled,
                                         http::HttpSession* own_session, std::stop_token stop) const {
    http::HttpSession& session = own_session ? *own_session : thread_session();
    // Combines the caller's stop token with the stream's own cancel flag, so either one ends the
    // retries.
    const CancelCheck halted = [&] { return stop.stop_requested() || (cancelled && cancelled()); };
    Attempt last;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // Tested before each attempt, which also catches a cancel that cut the preceding wait
        // short.
        if (halted()) throw std::runtime_error("cancelled");
        last = post_once(session, url, payload, timeout_s, on_chunk, stop);
        // Any HTTP answer, a 503 included, counts as reaching the server. A refusal or time-out
        // has already thrown and does not get here.
        detour_.reached(url);
        // Only "not ready" is repeated; other statuses go on to the handling below, and transport
        // errors are not retried here.
        if (last.status != 503) break;
        llm_log().warning(text::format("LLM server not ready (503); retry %d/12...", attempt));
        wait(5.0, halted);
    }
    // A new sample may fit the grammar, so this failure gets one more try. That try stands outside
    // the loop: a 503 or a second mismatch in it is reported as it is.
    if (last.status == 500 && chat_context::grammar_mismatch(last.body)) {
        llm_log().warning("Peg-native grammar mismatch (500); resampling once");
        wait(1.0, halted);
        if (halted()) throw std::runtime_error("cancelled");
        last = post_once(session, url, payload, timeout_s, on_chunk, stop);
    }
    PostResult r;
    r.status = last.status;
    if (last.status == 200) {
        // Empty for a stream, whose bytes have already gone to the sink.
        r.body = std::move(last.body);
        return r;
    }
    // A non-empty marker is the sign of failure. Callers cut the status out after the colon:
    // "server:500" becomes "[Server error 500]".
    r.error_marker = "server:" + std::to_string(last.status);
    if (auto sizes = chat_context::refusal_sizes(last.status, last.body)) {
        r.refused_for_size = true;
        r.sizes = *sizes;
    }
    // Error bodies come from outside and may hold invalid bytes, so they are repaired before being
    // shortened for the log.
    const std::string shown = text::head(text::sanitize_utf8(last.body), 300);
    // The caller shortens the history and asks again: no failure yet.
    if (r.refused_for_size) llm_log().debug("LLM server refused the request for its size: " + shown);
    else llm_log().error(text::format("LLM server error %d: ", last.status) + shown);
    r.body = std::move(last.body);
    return r;
}

Json ZandrelLLM::chat(Json& messages, const std::optional<Json>& tools, const std::optional<std::string>& endpoint,
                      std::stop_token stop, bool* refused_for_size, chat_context::Sizes* sizes) {
    // Both outputs are reset before anything can fail, so a value from an earlier call cannot be
    // mistaken for this one's.
    if (refused_for_size) *refused_for_size = false;
    if (sizes) *sizes = {};
    // A given endpoint is used as it stands: it must be the full request URL, like the ones the
    // endpoint chooser returns, not a bare base.
    const std::string url = endpoint && !endpoint->empty() ? *endpoint : primary_url;
    // Must come before the body is built, since it edits the list that gets serialised.
    first_message_cleanup(messages);
    const std::string payload = build_body(messages, tools, false);
    try {
        PostResult pr = _post(url, payload, kTimeout, {}, {}, nullptr, stop);
        if (!pr.error_marker.empty()) {
            if (refused_for_size) *refused_for_size = pr.refused_for_size;
            if (sizes) *sizes = pr.sizes;
            return error_reply("[Server error " + pr.error_marker.substr(pr.error_marker.find(':') + 1) + "]");
        }
        Json data = json_text::parse(text::sanitize_utf8(pr.body));
        if (!data.is_object()) throw std::runtime_error("answer is not a JSON object");
        if (sizes) sizes->n_prompt_tokens = chat_context::reported_prompt_tokens(data);
        Json choices = Json::array();
        if (auto it = data.find("choices"); it != data.end()) choices = *it;
        // Tested before the type check: a missing, null or empty list is an empty response, and a
        // filled value of another type is an error. It also guarantees that element 0 exists
        // below.
        if (falsy(choices)) return error_reply("Error: empty response.");
        if (!choices.is_array()) throw std::runtime_error("choices is not a list");
        const Json& first = choices[0];
        if (!first.is_object()) throw std::runtime_error("choice is not a record");
        Json message = Json::object();
        if (auto it = first.find("message"); it != first.end()) message = *it;
        if (!message.is_object()) throw std::runtime_error("message is not a record");

        // Starts as empty text, so a missing content key gives "", while an explicit null is kept
        // and comes out as null.
        std::optional<std::string> content = std::string();
        if (auto it = message.find("content"); it != message.end()) {
            if (it->is_null()) content.reset();
            else if (it->is_string()) content = it->get<std::string>();
            else throw std::runtime_error("content is not text");
        }
        content = sanitize_reply(content);

        Json out = Json::object();
        out["role"] = "assistant";
        out["content"] = content ? Json(*content) : Json(nullptr);
        if (auto it = message.find("tool_calls"); it != message.end() && !falsy(*it)) {
            if (!it->is_array()) throw std::runtime_error("tool_calls is not a list");
            Json kept = validate_tool_calls(*it);
            // The key is set only when a call survived, so its presence in a reply means there is
            // at least one to run.
            if (!kept.empty()) out["tool_calls"] = std::move(kept);
        }
        log_response(content);
        Json reply = Json::object();
        reply["message"] = std::move(out);
        return reply;
    } catch (const Refused& e) {
        // Caught ahead of the general handler, from whose type it derives. If the detour leads
        // elsewhere, the failure is logged only at debug level.
        log_failure(url, e.what(), stop, detour_.leads_away(url));
        Json reply = error_reply("[Connection error]");
        // Set for a refused connection only, so a caller can tell an absent server from a time-out
        // or a broken answer, which carry the same text.
        reply["unreachable"] = true;
        return reply;
    } catch (const std::exception& e) {
        // Answers of the wrong shape, thrown further up, also end here and are returned under the
        // same text as a network failure; the log line tells which it was.
        log_failure(url, e.what(), stop);
        return error_reply("[Connection error]");
    }
}

// ---------------------------------------------------------------------------------------------
// Streaming

namespace {
// The server's grammar failure inside a stream: a resample may succeed, unlike other errors.
struct GrammarMismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace

struct ChatStream::State {
    // Borrowed, like the message list below. The client must outlive the stream, since the worker
    // posts through it; the list is used only while the first pull starts the transfer.
    ZandrelLLM* client = nullptr;
    Json* messages = nullptr;
    std::optional<Json> tools;
    std::optional<std::string> endpoint;
    std::stop_token caller_stop;  // the caller's token (stop() is the stream's own end)
    std::string url;

    enum class Phase { Created, Reading, Finished } phase = Phase::Created;

    // Hand-off between the transfer thread and the pulling thread.
    std::mutex mu;
    // Serves both directions: the worker waits on it for room and the puller for bytes or the end,
    // hence notify_all throughout.
    std::condition_variable cv;
    std::string incoming;     // bytes not yet taken by the puller
    // Set under the mutex together with the outcome fields below it, which do not change
    // afterwards.
    bool transfer_done = false;
    bool failed = false;      // the exchange raised
    bool refused = false;     // nothing listens at the server
    std::string failure;
    ZandrelLLM::PostResult result;
    // Atomic because the retry routine polls it without taking the mutex.
    std::atomic<bool> cancelled{false};
    std::atomic<bool> worker_running{false};
    std::unique_ptr<http::HttpSession> session;
    std::thread worker;

    // Puller-side buffers.
    std::string buf;
    // Start of the unread part of buf; what lies before it has been handled and is erased before
    // the next wait.
    std::size_t pos = 0;
    // The raw text as delivered, kept so that the final message can be cleaned as a whole.
    std::vector<std::string> pieces;
    // Tool calls under assembly, keyed by their index. The ordered map makes them come out in
    // index order even if the fragments arrive mixed.
    std::map<long long, Json> slots;
    bool saw_done = false;
    bool context_end = false;     // the server ended the reply at its context's end
    long long prompt_tokens = 0;  // as the stream's last record reports it

    // One MiB of untaken bytes makes the worker wait. The test comes before the append, so the
    // buffer can exceed this by one chunk.
    static constexpr std::size_t kMaxPending = 1 << 20;

    ~State() { stop(); }

    void stop() {
        cancelled.store(true);
        cv.notify_all();
        // A stream that was never pulled has no thread, so there is nothing to cancel or join.
        if (!worker.joinable()) return;
        // The transfer may be waiting on a silent server: keep cancelling until it gives up.
        while (worker_running.load()) {
            session->cancel();
            cv.notify_all();
            std::unique_lock lk(mu);
            cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return transfer_done; });
        }
        // Runs from the destructor's body, so the thread has ended before the session and buffers
        // it uses are destroyed.
        worker.join();
    }

    void start() {
        url = endpoint && !endpoint->empty() ? *endpoint : client->primary_url;
        first_message_cleanup(*messages);
        // Built on the pulling thread and moved into the worker, which therefore never touches the
        // caller's message list.
        std::string payload = client->build_body(*messages, tools, true);
        session = std::make_unique<http::HttpSession>();
        // Set before the thread exists. Otherwise stop() could read false, skip the cancelling
        // loop and sit in the join until the transfer ends by itself.
        worker_running.store(true);
        worker = std::thread([this, payload = std::move(payload)] {
            ZandrelLLM::PostResult pr;
            bool ok = true, no_listener = false;
            std::string why;
            try {
                pr = client->_post(
                    url, payload, kTimeout,
                    [this](std::string_view chunk) {
                        std::unique_lock lk(mu);
                        // Holds the transfer back while the puller is behind. The cancel flag is
                        // part of the condition, or a stream dropped with a full buffer would
                        // leave the worker waiting for ever.
                        cv.wait(lk, [&] { return cancelled.load() || incoming.size() < kMaxPending; });
                        // False tells the session to end the transfer.
                        if (cancelled.load()) return false;
                        incoming.append(chunk);
                        lk.unlock();
                        cv.notify_all();
                        return true;
                    },
                    [this] { return cancelled.load(); }, session.get(), caller_stop);
            } catch (const Refused& e) {
                ok = false;
                no_listener = true;
                why = e.what();
            } catch (const std::exception& e) {
                // Exceptions are turned into fields here, since one that left the thread function
                // would terminate the program.
                ok = false;
                why = e.what();
            }
            {
                std::lock_guard lk(mu);
                // The whole outcome is published in one locked step, so a puller that sees the
                // transfer done also sees why it ended.
                transfer_done = true;
                failed = !ok;
                refused = no_listener;
                failure = std::move(why);
                result = std::move(pr);
            }
            worker_running.store(false);
            cv.notify_all();
        });
    }

    StreamEvent error_event(std::string content) {
        StreamEvent ev;
        ev.type = "error";
        ev.message = Json::object();
        ev.message["role"] = "assistant";
        ev.message["content"] = std::move(content);
        // An error is the last event: the next pull returns nothing.
        phase = Phase::Finished;
        return ev;
    }

    StreamEvent connection_error(const std::string& why, bool no_listener = false) {
        log_failure(url, why, caller_stop, no_listener && client->has_detour(url));
        StreamEvent ev = error_event("[Connection error]");
        ev.unreachable = no_listener;
        return ev;
    }

    // The full reading of a data payload; no value when it is not JSON. Numbers beyond the
    // double range read as infinities, as the fast path lets them pass; nesting beyond the
    // reader's bound fails the stream.
    static std::optional<Json> read_chunk(std::string_view data) {
        json_text::ParseOptions options;
        options.overflow_to_infinity = true;
        json_text::ParseFailure why = json_text::ParseFailure::Syntax;
        auto v = json_text::try_parse(data, options, &why);
        if (!v && why == json_text::ParseFailure::TooDeep)
            throw std::runtime_error("stream chunk nested deeper than " + std::to_string(options.max_depth) + " levels");
        return v;
    }

    // Handles one data payload; returns a content piece when the line carries one.
    std::optional<std::string> handle_data(std::string_view data) {
        {
            std::string piece;
            // The fast reader gets a local string, so whatever it wrote before giving up is
            // discarded.
            switch (FastChunk().run(data, piece)) {
                case FastChunk::R::Skip: return std::nullopt;
                case FastChunk::R::Content:
                    pieces.push_back(piece);
                    return piece;
                case FastChunk::R::Bail: break;
            }
        }
        auto parsed = read_chunk(data);
        if (!parsed) {
            // Valid text that is not JSON is ignored as a line. With invalid bytes in it, those
            // are replaced and the line gets one more try.
            if (text::is_valid_utf8(data)) return std::nullopt;
            parsed = read_chunk(text::sanitize_utf8(data));
            if (!parsed) return std::nullopt;
        }
        const Json& v = *parsed;
        if (!v.is_object()) throw std::runtime_error("stream chunk is not a record");
        // The last record carries the server's count of the prompt.
        if (long long n = chat_context::reported_prompt_tokens(v); n > 0) prompt_tokens = n;
        if (auto it = v.find("error"); it != v.end() && !it->is_null()) {
            const std::string what = text_of(*it);
            // The reply filled the context: what came is the reply, cut there.
            if (chat_context::context_end_error(what)) {
                llm_log().warning("The LLM server ended the reply at its context's end: " + text::head(what, 300));
                // Not an error for the caller: the puller sees this flag and finishes the stream
                // with the text received so far.
                context_end = true;
                return std::nullopt;
            }
            const std::string shown = "server reported an error: " + text::head(what, 300);
            // The distinct type lets the pulling loop mark the error as one that a new sample may
            // cure.
            if (chat_context::grammar_mismatch(what)) throw GrammarMismatch(shown);
            throw std::runtime_error(shown);
        }
        auto ch = v.find("choices");
        if (ch == v.end() || falsy(*ch)) return std::nullopt;
        if (!ch->is_array()) throw std::runtime_error("choices is not a list");
        // Element 0 exists, because an empty list was already turned away above.
        const Json& choice = (*ch)[0];
        if (!choice.is_object()) throw std::runtime_error("choice is not a record");
        auto dit = choice.find("delta");
        if (dit == choice.end() || falsy(*dit)) return std::nullopt;
        const Json& delta = *dit;
        if (!delta.is_object()) throw std::runtime_error("delta is not a record");

        std::optional<std::string> piece;
        if (auto c = delta.find("content"); c != delta.end() && !falsy(*c)) {
            if (!c->is_string()) throw std::runtime_error("content is not text");
            piece = c->get<std::string>();
        }
        if (auto tc = delta.find("tool_calls"); tc != delta.end() && !falsy(*tc)) {
            if (!tc->is_array()) throw std::runtime_error("tool_calls is not a list");
            // Handled apart from the text, since one chunk may carry both a piece and fragments.
            for (const auto& frag : *tc) add_fragment(frag);
        }
        if (piece) pieces.push_back(*piece);
        return piece;
    }

    // Merges one part of a tool call into the slot of its index. Two fragments with index 0 whose
    // arguments are {"q": and 1} end up as {"q":1} in one slot. A missing index counts as 0.
    void add_fragment(const Json& frag) {
        if (!frag.is_object()) throw std::runtime_error("tool-call fragment is not a record");
        long long index = 0;
        if (auto it = frag.find("index"); it != frag.end() && !it->is_null()) {
            if (!it->is_number_integer() && !it->is_number_unsigned()) throw std::runtime_error("tool-call index is not a number");
            index = it->get<long long>();
        }
        std::string id;
        if (auto it = frag.find("id"); it != frag.end() && !falsy(*it)) id = text_of(*it);
        auto [slot, fresh] = slots.try_emplace(index);
        if (fresh) {
            Json s = Json::object();
            // A call that never brings an id keeps this made-up one, for example "call_0".
            s["id"] = id.empty() ? "call_" + std::to_string(index) : id;
            s["type"] = "function";
            s["function"] = Json::object({{"name", ""}, {"arguments", ""}});
            slot->second = std::move(s);
        }
        // A later non-empty id replaces the earlier or made-up one, whereas names and arguments
        // are joined.
        if (!id.empty()) slot->second["id"] = id;
        auto fit = frag.find("function");
        if (fit == frag.end() || falsy(*fit)) return;
        if (!fit->is_object()) throw std::runtime_error("tool-call function is not a record");
        Json& fn = slot->second["function"];
        if (auto n = fit->find("name"); n != fit->end() && !falsy(*n)) {
            if (!n->is_string()) throw std::runtime_error("tool name is not text");
            fn["name"] = fn["name"].get<std::string>() + n->get<std::string>();
        }
        if (auto a = fit->find("arguments"); a != fit->end() && !falsy(*a)) {
            if (!a->is_string()) throw std::runtime_error("tool arguments are not text");
            fn["arguments"] = fn["arguments"].get<std::string>() + a->get<std::string>();
        }
    }

    // One line of the body; returns a content piece, sets saw_done on "[DONE]".
    std::optional<std::string> handle_line(std::string_view raw) {
        if (raw.empty()) return std::nullopt;
        std::string scratch;
        std::string_view line = trim_line(raw, scratch);
        // Blank lines and other field names of the event stream are passed over, so they need no
        // handling in the caller.
        if (line.size() < 5 || line.compare(0, 5, "data:") != 0) return std::nullopt;
        std::string scratch2;
        std::string_view data = trim_line(line.substr(5), scratch2);
        if (data == "[DONE]") {
            saw_done = true;
            return std::nullopt;
        }
        if (scratch2.empty() && !scratch.empty()) {
            std::string keep(data);
            return handle_data(keep);
        }
        return handle_data(data);
    }

    StreamEvent finish() {
        std::string joined;
        for (const auto& p : pieces) joined += p;
        // Cleaning the joined text finds a marker that was split over two pieces. The final
        // message can therefore be shorter than the pieces already delivered, and it is the one to
        // keep.
        std::string content = sanitize_reply(std::string_view(joined));
        Json msg = Json::object();
        msg["role"] = "assistant";
        msg["content"] = content;
        if (!slots.empty()) {
            Json calls = Json::array();
            for (auto& [i, s] : slots) calls.push_back(std::move(s));
            // Arguments can be checked only now, when their last fragment is in. The slots are
            // emptied by the move above, so this runs once per stream.
            Json kept = validate_tool_calls(calls);
            if (!kept.empty()) msg["tool_calls"] = std::move(kept);
        }
        log_response(content);
        StreamEvent ev;
        ev.type = "done";
        ev.message = std::move(msg);
        ev.sizes.n_prompt_tokens = prompt_tokens;
        // Without a count from the server, the number of content pieces is passed on as a measure
        // of the reply's length.
        if (context_end && prompt_tokens <= 0) ev.sizes.reply_pieces_at_context_end = static_cast<long long>(pieces.size());
        phase = Phase::Finished;
        return ev;
    }

    // Gives one event per call. The first call sends the request; after a "done" or "error" event
    // there are no more.
    std::optional<StreamEvent> next() {
        if (phase == Phase::Finished) return std::nullopt;
        if (phase == Phase::Created) {
            phase = Phase::Reading;
            start();
        }
        try {
            for (;;) {
                // Lines already buffered.
                while (pos < buf.size()) {
                    std::size_t end = line_end(buf, pos);
                    // An unfinished line stays in the buffer until its end arrives or the transfer
                    // is over.
                    if (end == std::string::npos) break;
                    std::string_view line(buf.data() + pos, end - pos);
                    // Moved past the line before it is handled, so the next call goes on with the
                    // following one even when this call returns a piece.
                    pos = end + 1;
                    auto piece = handle_line(line);
                    if (saw_done || context_end) return end_of_body(true);
                    if (piece) {
                        StreamEvent ev;
                        ev.type = "content";
                        ev.text = std::move(*piece);
                        return ev;
                    }
                }
                // Keep only the unfinished tail, then wait for more bytes.
                if (pos > 0) {
                    buf.erase(0, pos);
                    pos = 0;
                }
                std::unique_lock lk(mu);
                cv.wait(lk, [&] { return !incoming.empty() || transfer_done; });
                // Looked at before the end of the transfer, so text that arrived ahead of a
                // failure is delivered before the error event.
                if (!incoming.empty()) {
                    // Swapping hands over the bytes without a copy, and gives the worker the
                    // drained string to fill again.
                    if (buf.empty()) buf.swap(incoming);
                    else {
                        buf += incoming;
                        incoming.clear();
                    }
                    lk.unlock();
                    // Wakes a worker that is waiting for room.
                    cv.notify_all();
                    continue;
                }
                // Transfer over and everything taken.
                if (failed) {
                    // Copied while the lock is held, since the event is built and logged after it
                    // is released.
                    std::string why = failure;
                    const bool no_listener = refused;
                    lk.unlock();
                    return connection_error(why, no_listener);
                }
                if (!result.error_marker.empty()) {
                    std::string m = result.error_marker;
                    const bool too_big = result.refused_for_size;
                    const chat_context::Sizes sizes = result.sizes;
                    lk.unlock();
                    StreamEvent ev = error_event("[Server error " + m.substr(m.find(':') + 1) + "]");
                    ev.refused_for_size = too_big;
                    ev.sizes = sizes;
                    return ev;
                }
                lk.unlock();
                // A last line without a line end.
                if (pos < buf.size()) {
                    std::string tail = buf.substr(pos);
                    // Marks the tail as read first, so the pull after this one does not deliver it
                    // again but goes on to the end.
                    pos = buf.size();
                    auto piece = handle_line(tail);
                    if (saw_done || context_end) return end_of_body(true);
                    if (piece) {
                        StreamEvent ev;
                        ev.type = "content";
                        ev.text = std::move(*piece);
                        return ev;
                    }
                }
                return end_of_body(false);
            }
        } catch (const GrammarMismatch&) {
            // Lets go of a worker that may still be blocked on a full buffer or reading from the
            // server.
            cancelled.store(true);
            cv.notify_all();
            llm_log().warning("Peg-native grammar mismatch inside the stream from " + url);
            StreamEvent ev = error_event("[Server error 500]");
            ev.peg_native = true;
            return ev;
        } catch (const std::exception& e) {
            // Handles chunks of the wrong shape, server errors inside the stream and tool calls
            // rejected at the end; they share the connection-error event.
            cancelled.store(true);
            cv.notify_all();
            return connection_error(e.what());
        }
    }

    StreamEvent end_of_body(bool done_marker) {
        // Nothing after "[DONE]" is read: release the connection now.
        cancelled.store(true);
        cv.notify_all();
        // A body without the marker still yields a "done" event with what was received; only the
        // log shows the difference. An end at the context limit counts as marked and is not warned
        // about.
        if (!done_marker) llm_log().warning("LLM stream from " + url + " ended without [DONE]");
        return finish();
    }
};

// The members are defined here because the state type is complete only in this file, and
// destroying the pointer needs the complete type.
ChatStream::ChatStream(std::unique_ptr<State> s) : s_(std::move(s)) {}
ChatStream::ChatStream(ChatStream&&) noexcept = default;
// Assigning over a running stream destroys its old state, which cancels and joins that transfer
// first.
ChatStream& ChatStream::operator=(ChatStream&&) noexcept = default;
ChatStream::~ChatStream() = default;

std::optional<StreamEvent> ChatStream::next() {
    // A moved-from stream has no state and reads as finished.
    if (!s_) return std::nullopt;
    return s_->next();
}

// Only prepares the state: nothing is sent until the first pull. The message list is kept by
// pointer and must stay alive until then, and the client for as long as the stream; tools and
// endpoint are copied.
ChatStream ZandrelLLM::chat_stream(Json& messages, const std::optional<Json>& tools,
                                   const std::optional<std::string>& endpoint, std::stop_token stop) {
    auto s = std::make_unique<ChatStream::State>();
    s->client = this;
    s->messages = &messages;
    s->tools = tools;
    s->endpoint = endpoint;
    s->caller_stop = std::move(stop);
    return ChatStream(std::move(s));
}

}  // namespace zandrel_llm
