#include "memory/biography_distiller.h"

#include "memory/conversation_log.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/http_client.h"
#include "platform/json_text.h"
#include "platform/logging.h"
#include "platform/text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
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
    std::string md5;
    bool failed = false;  // a batch holding its turns failed
};

namespace {

logging::Logger& log() { return logging::get_logger("Zandrel.Memory"); }

struct Batch {
    std::string transcript;
    std::set<std::size_t> files;  // indexes into the log list
};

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

void move_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    fs::copy_file(from, to, fs::copy_options::none);  // another file system: copy, then remove
    fs::remove(from);
}

}  // namespace

BiographyDistiller::BiographyDistiller(const BiographyDistillerOptions& options) : o_(options) {
    base_url_ = o_.llama_base_url;
    if (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
    chat_url_ = base_url_ + "/v1/chat/completions";
    if (!o_.clock) o_.clock = clock_util::default_monotonic();
}

bool BiographyDistiller::run(std::optional<double> max_seconds) {
    aborted = false;
    const double started = o_.clock();
    std::optional<double> deadline;
    if (max_seconds && *max_seconds != 0) deadline = started + *max_seconds;

    http::HttpSession session;
    std::string model_id;
    {
        http::Request health;
        health.url = base_url_ + "/health";
        health.connect_timeout = health.total_timeout = ms(PROBE_TIMEOUT_SECS);
        bool up = session.request(health).status == 200;
        http::Request models = health;
        models.url = base_url_ + "/v1/models";
        auto r = session.request(models);
        if (r.status == 200) {
            up = true;
            auto doc = json_text::try_parse(r.body);
            if (doc && doc->is_object() && (*doc).contains("data") && (*doc)["data"].is_array() &&
                !(*doc)["data"].empty() && (*doc)["data"][0].is_object() && (*doc)["data"][0].contains("id") &&
                (*doc)["data"][0]["id"].is_string())
                model_id = (*doc)["data"][0]["id"];
        }
        if (!up) {
            log().error("LLM server unavailable. Aborting distillation.");
            return false;
        }
    }

    Json processed = read_state(o_.state_file);
    std::vector<LogFile> logs;
    std::vector<Batch> batches;
    for (const auto& path : list_conversation_logs(o_.conversations_dir)) {
        auto data = fs_util::try_read_file(path);
        if (!data) {
            log().warning("Cannot read conversation log " + path.string());
            continue;
        }
        std::string md5 = crypto::md5_hex(*data);
        std::string name = path.filename().string();
        if (processed.contains(name) && processed[name].is_object() && processed[name].value("md5", "") == md5)
            continue;
        std::size_t index = logs.size();
        logs.push_back({path, md5});
        data->push_back('\n');  // the last line of a finished log may lack its line feed
        for (const auto& line : complete_lines(*data)) {
            if (line.text.find_first_not_of(" \t") == std::string_view::npos) continue;
            auto turn = parse_log_line(line.text);
            if (!turn) {
                log().debug(text::format("Distiller: skipped a line that is not JSON (%s, line %zu)", name.c_str(),
                                         line.number));
                continue;
            }
            std::string piece;
            for (const auto& m : turn->messages) {
                std::string content = text::strip(m.content);
                if (text::length(content) > MESSAGE_CHARS) content = text::head(content, MESSAGE_CHARS) + "...";
                piece += (m.role == "user" ? "User: " : "Assistant: ") + content + "\n";
            }
            if (piece.empty()) continue;
            if (batches.empty() || batches.back().transcript.size() + piece.size() + 1 > BATCH_CHARS)
                batches.push_back({});
            Batch& b = batches.back();
            if (!b.transcript.empty()) b.transcript += "\n";
            b.transcript += piece;
            b.files.insert(index);
        }
    }
    if (logs.empty()) {
        log().info("No new logs to process.");
        return false;
    }
    log().info(text::format("Distilling %zu log(s) in %zu batch(es).", logs.size(), batches.size()));

    std::vector<std::string> insights;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        double timeout = REQUEST_TIMEOUT_SECS;
        if (deadline) {
            double left = *deadline - o_.clock();
            if (left <= 0) {
                log().warning(text::format("Distillation budget exceeded after %zu/%zu batches; abandoning inline run "
                                           "(logs left unarchived for a later run).",
                                           i, batches.size()));
                aborted = true;
                return false;
            }
            timeout = std::min(timeout, left);
        }
        Json body = Json::object();
        if (!model_id.empty()) body["model"] = model_id;
        body["messages"] = Json::array({{{"role", "system"}, {"content", SYSTEM_PROMPT}},
                                        {{"role", "user"}, {"content", "Conversation excerpts:\n\n" + batches[i].transcript}}});
        body["temperature"] = 0.2;
        body["max_tokens"] = 400;
        body["stream"] = false;
        http::Request req;
        req.method = "POST";
        req.url = chat_url_;
        req.headers.set("Content-Type", "application/json");
        req.body = json_text::dumps(body);
        req.connect_timeout = req.total_timeout = ms(timeout);
        auto resp = session.request(req);

        std::string failure;
        std::string content;
        if (resp.error_kind != http::ErrorKind::None) {
            failure = resp.error;
        } else if (resp.status != 200) {
            failure = "HTTP " + std::to_string(resp.status);
        } else {
            auto doc = json_text::try_parse(resp.body);
            const Json* c = nullptr;
            if (doc && doc->is_object() && (*doc).contains("choices") && (*doc)["choices"].is_array() &&
                !(*doc)["choices"].empty()) {
                const Json& ch = (*doc)["choices"][0];
                if (ch.is_object() && ch.contains("message") && ch["message"].is_object() &&
                    ch["message"].contains("content") && ch["message"]["content"].is_string())
                    c = &ch["message"]["content"];
            }
            if (c) content = c->get<std::string>();
            else failure = "reply without message content";
        }
        if (!failure.empty()) {
            log().warning(text::format("Batch %zu/%zu failed: %s", i + 1, batches.size(), failure.c_str()));
            for (std::size_t f : batches[i].files) logs[f].failed = true;
            continue;
        }
        for (auto& b : parse_bullets(content))
            if (seen.insert(b).second) insights.push_back(std::move(b));
    }

    std::size_t archived = 0, kept = 0;
    {
        // Another program may be distilling too: its dated section and its records must
        // survive ours, so both files are re-read and written under one lock.
        fs_util::FileLock lock(lock_path());
        append_section(insights);
        record_logs(logs, archived, kept);
    }
    log().info(text::format("Archived %zu log(s); %zu left for a later run.", archived, kept));

    if (insights.empty()) {
        log().info("No insights extracted.");
        return false;
    }
    return kept == 0;
}

