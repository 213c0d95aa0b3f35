/*
 * Keeps device tokens in one JSON file and each conversation in a file of its own. Nothing is
 * cached: an operation reads the file again, changes the parsed JSON and replaces the whole file,
 * holding the store's lock from read to write so that no update is lost. A token leaves issue in
 * clear once, and verify_record later finds its record by digest. A conversation starts in create
 * or ensure, grows through append_message, and history_for_llm cuts it down to the messages sent
 * to the model.
 */
#include "home_api/stores.h"

#include "home_api/errors.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/logging.h"
#include "platform/text.h"

#include <algorithm>

namespace zandrel_home_api {

namespace {

// Member order of a token record as written.
Json token_record(const std::string& id, const std::string& hash, const std::string& device_name,
                  const std::string& external_key, const std::string& created_at) {
    // Holds only the hash of the token; issue adds the clear token to its own copy after the file
    // is written. last_used_at stays null until verify_record first accepts the token.
    Json r = Json::object();
    r["id"] = id;
    r["token_hash"] = hash;
    r["device_name"] = device_name;
    r["external_key"] = external_key;
    r["created_at"] = created_at;
    r["revoked"] = false;
    r["last_used_at"] = nullptr;
    return r;
}

// A record without the member counts as live, and any truthy value counts as revoked, not just
// true.
bool counts_revoked(const Json& record) {
    auto it = record.find("revoked");
    return it != record.end() && truthy(*it);
}

// A member of another type reads as "", so a damaged record fails to match instead of throwing.
std::string text_or_empty(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "device_tokens.json" -> "device_tokens.json.tmp", "<uuid>.json" -> "<uuid>.json.tmp".
std::string temp_sibling_name(const fs::path& path) { return path.stem().string() + ".json.tmp"; }

// JSON text of a file: UTF-8 checked, a byte-order mark refused like any other malformed JSON.
Json parse_json_file_text(const std::string& bytes) {
    // Has an error type of its own because ConversationStore::list treats bad encoding differently
    // from malformed JSON.
    if (!text::is_valid_utf8(bytes)) throw TextDecodeError("file is not valid UTF-8");
    // Needs its own test because nlohmann's parser silently skips a leading byte-order mark.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        throw ValueError("unexpected UTF-8 byte-order mark");
    try {
        return json_text::parse(bytes);
    } catch (const nlohmann::json::exception& e) {
        throw ValueError(std::string("malformed JSON: ") + e.what());
    }
}

// The temporary's name is fixed so that the constructors can recognise leftovers. Two writers of
// one file would therefore share a temporary, which is why callers hold the store's lock.
void write_store_file(const fs::path& path, const Json& data, bool durable) {
    fs_util::AtomicWriteOptions o;
    o.fixed_temp_name = temp_sibling_name(path);
    o.fsync = durable;
    fs_util::atomic_write(path, json_text::dumps_pretty(data) + "\n", o);
}

// Accepts exactly the form canonical_uuid produces, lower case included, and so only names that
// _path can have made.
bool is_canonical_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = s[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Brings the accepted spellings of an id to one file name: "{A1B2C3D4E5F60718293A4B5C6D7E8F90}"
// becomes "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90". The result holds only hex digits and dashes, so
// no path separator from a request gets into a file name.
std::string canonical_uuid(const std::string& raw) {
    std::string s = text::replace_all(text::replace_all(raw, "urn:", ""), "uuid:", "");
    s = text::strip_chars(s, "{}");
    s = text::replace_all(s, "-", "");
    if (s.size() != 32) throw ValueError("badly formed hexadecimal UUID string");
    for (char& c : s) {
        // The cast is needed because isxdigit and tolower are undefined for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(c))) throw ValueError("badly formed hexadecimal UUID string");
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" + s.substr(20);
}

}  // namespace

std::string generate_token() { return "pldev_" + crypto::token_hex(32); }

// No salt goes in: the same token must give the same digest each time, or verify_record could not
// find it.
std::string _hash_token(const std::string& token) { return crypto::sha256_hex(token); }

std::string utcnow() {
    std::string t = clock_util::utc_iso_z_micro();
    // The suffix is 8 characters long, so a time ending in "10:00:00.000000Z" becomes "10:00:00Z".
    if (text::ends_with(t, ".000000Z")) t = t.substr(0, t.size() - 8) + "Z";
    return t;
}

std::string utcnow_sec() { return clock_util::utc_iso_z(); }

// Absent and falsy members both give "", so callers need one emptiness test. Other types are
// turned into text: 5 gives "5" and true gives "True".
std::string member_text(const Json& obj, const std::string& key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    if (it == obj.end() || !truthy(*it)) return "";
    if (it->is_string()) return text::strip(it->get<std::string>());
    if (it->is_boolean()) return "True";
    if (it->is_number_float()) return text::strip(json_text::float_repr(it->get<double>()));
    return text::strip(json_text::dumps_unicode(*it));
}

// --- DeviceTokenStore ---------------------------------------------------------------

DeviceTokenStore::DeviceTokenStore(const fs::path& data_dir) : path_(data_dir / "device_tokens.json") {
    fs::create_directories(data_dir);
    // Left by writers that were killed: the list's temporary and the master token's (each of
    // those holds a master token that is no longer in use).
    // A linked list has its temporary beside the link's target.
    fs_util::remove_stale_temp_siblings(path_, temp_sibling_name(path_));
    fs_util::remove_stale_temp_siblings(data_dir / "device_token");
}

// Only a missing file reads as an empty list. Other trouble throws StoreError, because a caller
// that went on with an empty list would overwrite the file and lose the issued tokens.
Json DeviceTokenStore::_read() {
    std::error_code ec;
    auto st = fs::status(path_, ec);
    if (!fs::exists(st)) return Json::array();
    if (!fs::is_regular_file(st)) throw StoreError("device token file is not a regular file");
    Json parsed;
    try {
        parsed = parse_json_file_text(fs_util::read_file(path_));
    } catch (const std::exception& e) {
        throw StoreError(std::string("device token file unreadable: ") + e.what());
    }
    if (!parsed.is_array()) throw StoreError("device token file does not hold a list");
    Json out = Json::array();
    // Elements that are not objects are dropped here, so the next write removes them from the file
    // as well.
    for (auto& e : parsed)
        if (e.is_object()) out.push_back(std::move(e));
    return out;
}

void DeviceTokenStore::_write(const Json& entries) { write_store_file(path_, entries, true); }

bool DeviceTokenStore::verify(const std::string& token) { return verify_record(token).has_value(); }

std::optional<Json> DeviceTokenStore::verify_record(const std::string& token) {
    if (token.empty()) return std::nullopt;
    const std::string digest = _hash_token(token);
    std::lock_guard<std::recursive_mutex> lk(_lock);
    Json entries = _read();
    const std::string now = utcnow_sec();
    for (auto& record : entries) {
        // A revoked token ends like an unknown one, with no value.
        if (counts_revoked(record)) continue;
        std::string stored = text_or_empty(record, "token_hash");
        if (stored.empty() || !crypto::constant_time_equal(digest, stored)) continue;
        // Rewrite only when the stamp changes: the bytes would be the same otherwise. The
        // stamp is not worth an fsync; issue and revoke are.
        auto last = record.find("last_used_at");
        // Stamps have whole seconds, so requests at 10:00:05.1 and 10:00:05.9 cause one write
        // between them.
        bool changed = last == record.end() || !last->is_string() || last->get<std::string>() != now;
        record["last_used_at"] = now;
        if (changed) stamp_last_use(entries);
        return record;
    }
    return std::nullopt;
}

// A stamp that cannot be written (a full disk, a read-only folder) does not refuse the
// request: it waits for the next write that works, with one warning per failing streak.
void DeviceTokenStore::stamp_last_use(const Json& entries) {
    // Runs under the lock verify_record holds, which also guards stamp_failing_. Only file errors
    // are absorbed; a successful write ends the streak, so the next failure warns again.
    try {
        write_store_file(path_, entries, false);
        stamp_failing_ = false;
    } catch (const fs_util::FileError& e) {
        if (!stamp_failing_)
            logging::get_logger("Zandrel.HomeAPI")
                .warning(std::string("Device token use not recorded (kept for a later request): ") + e.what());
        stamp_failing_ = true;
    }
}

// Marks the record and keeps it in the file. Revoking an already revoked id still returns true;
// false means that no record has this id.
bool DeviceTokenStore::revoke(const std::string& token_id) {
    std::lock_guard<std::recursive_mutex> lk(_lock);
    Json entries = _read();
    bool found = false;
    for (auto& record : entries) {
        auto id = record.find("id");
        if (id != record.end() && id->is_string() && id->get<std::string>() == token_id) {
            record["revoked"] = true;
            found = true;
        }
    }
    if (found) _write(entries);
    return found;
}

int DeviceTokenStore::revoke_by_external(const std::string& external_key) {
    // Devices issued without a key store "", so an empty key would otherwise revoke all of them.
    if (external_key.empty()) return 0;
    std::lock_guard<std::recursive_mutex> lk(_lock);
    Json entries = _read();
    int count = 0;
    for (auto& record : entries) {
        // Skipped so that the count covers only tokens revoked by this call; a repeated call
        // returns 0 and writes nothing.
        if (counts_revoked(record)) continue;
        auto key = record.find("external_key");
        if (key != record.end() && key->is_string() && key->get<std::string>() == external_key) {
            record["revoked"] = true;
            ++count;
        }
    }
    if (count > 0) _write(entries);
    return count;
}

Json DeviceTokenStore::issue(const std::string& device_name, const std::string& external_key) {
    const std::string name = text::head(text::strip(device_name), 80);
    const std::string key = text::head(text::strip(external_key), 128);
    const std::string token = generate_token();
    Json record = token_record(crypto::uuid4(), _hash_token(token), name, key, utcnow_sec());
    {
        std::lock_guard<std::recursive_mutex> lk(_lock);
        Json entries = _read();
        entries.push_back(record);
        _write(entries);
    }
    // Added only after the write, to the caller's copy: the file never receives the clear token,
    // and it cannot be read back later.
    record["token"] = token;
    return record;
}

// Copies chosen members into new rows, so token_hash and external_key stay out of the listing. The
// lock covers only the read, since the rows are built from a private copy.
Json DeviceTokenStore::list(bool include_revoked) {
    Json entries;
    {
        std::lock_guard<std::recursive_mutex> lk(_lock);
        entries = _read();
    }
    Json rows = Json::array();
    for (const auto& record : entries) {
        if (!include_revoked && counts_revoked(record)) continue;
        Json row = Json::object();
        row["id"] = record.contains("id") ? record["id"] : Json(nullptr);
        row["device_name"] = record.contains("device_name") ? record["device_name"] : Json("");
        row["created_at"] = record.contains("created_at") ? record["created_at"] : Json("");
        row["revoked"] = counts_revoked(record);
        row["last_used_at"] = record.contains("last_used_at") ? record["last_used_at"] : Json(nullptr);
        rows.push_back(std::move(row));
    }
    return rows;
}

// --- ConversationStore --------------------------------------------------------------

ConversationStore::ConversationStore(const fs::path& data_dir, int max_history_messages)
    : root_(data_dir / "conversations"), max_history_messages_(max_history_messages) {
    fs::create_directories(root_);
    // "<id>.json.tmp" of a write that was killed; any other name is not the store's own.
    fs_util::remove_leftover_files(root_, [](std::string_view name) {
        constexpr std::string_view kTemp = ".json.tmp";
        return name.ends_with(kTemp) && is_canonical_uuid(name.substr(0, name.size() - kTemp.size()));
    });
}

// Throws ValueError for a malformed id; get turns that into "no conversation", while
// append_message lets it through.
fs::path ConversationStore::_path(const std::string& conversation_id) const {
    return root_ / (canonical_uuid(conversation_id) + ".json");
}

// No value means there is no such file. A file that exists but cannot be parsed throws, so damage
// is not mistaken for absence.
std::optional<Json> ConversationStore::_read(const fs::path& path) const {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return parse_json_file_text(fs_util::read_file(path));
}

void ConversationStore::_write(const fs::path& path, const Json& data) const { write_store_file(path, data, true); }

std::optional<Json> ConversationStore::get(const std::string& conversation_id) {
    std::lock_guard<std::recursive_mutex> lk(_lock);
    fs::path p;
    try {
        p = _path(conversation_id);
    } catch (const ValueError&) {
        return std::nullopt;
    }
    return _read(p);
}

Json ConversationStore::ensure(const std::string& conversation_id, const std::string& title_hint,
                               const std::string& owner) {
    // title_hint and owner matter only on this path; an existing conversation is returned as
    // stored.
    if (conversation_id.empty()) return create(title_hint, owner);
    auto record = get(conversation_id);
    if (!record) throw NotFoundError(conversation_id);
    return *record;
}

Json ConversationStore::create(const std::string& title, const std::string& owner) {
    std::lock_guard<std::recursive_mutex> lk(_lock);
    const std::string id = crypto::uuid4();
    const std::string now = utcnow();
    Json record = Json::object();
    record["id"] = id;
    // The default title doubles as the mark by which append_message knows that the conversation is
    // still unnamed.
    record["title"] = text::head(title.empty() ? std::string("conversation") : title, 80);
    record["created_at"] = now;
    record["updated_at"] = now;
    record["messages"] = Json::array();
    // Without an owner the member is left out, and a listing filtered by owner then passes over
    // the record.
    if (!owner.empty()) record["owner"] = owner;
    _write(_path(id), record);
    return record;
}

Json ConversationStore::list(int limit, const std::optional<std::string>& owner) {
    std::lock_guard<std::recursive_mutex> lk(_lock);
    std::vector<std::pair<std::string, Json>> summaries;
    std::error_code ec;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        // extension() sees only the last suffix, so "<id>.json.tmp" counts as ".tmp" and is passed
        // over.
        if (p.extension() != ".json") continue;
        std::optional<Json> record;
        try {
            record = _read(p);
        } catch (const fs_util::FileError&) {
            continue;
        } catch (const TextDecodeError&) {
            throw;  // not skipped: the whole listing fails
        } catch (const ValueError&) {
            continue;
        }
        if (!record || !truthy(*record)) continue;
        if (!record->is_object()) continue;
        if (owner) {
            auto o = record->find("owner");
            if (o == record->end() || !o->is_string() || o->get<std::string>() != *owner) continue;
        }
        if (!record->contains("id")) throw NotFoundError("id");
        Json s = Json::object();
        s["id"] = (*record)["id"];
        s["title"] = record->contains("title") ? (*record)["title"] : Json("");
        s["updated_at"] = record->contains("updated_at") ? (*record)["updated_at"] : Json("");
        const Json& u = s["updated_at"];
        // The sort key is a finished string before emplace_back moves s, so u is still valid when
        // it is read. A non-string time gives "" and sorts last.
        summaries.emplace_back(u.is_string() ? u.get<std::string>() : std::string(), std::move(s));
    }
    // Newest first, comparing the times as text; equal times keep the order in which the directory
    // gave them.
    std::stable_sort(summaries.begin(), summaries.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    Json out = Json::array();
    // The limit is applied after sorting, so it keeps the newest rows; zero or less gives an empty
    // list.
    for (std::size_t i = 0; i < summaries.size() && static_cast<int>(i) < limit; ++i) out.push_back(summaries[i].second);
    return out;
}

Json ConversationStore::append_message(const std::string& conversation_id, const std::string& role,
                                       const std::string& content, const std::string& message_id) {
    // Held from read to write: two appends that both read the old file would otherwise leave only
    // the later message.
    std::lock_guard<std::recursive_mutex> lk(_lock);
    const fs::path p = _path(conversation_id);
    auto record = _read(p);
    if (!record) throw NotFoundError(conversation_id);
    if (!record->is_object()) throw ValueError("conversation record is not an object");
    Json message = Json::object();
    message["id"] = message_id.empty() ? crypto::uuid4() : message_id;
    message["role"] = role;
    message["content"] = content;
    message["created_at"] = utcnow();
    // operator[] adds a null member when "messages" is missing; the next line turns that, or any
    // other non-array, into an empty list.
    Json& messages = (*record)["messages"];
    if (!messages.is_array()) messages = Json::array();
    messages.push_back(message);
    (*record)["updated_at"] = message["created_at"];
    if (role == "user") {
        auto t = record->find("title");
        // The first user message with visible text names the conversation: "conversation" becomes
        // "Plan the trip" and later messages leave it alone. A message of blanks keeps the
        // placeholder for the next one.
        bool placeholder = t == record->end() || t->is_null() || (t->is_string() && (t->empty() || *t == "conversation"));
        std::string fresh = text::head(text::strip(content), 80);
        if (placeholder && !fresh.empty()) (*record)["title"] = fresh;
    }
    _write(p, *record);
    return message;
}

// Builds the list in three cuts: unusable messages go, then all but the newest
// max_history_messages_, then whatever exceeds max_context_chars counting back from the newest.
// The system prompt always comes first and is not charged to the budget.
Json ConversationStore::history_for_llm(const Json& conversation, const std::string& system_prompt,
                                        long long max_context_chars) const {
    Json out = Json::array();
    out.push_back(Json::object({{"role", "system"}, {"content", system_prompt}}));
    // Pointers into the caller's conversation avoid copying messages that may be cut; they stay
    // valid because it is not changed here.
    std::vector<const Json*> kept;
    if (conversation.is_object() && conversation.contains("messages") && conversation["messages"].is_array()) {
        for (const auto& m : conversation["messages"]) {
            if (!m.is_object()) continue;
            std::string role = text_or_empty(m, "role");
            if (role != "user" && role != "assistant" && role != "system") continue;
            auto c = m.find("content");
            if (c == m.end() || !truthy(*c)) continue;
            kept.push_back(&m);
        }
    }
    // With a maximum of 20 and 25 usable messages the oldest 5 go. A negative maximum counts as 0
    // and leaves only the system prompt.
    if (kept.size() > static_cast<std::size_t>(std::max(0, max_history_messages_)))
        kept.erase(kept.begin(), kept.end() - std::max(0, max_history_messages_));
    std::vector<Json> selected;
    long long budget = max_context_chars;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        const Json& c = (**it)["content"];
        std::string content = c.is_string() ? c.get<std::string>() : json_text::dumps_unicode(c);
        long long cost = static_cast<long long>(text::length(content));
        // The newest message is taken whatever its size, so the model always sees the latest turn.
        // With a budget of 100 and costs of 60, 30 and 20 from the newest back, 60 and 30 are
        // taken; 20 exceeds the remaining 10 and ends the walk. Stopping, not skipping, keeps the
        // history free of gaps.
        if (!selected.empty() && cost > budget) break;
        selected.push_back(Json::object({{"role", (**it)["role"]}, {"content", content}}));
        budget -= cost;
        if (budget <= 0) break;
    }
    // Collected newest first, so it is walked backwards to restore the order of the conversation.
    for (auto it = selected.rbegin(); it != selected.rend(); ++it) out.push_back(std::move(*it));
    return out;
}

}  // namespace zandrel_home_api
