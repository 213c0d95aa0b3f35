/*
 * Completes and checks events, records them and delivers them to handlers. The Event constructor
 * does its checks before publish takes the lock, so a refused event reaches neither the history
 * nor a handler. Under the lock the event is stored, the handler list copied and the file line
 * written; delivery then works on that copy.
 */
#include "agentic/events.h"

#include "agentic/errors.h"
#include "agentic/timestamp.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"

namespace agentic {

namespace fs = std::filesystem;

Event::Event(std::string id_, std::string type_, std::string source_, Json payload_, std::string ts_)
    : id(std::move(id_)), type(std::move(type_)), source(std::move(source_)), payload(std::move(payload_)),
      ts(std::move(ts_)) {
    // Null becomes an empty map before the type check, which would otherwise refuse it.
    if (payload.is_null()) payload = Json::object();
    if (!payload.is_object()) throw TypeError("payload must be a map");
    if (ts.empty()) ts = utcnow_iso();
    // The default has to be set before the lookup, since an empty source is not in the valid set.
    if (source.empty()) source = EventSource::SYSTEM;
    if (!VALID_EVENT_SOURCES.count(source)) throw ValueError("invalid event source: '" + source + "'");
}

std::string event_history_line(const Event& event) {
    Json line = Json::object();
    line["id"] = event.id;
    line["payload"] = event.payload;
    line["source"] = event.source;
    line["ts"] = event.ts;
    line["type"] = event.type;
    json_text::DumpOptions o;
    o.sort_keys = true;  // ASCII escapes and ", " / ": " are the defaults
    return json_text::dumps(line, o);
}

EventBus::EventBus(std::optional<fs::path> history_path) {
    if (history_path && !history_path->empty()) {
        history_path_ = std::move(history_path);
        fs::path parent = history_path_->parent_path();
        // A bare file name has no parent part and needs no folder.
        if (!parent.empty()) {
            std::error_code ec;
            fs::create_directories(parent, ec);
            // An error is ignored when the folder exists after all, for instance because another
            // process created it at the same moment.
            if (ec && !fs::is_directory(parent))
                throw fs_util::FileError("cannot create folder " + parent.string() + ": " + ec.message());
        }
    }
}

void EventBus::subscribe(const std::string& event_type, Handler handler) {
    std::lock_guard<std::recursive_mutex> g(_lock);
    _subscribers[event_type].push_back(std::move(handler));
}

Event EventBus::publish(const std::string& event_type, const std::string& source, const Json& payload) {
    if (!payload.is_null() && !payload.is_object()) throw TypeError("payload must be a map");
    Json data = payload.is_null() ? Json::object() : payload;
    Event event(crypto::uuid4_hex(), event_type, source, std::move(data));
    std::vector<Handler> snapshot;
    {
        std::lock_guard<std::recursive_mutex> g(_lock);
        // Memory comes first: if the file append throws, the event stays in the history but no
        // handler is called. Writing under the same lock keeps the file's lines in the order of
        // the memory history.
        _history.push_back(event);
        auto it = _subscribers.find(event_type);
        if (it != _subscribers.end()) snapshot = it->second;
        if (history_path_) fs_util::append_file(*history_path_, event_history_line(event) + "\n");
    }
    // A handler subscribed during this loop is not in the copy and first sees the next event of
    // its type.
    for (const auto& handler : snapshot) handler(event);
    return event;
}

std::vector<Event> EventBus::history(std::optional<std::string_view> event_type) const {
    std::lock_guard<std::recursive_mutex> g(_lock);
    // Callers get copies, so they can walk the result without holding the lock.
    if (!event_type) return _history;
    std::vector<Event> out;
    for (const auto& e : _history)
        if (e.type == *event_type) out.push_back(e);
    return out;
}

}  // namespace agentic
