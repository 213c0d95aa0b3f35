#include "memory/biography_distiller.h"

#include "memory/conversation_log.h"
#include "platform/chat_context.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/http_client.h"
#include "platform/json_text.h"
#include "platform/logging.h"
#include "platform/os_layer.h"
#include "platform/text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace zandrel_memory {

namespace fs = std::filesystem;

const char* const BiographyDistiller::SYSTEM_PROMPT =
    "You keep a short biography of the user of a voice assistant. From the conversation excerpts you are given, "
    "extract lasting facts about the user: preferences, people and pets in their life, work, home, plans, "
    "important events and how they like to be helped. Write each fact as one line starting with \"- \", in the "
    "third person, short and self-contained. Leave out small talk, one-off questions, facts about the assistant "
    "and anything the user did not say about themselves. If there is nothing worth keeping, reply with NONE.";

struct BiographyDistiller::LogFile {
    fs::path path;
    std::string data;            // as read, under the log's lock
    std::size_t start = 0;       // past the beginning an earlier run distilled
    std::size_t distilled = 0;   // end of the turns distilled by this run so far
    bool failed = false;         // a batch holding its turns failed: the rest waits
};

// One turn of a log, as it goes into a batch.
struct Piece {
    std::size_t log = 0;  // index into the log list
    std::size_t end = 0;  // offset just past its line in the log
    std::string text;
};

struct BiographyDistiller::Batch {
    std::vector<Piece> pieces;
    std::size_t chars = 0;
};

struct BiographyDistiller::Chosen {
    std::vector<LogFile> logs;
    std::vector<Batch> batches;
};

// A log held under its own exclusive lock from the check to the move, so a turn appended in
// between can neither be archived undistilled nor written into the archived file.
struct BiographyDistiller::Commit {
    struct Held {
        LogFile* log;
        std::unique_ptr<fs_util::FileLock> lock;  // null when the log is gone
        bool unchanged = false;
    };
    std::vector<Held> held;
};

// One log's fate in a commit, as the pending record keeps it.
struct BiographyDistiller::PendingLog {
    fs::path path;
    bool archive = false;       // still what was read, every turn distilled: move and record it
    std::string md5;            // of what was read (archive)
    std::size_t size = 0;       // its length (archive)
    std::string recorded_md5;   // otherwise the distilled beginning, up to a line end; "" none
};

// What a commit is about to do: written before the biography is touched.
struct BiographyDistiller::Pending {
    std::string section;            // "## <date>\n- ...\n"; "" when nothing is appended
    std::size_t insights = 0;
    std::string bio_md5_before, bio_md5_after;
    std::string bio_text;           // the whole new biography (not kept in the record)
    fs::path archive_dir;
    std::vector<PendingLog> logs;   // one per held log, in order

    Json to_json() const {
        Json logs_json = Json::array();
        for (const auto& l : logs)
            logs_json.push_back({{"path", l.path.string()}, {"archive", l.archive}, {"md5", l.md5},
                                 {"size", l.size}, {"recorded_md5", l.recorded_md5}});
        return {{"section", section},         {"insights", insights},
                {"bio_md5_before", bio_md5_before}, {"bio_md5_after", bio_md5_after},
                {"archive_dir", archive_dir.string()}, {"logs", logs_json}};
    }
    static std::optional<Pending> from_json(const Json& j) {
        try {
            Pending p;
            p.section = j.at("section").get<std::string>();
            p.insights = j.at("insights").get<std::size_t>();
            p.bio_md5_before = j.at("bio_md5_before").get<std::string>();
            p.bio_md5_after = j.at("bio_md5_after").get<std::string>();
            p.archive_dir = j.at("archive_dir").get<std::string>();
            for (const auto& l : j.at("logs"))
                p.logs.push_back({l.at("path").get<std::string>(), l.at("archive").get<bool>(),
                                  l.at("md5").get<std::string>(), l.at("size").get<std::size_t>(),
                                  l.at("recorded_md5").get<std::string>()});
            return p;
        } catch (const Json::exception&) {
            return std::nullopt;
        }
    }
};

