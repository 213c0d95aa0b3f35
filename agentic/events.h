// A small in-process publish/subscribe bus with an append-only history.
//
// publish() stamps an event with a random id and the UTC time, records it in memory and,
// when the bus has a history file, appends one ASCII JSON line (sorted keys, ", " and ": ")
// to it; then it calls the handlers subscribed to that exact type, in subscription order,
// on the publishing thread and after releasing the bus's lock (so handlers may publish,
// subscribe or read the history). A failing handler's exception reaches the publisher and
// the remaining handlers are skipped.
//
// Thread safety: any thread may use a bus; one re-entrant lock guards subscribers, history
// and the history file. Errors: agentic::ValueError for a bad source; fs_util::FileError for
// the history file; agentic::TypeError for a payload that is not a map.
#pragma once

#include "platform/json_text.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace agentic {

namespace EventSource {
inline constexpr const char* WAKEWORD = "wakeword";
inline constexpr const char* CHAT = "chat";
inline constexpr const char* AUTOMATION = "automation";
inline constexpr const char* CALENDAR = "calendar";
inline constexpr const char* DEVICE = "device_event";
inline constexpr const char* EMAIL = "email";
inline constexpr const char* RECEIPT = "receipt";
inline constexpr const char* SYSTEM = "system";
inline constexpr const char* USER = "user";
}  // namespace EventSource

inline const std::set<std::string> VALID_EVENT_SOURCES = {
    EventSource::WAKEWORD, EventSource::CHAT,    EventSource::AUTOMATION, EventSource::CALENDAR, EventSource::DEVICE,
    EventSource::EMAIL,    EventSource::RECEIPT, EventSource::SYSTEM,     EventSource::USER,
};

struct Event {
    std::string id;
    std::string type;
    std::string source;
    Json payload = Json::object();
    std::string ts;

    // Empty ts: now; empty source: "system"; ValueError "invalid event source: '<source>'".
    Event(std::string id, std::string type, std::string source, Json payload = Json::object(), std::string ts = "");
};

class EventBus {
public:
    using Handler = std::function<void(const Event&)>;

    // No path (or an empty one): no history file. Creates the file's folder, not the file.
    explicit EventBus(std::optional<std::filesystem::path> history_path = std::nullopt);

    const std::optional<std::filesystem::path>& history_path() const { return history_path_; }

    void subscribe(const std::string& event_type, Handler handler);
    Event publish(const std::string& event_type, const std::string& source, const Json& payload = nullptr);
    // Oldest first; only the given type when one is given.
    std::vector<Event> history(std::optional<std::string_view> event_type = std::nullopt) const;

private:
    std::optional<std::filesystem::path> history_path_;
    std::map<std::string, std::vector<Handler>, std::less<>> _subscribers;
    std::vector<Event> _history;
    mutable std::recursive_mutex _lock;
};

// The history file's line for an event (without the line end).
std::string event_history_line(const Event& event);

}  // namespace agentic
