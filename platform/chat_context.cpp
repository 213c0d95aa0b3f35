#include "platform/chat_context.h"

#include <algorithm>
#include <string>

namespace chat_context {

bool refused_for_size(int status, std::string_view body) {
    if (status != 400) return false;
    auto doc = json_text::try_parse(body);
    if (!doc || !doc->is_object()) return false;
    auto err = doc->find("error");
    if (err == doc->end() || !err->is_object()) return false;
    auto type = err->find("type");
    if (type != err->end() && type->is_string() && type->get<std::string>() == "exceed_context_size_error") return true;
    auto message = err->find("message");
    return message != err->end() && message->is_string() &&
           message->get<std::string>().find("exceeds the available context size") != std::string::npos;
}

bool drop_oldest_turn(Json& history, std::size_t keep_from) {
    if (!history.is_array()) return false;
    keep_from = std::min(keep_from, history.size());
    if (keep_from <= 1) return false;
    std::size_t end = 2;
    while (end < keep_from && !(history[end].is_object() && history[end].value("role", Json()) == "user")) ++end;
    history.erase(history.begin() + 1, history.begin() + static_cast<std::ptrdiff_t>(end));
    return true;
}

}  // namespace chat_context