namespace {

logging::Logger& log() { return logging::get_logger("Zandrel.Memory"); }

std::chrono::milliseconds ms(double secs) {
    return std::chrono::milliseconds(static_cast<long long>(std::max(0.0, secs) * 1000.0));
}

// The insights of a reply, in order.
std::vector<std::string> parse_bullets(const std::string& reply) {
    std::vector<std::string> out;
    for (const auto& raw : text::split(text::replace_all(reply, "\r\n", "\n"), "\n")) {
        std::string line = text::strip(raw);
        std::string body;
        if (text::starts_with(line, "- ") || text::starts_with(line, "* ")) {
            body = line.substr(2);
        } else if (text::starts_with(line, "\xE2\x80\xA2")) {  // bullet sign
            body = line.substr(3);
        } else {
            std::size_t i = 0;
            while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
            if (i > 0 && i < line.size() && (line[i] == '.' || line[i] == ')')) body = line.substr(i + 1);
        }
        body = text::strip(body);
        if (!body.empty() && body != "NONE") out.push_back(body);
    }
    return out;
}

Json read_state(const fs::path& state_file) {
    auto bytes = fs_util::try_read_file(state_file);
    if (!bytes) return Json::object();
    auto doc = json_text::try_parse(*bytes);
    if (!doc || !doc->is_object()) {
        log().warning("Processed-files list is unreadable; treating every log as new: " + state_file.string());
        return Json::object();
    }
    return (*doc).contains("processed") && (*doc)["processed"].is_object() ? (*doc)["processed"] : Json::object();
}

fs::path archive_target(const fs::path& archive_dir, const std::string& name) {
    fs::path target = archive_dir / name;
    const std::string suffix = "_training.jsonl";
    std::string stem = text::ends_with(name, suffix) ? name.substr(0, name.size() - suffix.size()) : name;
    std::string tail = text::ends_with(name, suffix) ? suffix : "";
    for (int n = 2; fs::exists(target); ++n) target = archive_dir / (stem + "-" + std::to_string(n) + tail);
    return target;
}

// Offset just past the line end where the beginning of data that an earlier run distilled
// ends (md5 is its MD5); 0 when no such beginning exists.
std::size_t distilled_beginning(std::string_view data, const std::string& md5) {
    if (md5.size() != 32) return 0;
    crypto::Hasher h("md5");
    for (std::size_t pos = 0, nl; (nl = data.find('\n', pos)) != std::string_view::npos;) {
        h.update(data.substr(pos, nl + 1 - pos));
        pos = nl + 1;
        if (h.hex_digest_so_far() == md5) return pos;
    }
    return 0;
}

// The lines of data from offset on; an unfinished last line counts as one (a log written
// by hand may lack its last line feed).
std::vector<LogLine> log_lines(const std::string& data, std::size_t offset) {
    if (data.empty() || data.back() == '\n') return complete_lines(data, offset);
    std::string padded = data + '\n';
    auto lines = complete_lines(padded, offset);
    std::vector<LogLine> out;
    for (auto& l : lines)  // re-point into data: padded goes away
        out.push_back({std::string_view(data).substr(static_cast<std::size_t>(l.text.data() - padded.data()),
                                                     l.text.size()),
                       std::min(l.end, data.size()), l.number});
    return out;
}

// The "User: ..." / "Assistant: ..." text of one log line; empty when it holds no turn.
std::string turn_text(const LogLine& line, const std::string& name) {
    if (line.text.find_first_not_of(" \t") == std::string_view::npos) return "";
    auto turn = parse_log_line(line.text);
    if (!turn) {
        log().debug(text::format("Distiller: skipped a line that is not JSON (%s, line %zu)", name.c_str(), line.number));
        return "";
    }
    std::string piece;
    for (const auto& m : turn->messages) {
        std::string content = text::strip(m.content);
        if (text::length(content) > BiographyDistiller::MESSAGE_CHARS)
            content = text::head(content, BiographyDistiller::MESSAGE_CHARS) + "...";
        piece += (m.role == "user" ? "User: " : "Assistant: ") + content + "\n";
    }
    return piece;
}

// The log's content read under a shared lock on it, so a line being appended is never seen
// half-written; no value when it is gone or unreadable.
std::optional<std::string> read_log(const fs::path& path) {
    try {
        fs_util::FileLock shared(path, {.shared = true, .create = false});
        return fs_util::read_file(path);
    } catch (const fs_util::FileError&) {
        return std::nullopt;
    }
}

// Crash and signal tests stop the process at a named step of the commit; inert unless the
// test hook variable names that step: "<step>:kill" ends the process at once (as a power cut
// would), "<step>:pause:<file>" waits until <file> exists (a minute at most).
void commit_step(const char* step) {
    auto hook = os_layer::getenv(BiographyDistiller::TEST_HOOK_ENV);
    if (!hook || !text::starts_with(*hook, std::string(step) + ":")) return;
    std::string action = hook->substr(std::strlen(step) + 1);
    if (action == "kill") ::raise(SIGKILL);
    if (!text::starts_with(action, "pause:")) return;
    const fs::path resume = action.substr(6);
    log().warning(text::format("Distiller test hook: paused at %s.", step));
    std::error_code ec;
    for (int i = 0; i < 1200 && !fs::exists(resume, ec); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The MD5 of data up to its last line end at or before `end`; "" when that is not past `start`.
std::string md5_to_line_end(std::string_view data, std::size_t end, std::size_t start) {
    const std::size_t nl = end == 0 ? std::string::npos : data.rfind('\n', end - 1);
    const std::size_t upto = nl == std::string::npos ? 0 : nl + 1;
    return upto > start ? crypto::md5_hex(data.substr(0, upto)) : std::string();
}

// The canonical form of p (what exists of it resolved, links followed); empty when unknown.
fs::path canonical_or_empty(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return ec ? fs::path() : c;
}

// A conversation log directly in dir under a plain name: no "..", and neither its folder nor
// the file itself a link leading out of dir.
bool is_log_in(const fs::path& file, const fs::path& dir) {
    if (!is_conversation_log_name(file.filename().string())) return false;
    if (std::any_of(file.begin(), file.end(), [](const fs::path& part) { return part == ".."; })) return false;
    const fs::path folder = canonical_or_empty(dir);
    return !folder.empty() && canonical_or_empty(file.parent_path()) == folder &&
           canonical_or_empty(file).parent_path() == folder;
}

// Where the whole lines of data end; past it, what a writer left unfinished.
std::size_t end_of_whole_lines(std::string_view data) {
    const std::size_t nl = data.rfind('\n');
    return nl == std::string::npos ? 0 : nl + 1;
}

bool ends_in_whole_record(std::string_view data) {
    const std::string_view last = data.substr(end_of_whole_lines(data));
    return last.empty() || fs_util::is_whole_json_record(last);
}

// A last line written only in part (a full disk, a writer killed mid-line) is no record: with
// the log held under the lock its writers take, it is cut off as their next append would, so
// that a past day's log, never appended to again, is archived too. data follows the file.
void cut_unfinished_last_line(const fs::path& path, std::string& data) {
    if (ends_in_whole_record(data)) return;
    const std::size_t keep = end_of_whole_lines(data);
    const std::string name = path.filename().string();
    std::error_code ec;
    fs::resize_file(path, keep, ec);
    if (ec) {
        log().warning("Could not cut the unfinished last line off " + name + ": " + ec.message());
        return;
    }
    log().warning(text::format("Cut the unfinished last line (%zu bytes, not a whole record) off %s before archiving it.",
                               data.size() - keep, name.c_str()));
    data.resize(keep);
}

// False for a log whose last line is still a record written only in part: no log to archive.
bool archivable(const fs::path& path, std::string_view data) {
    if (ends_in_whole_record(data)) return true;
    log().warning("Not archiving " + path.filename().string() +
                  ": its last line is not a whole record (left for a later run).");
    return false;
}

Json processed_entry(const std::string& md5) { return {{"md5", md5}, {"processed_at", clock_util::utc_iso_z()}}; }

// The key of a processed entry whose log stays in the conversations folder though distilled:
// the name of its copy in the archive, or "" when no copy could be made there.
constexpr const char* ARCHIVED_AS = "archived_as";

void warn_left_behind(const std::string& name, const std::string& copy, const std::string& why) {
    log().warning(text::format("%s stays in the conversations folder: it cannot be removed (%s). Its copy is in the "
                               "archive as %s; it is not distilled again.",
                               name.c_str(), why.c_str(), copy.c_str()));
}

// Moves a distilled log into the archive (a rename; across file systems, or for a log that
// cannot be renamed, a copy and a removal) and records it as distilled, also when it has to
// stay (logged, its entry marked with ARCHIVED_AS): it is never distilled twice. False when no
// copy of it reached the archive.
bool archive_log(const fs::path& path, const std::string& md5, const fs::path& archive_dir, Json& processed) {
    const std::string name = path.filename().string();
    processed[name] = processed_entry(md5);
    std::error_code ec;
    fs::create_directories(archive_dir, ec);
    const fs::path target = archive_target(archive_dir, name);
    fs::rename(path, target, ec);
    if (!ec) return true;
    try {
        fs::copy_file(path, target, fs::copy_options::none);
    } catch (const fs::filesystem_error& e) {
        if (e.code() != std::errc::file_exists) fs::remove(target, ec);  // what a copy cut short wrote
        log().warning(text::format("Could not archive %s (%s); it stays in the conversations folder and is not "
                                   "distilled again.",
                                   name.c_str(), e.what()));
        processed[name][ARCHIVED_AS] = "";
        return false;
    }
    if (fs::remove(path, ec); ec) {
        processed[name][ARCHIVED_AS] = target.filename().string();
        warn_left_behind(name, target.filename().string(), ec.message());
    }
    return true;
}

// What a chat reply says, or why it failed.
struct BatchReply {
    std::string content;
    std::string failure;
    std::optional<chat_context::Sizes> too_large;  // refused for its size
};

// The beginning of a refusal's body on one line: why the server refused is often only there.
std::string refusal(const http::Response& resp) {
    std::string failure = "HTTP " + std::to_string(resp.status);
    std::string shown = text::strip(text::blank_controls(text::head(resp.body, 2 * BiographyDistiller::FAILURE_BODY_CHARS)));
    if (shown.empty()) return failure;
    return failure + ": " + text::head(shown, BiographyDistiller::FAILURE_BODY_CHARS);
}

BatchReply batch_reply(const http::Response& resp) {
    if (resp.error_kind != http::ErrorKind::None) return {"", resp.error, std::nullopt};
    if (resp.status != 200) return {"", refusal(resp), chat_context::refusal_sizes(resp.status, resp.body)};
    auto doc = json_text::try_parse(resp.body);
    if (doc && doc->is_object() && (*doc).contains("choices") && (*doc)["choices"].is_array() &&
        !(*doc)["choices"].empty()) {
        const Json& ch = (*doc)["choices"][0];
        if (ch.is_object() && ch.contains("message") && ch["message"].is_object() &&
            ch["message"].contains("content") && ch["message"]["content"].is_string())
            return {ch["message"]["content"].get<std::string>(), "", std::nullopt};
    }
    return {"", "reply without message content", std::nullopt};
}

constexpr const char* EXCERPTS_PREFIX = "Conversation excerpts:\n\n";
constexpr long long REPLY_TOKENS = 400;
constexpr std::size_t MIN_BATCH_CHARS = 200;  // a context that holds less is of no use

// The transcript size a server's context holds beside the system prompt and the reply, from
// the sizes its refusal of `sent_chars` named; always below sent_chars, or no value when
// nothing useful fits. Without sizes, half.
std::optional<std::size_t> fitting_transcript_chars(const chat_context::Sizes& sizes, std::size_t sent_chars) {
    const std::size_t fixed = std::strlen(BiographyDistiller::SYSTEM_PROMPT) + std::strlen(EXCERPTS_PREFIX);
    std::size_t fit = sent_chars / 2;
    if (sizes.n_prompt_tokens > 0 && sizes.n_ctx > 0) {
        const double tokens_per_char = static_cast<double>(sizes.n_prompt_tokens) / static_cast<double>(fixed + sent_chars);
        // A margin for the chat template and for text that tokenizes denser than the average.
        const double room_tokens = static_cast<double>(sizes.n_ctx - REPLY_TOKENS) * 0.85 - 32;
        const double room_chars = room_tokens / tokens_per_char - static_cast<double>(fixed);
        fit = room_chars <= 0 ? 0 : std::min(static_cast<std::size_t>(room_chars), sent_chars * 9 / 10);
    }
    if (fit < MIN_BATCH_CHARS) return std::nullopt;
    return fit;
}

}  // namespace

BiographyDistiller::BiographyDistiller(const BiographyDistillerOptions& options) : o_(options) {
    base_url_ = o_.llama_base_url;
    if (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
    chat_url_ = base_url_ + "/v1/chat/completions";
    if (!o_.clock) o_.clock = clock_util::default_monotonic();
}

bool BiographyDistiller::run(std::optional<double> max_seconds) {
    aborted = nothing_to_do = false;
    failed_batches = 0;
    last_failure.clear();
    const double started = o_.clock();
    std::optional<double> deadline;
    if (max_seconds && *max_seconds != 0) deadline = started + *max_seconds;
    if (abandon_if_stopped()) return false;

    auto model_id = probe_server();
    if (abandon_if_stopped()) return false;
    if (!model_id) {
        log().error("LLM server unavailable. Aborting distillation.");
        return false;
    }
    auto lock = lock_memory(deadline);
    if (!lock) {
        if (abandon_if_stopped()) return false;
        log().warning("Distillation budget exceeded while another distillation held the memory folder; abandoning "
                      "inline run (logs left unarchived for a later run).");
        aborted = true;
        return false;
    }
    resume_pending_commit();
    remove_logs_left_behind();
    Chosen chosen = choose_logs();
    if (chosen.logs.empty()) {
        log().info("No new logs to process.");
        nothing_to_do = true;
        return false;
    }
    log().info(text::format("Distilling %zu log(s) in %zu batch(es).", chosen.logs.size(), chosen.batches.size()));
    auto insights = distil_batches(chosen, *model_id, deadline);
    if (!insights || abandon_if_stopped()) return false;

    std::size_t archived = 0, kept = 0;
    commit(chosen, *insights, archived, kept);
    log().info(text::format("Archived %zu log(s); %zu left for a later run.", archived, kept));

    if (insights->empty()) {
        log().info("No insights extracted.");
        return false;
    }
    return kept == 0;
}

bool BiographyDistiller::abandon_if_stopped() {
    if (!o_.stop.stop_requested()) return false;
    if (!aborted)
        log().warning("Distillation stopped by a stop request; abandoning the run (logs left unarchived for a later "
                      "run).");
    aborted = true;
    return true;
}

// The first model id of /v1/models ("" when none is named); no value when the server is down.
std::optional<std::string> BiographyDistiller::probe_server() const {
    http::HttpSession session;
    http::Request health;
    health.url = base_url_ + "/health";
    health.stop = o_.stop;
    health.connect_timeout = health.total_timeout = ms(PROBE_TIMEOUT_SECS);
    bool up = session.request(health).status == 200;
    http::Request models = health;
    models.url = base_url_ + "/v1/models";
    auto r = session.request(models);
    std::string model_id;
    if (r.status == 200) {
        up = true;
        auto doc = json_text::try_parse(r.body);
        if (doc && doc->is_object() && (*doc).contains("data") && (*doc)["data"].is_array() && !(*doc)["data"].empty() &&
            (*doc)["data"][0].is_object() && (*doc)["data"][0].contains("id") && (*doc)["data"][0]["id"].is_string())
            model_id = (*doc)["data"][0]["id"];
    }
    if (!up) return std::nullopt;
    return model_id;
}

// The memory folder's lock, waited for until the deadline or a stop (without either, as long
// as it takes); then the temporaries a killed writer of the two files left are swept.
std::unique_ptr<fs_util::FileLock> BiographyDistiller::lock_memory(const std::optional<double>& deadline) {
    std::unique_ptr<fs_util::FileLock> lock;
    if (!deadline && !o_.stop.stop_possible()) {
        lock = std::make_unique<fs_util::FileLock>(lock_path());
    } else {
        lock = fs_util::FileLock::lock_unless(lock_path(), [&] {
            return (deadline && *deadline - o_.clock() <= 0) || o_.stop.stop_requested();
        });
        if (!lock) return nullptr;
    }
    fs_util::remove_stale_temp_siblings(o_.bio_file);
    fs_util::remove_stale_temp_siblings(o_.state_file);
    fs_util::remove_stale_temp_siblings(pending_path());
    return lock;
}

// The logs with turns not yet distilled, oldest first, and their turns packed into batches.
BiographyDistiller::Chosen BiographyDistiller::choose_logs() const {
    Json processed = read_state(o_.state_file);
    Chosen c;
    for (const auto& path : list_conversation_logs(o_.conversations_dir)) {
        auto data = read_log(path);
        if (!data) {
            log().warning("Cannot read conversation log " + path.string());
            continue;
        }
        std::string name = path.filename().string();
        std::string recorded = processed.contains(name) && processed[name].is_object() ? processed[name].value("md5", "")
                                                                                      : "";
        if (!recorded.empty() && recorded == crypto::md5_hex(*data)) continue;
        LogFile l{path, std::move(*data)};
        l.start = l.distilled = distilled_beginning(l.data, recorded);
        if (l.start >= l.data.size()) continue;
        const std::size_t index = c.logs.size();
        for (const auto& line : log_lines(l.data, l.start)) {
            std::string piece = turn_text(line, name);
            if (piece.empty()) continue;
            if (c.batches.empty() || c.batches.back().chars + piece.size() + 1 > BATCH_CHARS) c.batches.push_back({});
            Batch& b = c.batches.back();
            b.chars += piece.size() + (b.pieces.empty() ? 0 : 1);
            b.pieces.push_back({index, line.end, std::move(piece)});
        }
        c.logs.push_back(std::move(l));
    }
    return c;
}

std::optional<std::vector<std::string>> BiographyDistiller::distil_batches(Chosen& c, const std::string& model_id,
                                                                            const std::optional<double>& deadline) {
    http::HttpSession session;
    std::vector<std::string> insights;
    std::set<std::string> seen;
    std::size_t budget = BATCH_CHARS;  // shrinks to what the server's context holds
    for (std::size_t i = 0; i < c.batches.size();) {
        if (abandon_if_stopped()) return std::nullopt;
        auto timeout = request_timeout(deadline, i, c.batches.size());
        if (!timeout) return std::nullopt;
        hold_back_failed(c, c.batches[i]);
        if (c.batches[i].pieces.empty()) {
            ++i;
            continue;
        }
        if (c.batches[i].chars > budget) split_batch(c, i, budget);
        const Batch& batch = c.batches[i];
        BatchReply reply = batch_reply(session.request(chat_request(batch, model_id, *timeout)));
        if (abandon_if_stopped()) return std::nullopt;
        if (reply.too_large) {
            if (auto fit = fitting_transcript_chars(*reply.too_large, batch.chars)) {
                log().info(text::format("Batch %zu/%zu is too large for the server's context (%lld tokens, %lld "
                                        "available); sending it in smaller parts.",
                                        i + 1, c.batches.size(), reply.too_large->n_prompt_tokens,
                                        reply.too_large->n_ctx));
                budget = *fit;
                continue;  // the same batch again, split to the new size
            }
        }
        if (!reply.failure.empty()) {
            log().warning(text::format("Batch %zu/%zu failed: %s", i + 1, c.batches.size(), reply.failure.c_str()));
            ++failed_batches;
            last_failure = reply.failure;
            for (const Piece& p : batch.pieces) c.logs[p.log].failed = true;
            ++i;
            continue;
        }
        for (const Piece& p : batch.pieces) c.logs[p.log].distilled = p.end;
        for (auto& b : parse_bullets(reply.content))
            if (seen.insert(b).second) insights.push_back(std::move(b));
        ++i;
    }
    // Lines after the last turn (blank, damaged) need no distillation.
    for (auto& l : c.logs)
        if (!l.failed) l.distilled = l.data.size();
    return insights;
}

// The time one request may take; no value (the run abandoned) once the deadline has passed.
std::optional<double> BiographyDistiller::request_timeout(const std::optional<double>& deadline, std::size_t done,
                                                          std::size_t total) {
    if (!deadline) return REQUEST_TIMEOUT_SECS;
    const double left = *deadline - o_.clock();
    if (left > 0) return std::min(REQUEST_TIMEOUT_SECS, left);
    log().warning(text::format("Distillation budget exceeded after %zu/%zu batches; abandoning inline run (logs left "
                               "unarchived for a later run).",
                               done, total));
    aborted = true;
    return std::nullopt;
}

// Turns of a log whose earlier turns failed wait for a later run with them.
void BiographyDistiller::hold_back_failed(const Chosen& c, Batch& batch) {
    std::erase_if(batch.pieces, [&](const Piece& p) { return c.logs[p.log].failed; });
    batch.chars = 0;
    for (const Piece& p : batch.pieces) batch.chars += p.text.size() + (batch.chars == 0 ? 0 : 1);
}

// Batch i becomes consecutive batches of at most `budget` characters, in the same order. A
// turn longer than that alone keeps only its beginning, as a conversation that outgrows the
// context keeps only what fits.
void BiographyDistiller::split_batch(Chosen& c, std::size_t i, std::size_t budget) {
    std::vector<Batch> parts;
    for (Piece& p : c.batches[i].pieces) {
        if (p.text.size() > budget) {
            const std::string kept = text::head_bytes(p.text, budget - 4);
            log().warning(text::format("A turn of %s is longer than the server's context holds; only its first %zu "
                                       "characters are distilled.",
                                       c.logs[p.log].path.filename().string().c_str(), text::length(kept)));
            p.text = kept + "...\n";
        }
        if (parts.empty() || parts.back().chars + p.text.size() + 1 > budget) parts.push_back({});
        Batch& b = parts.back();
        b.chars += p.text.size() + (b.pieces.empty() ? 0 : 1);
        b.pieces.push_back(std::move(p));
    }
    c.batches.erase(c.batches.begin() + static_cast<std::ptrdiff_t>(i));
    c.batches.insert(c.batches.begin() + static_cast<std::ptrdiff_t>(i), std::make_move_iterator(parts.begin()),
                     std::make_move_iterator(parts.end()));
}

http::Request BiographyDistiller::chat_request(const Batch& batch, const std::string& model_id, double timeout) const {
    std::string transcript;
    for (const Piece& p : batch.pieces) {
        if (!transcript.empty()) transcript += "\n";
        transcript += p.text;
    }
    Json body = Json::object();
    if (!model_id.empty()) body["model"] = model_id;
    body["messages"] = Json::array({{{"role", "system"}, {"content", SYSTEM_PROMPT}},
                                    {{"role", "user"}, {"content", EXCERPTS_PREFIX + transcript}}});
    body["temperature"] = 0.2;
    body["max_tokens"] = REPLY_TOKENS;
    body["stream"] = false;
    http::Request req;
    req.method = "POST";
    req.url = chat_url_;
    req.headers.set("Content-Type", "application/json");
    req.body = json_text::dumps(body);
    req.connect_timeout = req.total_timeout = ms(timeout);
    req.stop = o_.stop;
    return req;
}

fs::path BiographyDistiller::lock_path() const {
    fs::path dir = o_.bio_file.has_parent_path() ? o_.bio_file.parent_path() : fs::path(".");
    fs::create_directories(dir);
    return dir / LOCK_FILE;
}

fs::path BiographyDistiller::pending_path() const { return lock_path().parent_path() / PENDING_FILE; }

std::unique_lock<std::mutex> BiographyDistiller::hold_commit_gate() const {
    return o_.commit_gate ? std::unique_lock<std::mutex>(*o_.commit_gate) : std::unique_lock<std::mutex>();
}

// Record, biography, logs, list, in that order; each step leaves a state the next run can
// complete (see resume_pending_commit).
void BiographyDistiller::commit(Chosen& chosen, const std::vector<std::string>& insights, std::size_t& archived,
                                std::size_t& kept) const {
    auto gate = hold_commit_gate();
    fs::create_directories(o_.archive_dir);  // before the append: a log distilled must be movable
    Commit held = hold_logs(chosen);
    Pending pending = plan_commit(held, insights);
    commit_step("begin");
    write_pending(pending);
    commit_step("pending");
    append_section(pending);
    commit_step("appended");
    record_logs(pending, archived, kept);
    commit_step("recorded");
    remove_pending();
}

// Every chosen log under its exclusive lock (the assistant's appends wait), with whether it is
// still exactly what was read.
BiographyDistiller::Commit BiographyDistiller::hold_logs(Chosen& chosen) const {
    Commit commit;
    for (auto& l : chosen.logs) {
        std::unique_ptr<fs_util::FileLock> held;
        try {
            held = std::make_unique<fs_util::FileLock>(l.path, fs_util::FileLockOptions{.create = false});
        } catch (const fs_util::FileError&) {
        }
        bool unchanged = held && fs_util::try_read_file(l.path) == l.data;
        if (unchanged) {
            cut_unfinished_last_line(l.path, l.data);
            l.distilled = std::min(l.distilled, l.data.size());
        }
        commit.held.push_back({&l, std::move(held), unchanged});
    }
    return commit;
}

BiographyDistiller::Pending BiographyDistiller::plan_commit(const Commit& commit,
                                                            const std::vector<std::string>& insights) const {
    Pending p;
    std::string bio = fs_util::try_read_file(o_.bio_file).value_or("");
    p.bio_md5_before = p.bio_md5_after = crypto::md5_hex(bio);
    if (!insights.empty()) {
        if (text::strip(bio).empty()) bio = "# User Biography\n";
        if (bio.back() != '\n') bio += '\n';
        p.section = "## " + clock_util::strftime_local("%Y-%m-%d") + "\n";
        for (const auto& s : insights) p.section += "- " + s + "\n";
        p.bio_text = bio + "\n" + p.section;
        p.bio_md5_after = crypto::md5_hex(p.bio_text);
        p.insights = insights.size();
    }
    p.archive_dir = fs::absolute(o_.archive_dir);
    for (const auto& h : commit.held) {
        const LogFile& l = *h.log;
        PendingLog pl;
        pl.path = fs::absolute(l.path);
        if (h.unchanged && !l.failed && archivable(l.path, l.data)) {
            pl.archive = true;
            pl.md5 = crypto::md5_hex(l.data);
            pl.size = l.data.size();
            pl.recorded_md5 = md5_to_line_end(l.data, l.data.size(), l.start);  // should it grow before the move
        } else if (h.lock) {
            // Not archived: how far it was distilled, up to a whole line, so the next run takes
            // only the turns after it.
            pl.recorded_md5 = md5_to_line_end(l.data, l.distilled, l.start);
        }
        p.logs.push_back(std::move(pl));
    }
    return p;
}

void BiographyDistiller::write_pending(const Pending& pending) const {
    fs_util::atomic_write(pending_path(), json_text::dumps_pretty(pending.to_json()) + "\n");
}

void BiographyDistiller::remove_pending() const {
    std::error_code ec;
    fs::remove(pending_path(), ec);
    if (ec) log().warning("Could not remove " + pending_path().string() + ": " + ec.message());
}

void BiographyDistiller::append_section(const Pending& pending) const {
    if (pending.section.empty()) return;
    fs_util::atomic_write(o_.bio_file, pending.bio_text);
    log().info(text::format("Appended %zu insight(s) to %s", pending.insights, o_.bio_file.string().c_str()));
}

// The held logs are moved and recorded, or recorded as far as they were distilled.
void BiographyDistiller::record_logs(const Pending& pending, std::size_t& archived, std::size_t& kept) const {
    // Read afresh: records another run added before this one took the lock are kept.
    Json processed = read_state(o_.state_file);
    bool changed = false;
    for (const auto& l : pending.logs) {
        if (l.archive) {
            changed = true;  // recorded, moved or not
            if (archive_log(l.path, l.md5, pending.archive_dir, processed)) {
                ++archived;
                commit_step("moved");
                continue;
            }
        }
        ++kept;
        if (l.archive || l.recorded_md5.empty()) continue;
        processed[l.path.filename().string()] = processed_entry(l.recorded_md5);
        changed = true;
    }
    if (changed) write_state(processed);
}

void BiographyDistiller::write_state(const Json& processed) const {
    if (o_.state_file.has_parent_path()) fs::create_directories(o_.state_file.parent_path());
    fs_util::atomic_write(o_.state_file, json_text::dumps_pretty(Json{{"processed", processed}}) + "\n");
}

// A killed commit is completed when its section reached the biography (the record then
// leads: logs still in place are moved, or recorded as far as distilled when they grew since),
// and dropped when it did not (nothing else was touched yet).
void BiographyDistiller::resume_pending_commit() const {
    auto bytes = fs_util::try_read_file(pending_path());
    if (!bytes) return;
    auto gate = hold_commit_gate();
    auto doc = json_text::try_parse(*bytes);
    auto pending = doc ? Pending::from_json(*doc) : std::nullopt;
    if (!pending) {
        log().warning("Unreadable record of an interrupted distillation; its logs are distilled again: " +
                      pending_path().string());
        remove_pending();
        return;
    }
    if (!names_own_files(*pending)) {
        log().warning("Record of an interrupted distillation names files outside the conversations folder or its "
                      "archive; dropped, its logs are distilled again: " +
                      pending_path().string());
        remove_pending();
        return;
    }
    const std::string bio = fs_util::try_read_file(o_.bio_file).value_or("");
    const std::string md5 = crypto::md5_hex(bio);
    const bool appended = pending->section.empty() || md5 == pending->bio_md5_after ||
                          (md5 != pending->bio_md5_before && bio.find(pending->section) != std::string::npos);
    if (!appended) {
        log().info("An interrupted distillation had not written the biography; its logs are distilled again.");
        remove_pending();
        return;
    }
    fs::create_directories(pending->archive_dir);
    Json processed = read_state(o_.state_file);
    std::size_t archived = 0;
    for (const auto& l : pending->logs) finish_log(l, *pending, processed, archived);
    write_state(processed);
    commit_step("resume-recorded");
    remove_pending();
    log().info(text::format("Completed an interrupted distillation (%zu log(s) archived now).", archived));
}

void BiographyDistiller::remove_logs_left_behind() const {
    Json processed = read_state(o_.state_file);
    const bool any = std::any_of(processed.begin(), processed.end(),
                                 [](const Json& e) { return e.is_object() && e.contains(ARCHIVED_AS); });
    if (!any) return;
    // As a commit's moves: a signal waits, so a copy made is recorded (else the next run
    // would copy the log into the archive a second time).
    auto gate = hold_commit_gate();
    bool changed = false;
    for (auto& [name, entry] : processed.items()) {
        if (!entry.is_object() || !entry.contains(ARCHIVED_AS) || !entry[ARCHIVED_AS].is_string()) continue;
        const fs::path log_path = o_.conversations_dir / name;
        const std::string copy = entry[ARCHIVED_AS];
        std::error_code ec;
        if (!is_log_in(log_path, o_.conversations_dir) || !fs::is_regular_file(log_path, ec)) continue;
        // Held as the commit holds a log: a turn the assistant appends waits, then goes to a
        // new log of that name.
        std::unique_ptr<fs_util::FileLock> held;
        try {
            held = std::make_unique<fs_util::FileLock>(log_path, fs_util::FileLockOptions{.create = false});
        } catch (const fs_util::FileError&) {
            continue;
        }
        // Grown since: the turns after the copied beginning are distilled as any log's are.
        const std::string md5 = entry.value("md5", "");
        auto data = fs_util::try_read_file(log_path);
        if (!data || crypto::md5_hex(*data) != md5) continue;
        if (copy.empty()) {  // no copy could be made: the move is tried again
            if (archive_log(log_path, md5, o_.archive_dir, processed))
                log().info("Archived " + name + ", distilled by an earlier run.");
            changed = true;
            continue;
        }
        const fs::path copy_path = o_.archive_dir / copy;
        auto copied = is_log_in(copy_path, o_.archive_dir) ? fs_util::try_read_file(copy_path) : std::nullopt;
        if (!copied || crypto::md5_hex(*copied) != md5) {
            log().warning(text::format("%s stays in the conversations folder: its copy in the archive (%s) is gone or "
                                       "changed. It is not distilled again.",
                                       name.c_str(), copy.c_str()));
            continue;
        }
        if (fs::remove(log_path, ec); ec) {
            warn_left_behind(name, copy, ec.message());
            continue;
        }
        log().info(text::format("Removed %s from the conversations folder; its copy is in the archive as %s.",
                                name.c_str(), copy.c_str()));
        entry.erase(ARCHIVED_AS);
        changed = true;
    }
    if (changed) write_state(processed);
}

// The record is acted on only when it names this run's own files: otherwise it could move a
// file from anywhere into anywhere.
bool BiographyDistiller::names_own_files(const Pending& pending) const {
    const fs::path archive = canonical_or_empty(o_.archive_dir);
    if (archive.empty() || canonical_or_empty(pending.archive_dir) != archive) return false;
    return std::all_of(pending.logs.begin(), pending.logs.end(),
                       [this](const PendingLog& l) { return is_log_in(l.path, o_.conversations_dir); });
}

void BiographyDistiller::finish_log(const PendingLog& l, const Pending& pending, Json& processed,
                                    std::size_t& archived) const {
    const std::string name = l.path.filename().string();
    if (!l.archive) {
        if (!l.recorded_md5.empty()) processed[name] = processed_entry(l.recorded_md5);
        return;
    }
    std::unique_ptr<fs_util::FileLock> held;
    try {
        held = std::make_unique<fs_util::FileLock>(l.path, fs_util::FileLockOptions{.create = false});
    } catch (const fs_util::FileError&) {
    }
    auto data = held ? fs_util::try_read_file(l.path) : std::nullopt;
    if (data && crypto::md5_hex(*data) == l.md5) {
        if (archive_log(l.path, l.md5, pending.archive_dir, processed)) {
            ++archived;
            commit_step("resume-moved");
        }
        return;
    }
    if (data && data->size() > l.size && crypto::md5_hex(std::string_view(*data).substr(0, l.size)) == l.md5) {
        // Turns were logged after the kill: the distilled beginning stays recorded.
        if (!l.recorded_md5.empty()) processed[name] = processed_entry(l.recorded_md5);
        return;
    }
    // Moved before the kill (a log of that name begun since does not begin with it, so the
    // record leaves it new).
    processed[name] = processed_entry(l.md5);
}

}  // namespace zandrel_memory