fs::path BiographyDistiller::lock_path() const {
    fs::path dir = o_.bio_file.has_parent_path() ? o_.bio_file.parent_path() : fs::path(".");
    fs::create_directories(dir);
    return dir / LOCK_FILE;
}

void BiographyDistiller::append_section(const std::vector<std::string>& insights) const {
    if (insights.empty()) return;
    std::string bio = fs_util::try_read_file(o_.bio_file).value_or("");
    if (text::strip(bio).empty()) bio = "# User Biography\n";
    if (bio.back() != '\n') bio += '\n';
    bio += "\n## " + clock_util::strftime_local("%Y-%m-%d") + "\n";
    for (const auto& s : insights) bio += "- " + s + "\n";
    fs_util::atomic_write(o_.bio_file, bio);
    log().info(text::format("Appended %zu insight(s) to %s", insights.size(), o_.bio_file.string().c_str()));
}

void BiographyDistiller::record_logs(const std::vector<LogFile>& logs, std::size_t& archived, std::size_t& kept) const {
    // Read afresh: records another run added since this run started are kept.
    Json processed = read_state(o_.state_file);
    fs::create_directories(o_.archive_dir);
    for (const auto& l : logs) {
        if (l.failed) {
            ++kept;
            continue;
        }
        std::string name = l.path.filename().string();
        try {
            move_file(l.path, archive_target(o_.archive_dir, name));
            ++archived;
        } catch (const std::exception& e) {
            log().warning("Could not archive " + name + ": " + e.what());
        }
        processed[name] = {{"md5", l.md5}, {"processed_at", clock_util::utc_iso_z()}};
    }
    if (kept == logs.size()) return;
    if (o_.state_file.has_parent_path()) fs::create_directories(o_.state_file.parent_path());
    fs_util::atomic_write(o_.state_file, json_text::dumps_pretty(Json{{"processed", processed}}) + "\n");
}

}  // namespace zandrel_memory
