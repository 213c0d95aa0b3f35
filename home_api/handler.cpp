/*
 * Answers the one HTTP request of a parsed connection: the routing table picks a handler by method
 * and path, the handler checks a token where its route needs one, validates the input, calls the
 * services held in app() and sends JSON or an event stream. Failures travel as exceptions up to
 * the router, which turns them into a status and an error object unless an answer has already
 * begun. Chat is the longest path: the user message is stored first, the history is fitted to the
 * LLM server's context, and the reply is stored once it is complete. While a reply streams, a
 * second thread watches the peer and shares the connection under a write mutex.
 */
#include "home_api/handler.h"

#include "platform/chat_context.h"
#include "platform/crypto.h"
#include "platform/http_client.h"
#include "platform/logging.h"
#include "platform/text.h"

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <cmath>
#include <thread>

namespace zandrel_home_api {

namespace {

logging::Logger& home_logger() { return logging::get_logger("Zandrel.HomeAPI"); }

// A request body that is not valid JSON (the shopping routes answer it in their own words).
struct JsonBodyError : ValueError {
    using ValueError::ValueError;
};

std::string dumps_answer(const Json& payload) { return json_text::dumps_unicode(payload); }

// Canonical UUID text of either letter case, nothing before or after.
bool matches_uuid_text(const std::string& s) {
    // Numbers of hex digits between the dashes: 32 digits and 4 dashes, so a match is exactly 36
    // characters long.
    static const int groups[] = {8, 4, 4, 4, 12};
    std::size_t pos = 0;
    for (int g = 0; g < 5; ++g) {
        if (g > 0) {
            if (pos >= s.size() || s[pos] != '-') return false;
            ++pos;
        }
        // The length test stands before the character test, so a short text ends in false instead
        // of a read past its end. The cast keeps isxdigit defined for bytes above 127.
        for (int i = 0; i < groups[g]; ++i, ++pos)
            if (pos >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[pos]))) return false;
    }
    // Anything left after the last group, even a single blank, makes the text no match.
    return pos == s.size();
}

// The integer of a JSON value as the shopping routes convert ids.
long long json_to_int(const Json& v) {
    // A JSON true counts as 1 and false as 0, so a listId of true names list 1.
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
    if (v.is_number_float()) {
        // Fractions are cut toward zero: 3.9 gives 3 and -3.9 gives -3. The bound lies just under
        // 2^63 (about 9.223e18), because casting a double outside the range of long long is
        // undefined behaviour. Infinities and NaN fail the finite test.
        double d = std::trunc(v.get<double>());
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18) throw ValueError("number out of range");
        return static_cast<long long>(d);
    }
    if (v.is_string()) {
        long long out = 0;
        // Text is accepted when it reads as an integer, so "7" and 7 name the same list. Other
        // text ends as a ValueError, which _handle_exc answers with 400.
        if (!text::parse_int(v.get<std::string>(), out)) throw ValueError("invalid literal for int()");
        return out;
    }
    // A list or an object is the phone's mistake, not the node's.
    throw ValueError("int() argument must be a string or a number");
}

// Returns no value for unreadable text instead of throwing, so that each caller can answer with a
// message naming the id that was wrong.
std::optional<long long> path_int(const std::string& raw) {
    long long out = 0;
    if (!text::parse_int(raw, out)) return std::nullopt;
    return out;
}

// Failures of a pairing attempt that speak against the phone: a malformed request or a ticket
// the portal refused. The portal's own faults (all 502) and a node without pairing do not.
bool counts_against_ticket(const std::exception_ptr& exc) {
    // The exception is thrown again here just to sort it by type with the catch clauses; nothing
    // leaves this function.
    try {
        std::rethrow_exception(exc);
    } catch (const _HttpError& e) {
        // Of the handler's own errors only 400 counts, for example a ticket of 5 characters. A
        // body that came too late (408) or was too large (413) does not, nor does the 502 for a
        // portal answer without a phone identity.
        return e.status == 400;
    } catch (const PortalProxyError& e) {
        // The range 400 to 499 is the portal refusing the ticket. The 501 thrown when pairing is
        // not configured falls outside it.
        return e.status_code >= 400 && e.status_code < 500;
    } catch (const ValueError&) {
        // Covers a body that is not UTF-8, not JSON or not an object, and a bad Content-Length.
        return true;
    } catch (...) {
        return false;
    }
}

// Cancels the stream once the connection to the peer has failed; stops with the object. A
// peer that has stopped sending may only have half-closed (it still reads): it is sent
// `probe` once, which a peer that really left answers with a reset.
class PeerWatch {
public:
    // The thread starts inside the initializer and keeps references to the connection and the
    // cancel object, so both must outlive this object. The probe is moved into the thread's own
    // closure.
    PeerWatch(const Connection& conn, StreamCancel& cancel, std::function<void()> probe)
        : thread_([this, &conn, &cancel, probe = std::move(probe)] {
              bool probed = false;
              while (!done_.load()) {
                  // This wait of up to 100 ms also paces the loop and bounds how long stop() has
                  // to wait for an idle watch.
                  if (conn.peer_gone(std::chrono::milliseconds(100))) {
                      cancel.cancel();
                      // Once the peer is gone the poll returns at once each time; the pause keeps
                      // the loop from spinning until stop() is called.
                      std::this_thread::sleep_for(std::chrono::milliseconds(50));
                      continue;
                  }
                  // After the one probe the loop goes on watching: a reset sent in reply shows up
                  // in the peer_gone call of a later round.
                  if (probed || !conn.peer_stopped_sending()) continue;
                  probed = true;
                  // An exception leaving a thread function would end the whole process. A probe
                  // that cannot be written is taken as a peer that has left.
                  try {
                      probe();
                  } catch (const std::exception&) {
                      cancel.cancel();
                  }
              }
          }) {}
    ~PeerWatch() { stop(); }
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call does nothing more. The caller must not hold a lock that the probe needs,
    // or the join would wait for ever.
    void stop() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    // Declared before the thread because members are initialised in order of declaration: the
    // thread reads this flag as soon as it runs.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Builds the key that ties conversations to a caller. Records with the same external key share one
// owner, so "abc" gives "phone:abc" whichever token carries it; a record without one is bound to
// its own id as "token:" plus the id. The prefixes keep an external key and a token id of the same
// text apart.
std::string owner_of(const Json& record) {
    std::string key = record.contains("external_key") && record["external_key"].is_string()
                          ? record["external_key"].get<std::string>()
                          : std::string();
    if (!key.empty()) return "phone:" + key;
    return "token:" + (record.contains("id") && record["id"].is_string() ? record["id"].get<std::string>() : std::string());
}

}  // namespace

// --- frame --------------------------------------------------------------------------

void HomeAPIHandler::_send_json(int status, const Json& payload) {
    conn_.send_answer(status, {{"Content-Type", "application/json; charset=utf-8"}}, dumps_answer(payload));
}

void HomeAPIHandler::_send_error_json(int status, const std::string& detail) {
    _send_json(status, Json::object({{"error", detail}}));
}

Json HomeAPIHandler::_read_json_body() {
    // A missing or blank Content-Length leaves the length at 0, which reads nothing and yields an
    // empty object below.
    std::string raw = text::strip(conn_.header("Content-Length").value_or(""));
    long long length = 0;
    if (!raw.empty() && !text::parse_int(raw, length)) throw ValueError("invalid Content-Length");
    if (length < 0) throw ValueError("negative Content-Length");
    std::string body;
    // Transport failures become statuses the client can act on. The size limit is tested against
    // the declared length before any of the body is taken, so an oversized request fails early.
    try {
        if (length > 0) body = conn_.read_body(static_cast<std::size_t>(length));
    } catch (const BodyTooLarge&) {
        throw _HttpError(413, "request body too large");
    } catch (const ConnectionError&) {
        throw _HttpError(408, "request timed out");
    }
    // No body counts as {}, so a route reports the member it misses instead of a JSON error.
    if (body.empty()) return Json::object();
    if (!text::is_valid_utf8(body)) throw ValueError("body is not valid UTF-8");
    auto parsed = json_text::try_parse(body);
    if (!parsed) throw JsonBodyError("invalid JSON body");
    if (!parsed->is_object()) throw ValueError("JSON body is not an object");
    return *parsed;
}

// Returns the text after the scheme and throws 401 when there is none; whether the token is valid
// is for the gates to decide.
std::string HomeAPIHandler::_auth() {
    std::string value = text::lstrip(conn_.header("Authorization").value_or(""));
    // "bearer " is seven characters and is compared in lower case, so "BEARER x" passes too. A
    // shorter header gives a shorter piece and fails the comparison.
    if (value.empty() || !text::starts_with(text::lower(value.substr(0, 7)), "bearer ")) throw _HttpError(401, "missing bearer token");
    // The prefix matched, so the first blank is at index 6 and the token starts at 7. Further
    // blanks around it are stripped: "Bearer   abc " gives "abc".
    return text::strip(std::string_view(value).substr(value.find(' ') + 1));
}

bool HomeAPIHandler::_check_master(const std::string& token) const {
    // An unset master token matches nothing; without this test an empty bearer text would equal
    // it.
    if (app().device_token.empty()) return false;
    // The comparison takes the same time wherever the texts differ, so its duration does not tell
    // how much of a guess was right.
    return crypto::constant_time_equal(token, app().device_token);
}

// The gate for phones: it admits the master token first and then any token the store verifies, and
// throws otherwise. The Caller it returns decides which conversations the request may touch.
Caller HomeAPIHandler::_require_device_token() {
    // A configuration error is reported only when neither kind of token could be accepted; a token
    // store alone is enough to go on.
    if (app().device_token.empty() && !app().token_store) throw _HttpError(500, "server device token not configured");
    std::string token = _auth();
    if (_check_master(token)) return Caller{token, true, ""};
    if (app().token_store) {
        if (auto record = app().token_store->verify_record(token)) return Caller{token, false, owner_of(*record)};
    }
    throw _HttpError(401, "invalid device token");
}

// Stricter than the device gate: a token from the store does not pass, and without a master token
// the answer is 500 even if a store exists.
void HomeAPIHandler::_require_master_token() {
    if (app().device_token.empty()) throw _HttpError(500, "server device token not configured");
    if (!_check_master(_auth())) throw _HttpError(401, "invalid device token");
}

void HomeAPIHandler::_handle_exc(std::exception_ptr exc) {
    // These defaults stay for failures with no clause of their own: the client gets a general text
    // and the details go to the log, with control characters escaped.
    int status = 500;
    std::string detail = "internal error";
    try {
        // The first matching clause wins, so std::exception has to stay behind the specific types;
        // moved up, it would turn a JSON parse error into a 500.
        std::rethrow_exception(exc);
    } catch (const _HttpError& e) {
        status = e.status;
        detail = e.detail;
    } catch (const LLMError& e) {
        status = e.status_code;
        detail = e.what();
    } catch (const PortalProxyError& e) {
        status = e.status_code;
        detail = e.message;
    } catch (const ValueError&) {
        status = 400;
        detail = "bad request";
    } catch (const NotFoundError&) {
        status = 400;
        detail = "bad request";
    } catch (const nlohmann::json::parse_error&) {
        status = 400;
        detail = "bad request";
    } catch (const std::exception& e) {
        home_logger().log(logging::ERROR, "home-api unhandled error", text::escape_controls(e.what()));
    } catch (...) {
        home_logger().log(logging::ERROR, "home-api unhandled error", "unknown failure");
    }
    // An answer already (partly) written cannot be replaced: the connection is dropped.
    if (conn_.answered()) return;
    // The peer may have left by now. Nobody is there to tell, and the failure must not leave the
    // router.
    try {
        _send_error_json(status, detail);
    } catch (const std::exception&) {
    }
}

// --- routing ------------------------------------------------------------------------

void HomeAPIHandler::_route() {
    const std::string method = conn_.method();
    // Drops the query and trailing slashes, so "/v1/chat/?x=1" is routed as "/v1/chat". Without a
    // '?' find returns npos and substr keeps the whole target.
    std::string path = text::rstrip_chars(conn_.target().substr(0, conn_.target().find('?')), "/");
    // A target of "/" was stripped to nothing and is put back.
    if (path.empty()) path = "/";
    try {
        // The first match wins. A known path with a method not listed for it falls through to the
        // 404, for example POST on /v1/health; the shopping and token list branches take any
        // method and answer a wrong one themselves.
        if (method == "GET" && path == "/v1/health") {
            _health();
        } else if (method == "GET" && path == "/v1/whoami") {
            _whoami();
        } else if (method == "POST" && path == "/v1/pair") {
            _pair();
        } else if (method == "GET" && path == "/v1/conversations") {
            _list_conversations();
        } else if (method == "GET" && text::starts_with(path, "/v1/conversations/")) {
            // 18 is the length of "/v1/conversations/". The id cannot be empty, since a path
            // ending in that slash was already cut down to the list route.
            _get_conversation(path.substr(18));
        } else if (method == "POST" && path == "/v1/chat") {
            _chat();
        } else if (path == "/v1/shopping" || text::starts_with(path, "/v1/shopping/")) {
            _shopping_route(method, path);
        } else if (path == "/v1/admin/tokens") {
            _admin_tokens(method);
        } else if (method == "DELETE" && text::starts_with(path, "/v1/admin/tokens/")) {
            // 17 is the length of "/v1/admin/tokens/"; the rest is checked as a UUID by the
            // callee.
            _admin_tokens_revoke(path.substr(17));
        } else {
            throw _HttpError(404, "not found");
        }
    } catch (...) {
        _handle_exc(std::current_exception());
    }
}

// --- health, identity, pairing, token administration --------------------------------

bool HomeAPIHandler::_health_caller_known() {
    // A missing header settles it without the gate. A token that fails the gate also just yields
    // false, so a health request is not answered with 401.
    if (!conn_.header("Authorization")) return false;
    try {
        _require_device_token();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void HomeAPIHandler::_health() {
    Json llm = app().llm_health();
    // Readiness rests on the primary server alone, and anything but a JSON true there counts as
    // not ready. The answer is 200 either way; the difference shows in its status member.
    const bool ready = llm["primary"].is_boolean() && llm["primary"].get<bool>();
    // Server addresses and failure texts only for a caller with a token.
    if (!_health_caller_known()) llm = Json::object({{"primary", llm["primary"]}, {"secondary", llm["secondary"]}});
    Json answer = Json::object();
    answer["status"] = ready ? "ok" : "degraded";
    answer["api_version"] = API_VERSION;
    answer["role"] = "home";
    answer["llm_ready"] = ready;
    answer["llm"] = std::move(llm);
    answer["server_time"] = utcnow();
    _send_json(200, answer);
}

void HomeAPIHandler::_whoami() {
    _require_device_token();
    Json answer = Json::object();
    answer["node_name"] = app().node_name;
    answer["app"] = "kelva-ai-home-api";
    answer["app_version"] = APP_VERSION;
    answer["api_version"] = API_VERSION;
    answer["mesh_ips"] = mesh_looking_ips(std::nullopt, app().route_probe_target);
    _send_json(200, answer);
}

void HomeAPIHandler::_pair() {
    PairingBackoff& backoff = *app().pairing_backoff;
    // The wait is tested before the body is read and the portal is asked, so a blocked peer causes
    // no portal request.
    if (backoff.wait_for(conn_.peer()) > 0) throw _HttpError(429, "too many failed pairing attempts; try again later");
    try {
        _pair_checked();
        // Reached only after the answer has been written, because sending it is the last step of
        // _pair_checked.
        backoff.succeeded(conn_.peer());
    } catch (...) {
        // Failures are counted per peer address, and only those that speak against the ticket; the
        // exception then goes on to _route for its answer.
        if (counts_against_ticket(std::current_exception())) backoff.failed(conn_.peer());
        throw;
    }
}

// Trades a portal ticket for a device token. The old tokens of the phone are touched only after
// the portal has accepted the ticket and named the phone.
void HomeAPIHandler::_pair_checked() {
    Json body = _read_json_body();
    const std::string ticket = member_text(body, "ticket");
    const std::string device_name = member_text(body, "device_name");
    const std::size_t n = text::length(ticket);
    // Both bounds are included. This test stands before the pairing check, so a bad ticket gets
    // 400 even on a node without pairing.
    if (n < 8 || n > 128) throw _HttpError(400, "ticket must be 8-128 characters");
    if (!app().pairing) throw PortalProxyError(501, "Portal pairing is not configured on this home node.");
    Json result = app().pairing->verify(ticket);
    const std::string phone_guid = member_text(result, "phoneGUID");
    const std::string phone_name = member_text(result, "phoneName");
    // Must stay ahead of the revoke and the issue, which both use this identity as their key.
    if (phone_guid.empty()) throw _HttpError(502, "The pairing portal returned no phone identity.");
    // A phone paired again gives up its earlier tokens. The revoke has to come before the issue:
    // the new token has the same external key and would be revoked as well.
    app().token_store->revoke_by_external(phone_guid);
    // The label is the name the phone sent, else the portal's name for it, else a fixed text.
    std::string label = !device_name.empty() ? device_name
                        : !phone_name.empty() ? "phone: " + phone_name
                                              : std::string("paired phone");
    Json entry = app().token_store->issue(label, phone_guid);
    Json answer = Json::object();
    answer["id"] = entry["id"];
    answer["token"] = entry["token"];
    answer["device_name"] = entry["device_name"];
    answer["created_at"] = entry["created_at"];
    answer["phone"] = Json::object({{"phoneGUID", phone_guid}, {"phoneName", phone_name}});
    _send_json(200, answer);
}

void HomeAPIHandler::_admin_tokens(const std::string& method) {
    // The gate stands before the method test, so only the master learns that a method is not
    // allowed.
    _require_master_token();
    if (method == "GET") {
        _send_json(200, Json::object({{"tokens", app().token_store->list()}}));
    } else if (method == "POST") {
        Json body = _read_json_body();
        Json entry = app().token_store->issue(text::head(member_text(body, "device_name"), 80));
        Json answer = Json::object();
        // Copies just these four members, so whatever else the store's entry holds stays out of
        // the answer.
        for (const char* k : {"id", "token", "device_name", "created_at"}) answer[k] = entry[k];
        _send_json(200, answer);
    } else {
        throw _HttpError(405, "method not allowed");
    }
}

void HomeAPIHandler::_admin_tokens_revoke(const std::string& token_id) {
    _require_master_token();
    // The id is checked for its form before the store sees it; upper and lower case hex digits
    // both pass.
    if (!matches_uuid_text(token_id)) throw _HttpError(400, "invalid token id");
    if (!app().token_store->revoke(token_id)) throw _HttpError(404, "token not found");
    _send_json(200, Json::object({{"id", token_id}, {"revoked", true}}));
}

// --- conversations and chat ---------------------------------------------------------

std::optional<Json> HomeAPIHandler::_owned(const Caller& caller, std::optional<Json> record) const {
    // No record, a record that is not an object and an empty one all count as not found.
    if (!record || !record->is_object() || !truthy(*record)) return std::nullopt;
    if (caller.master) return record;
    auto owner = record->find("owner");
    // A record without an owner text matches no device token, so it is visible to the master
    // alone.
    if (owner == record->end() || !owner->is_string() || owner->get<std::string>() != caller.owner) return std::nullopt;
    return record;
}

void HomeAPIHandler::_list_conversations() {
    Caller caller = _require_device_token();
    int limit = 20;
    const std::string& target = conn_.target();
    // The default of 20 stays when the parameter is missing or no number. Otherwise it is held
    // between 1 and 100: limit=500 gives 100 and limit=0 gives 1.
    if (auto at = target.find("limit="); at != std::string::npos) {
        std::string raw = target.substr(at + 6);
        raw = raw.substr(0, raw.find('&'));
        long long n = 0;
        // The clamp works on the long long, so a huge number is brought into range before the cast
        // to int.
        if (text::parse_int(raw, n)) limit = static_cast<int>(std::clamp<long long>(n, 1, 100));
    }
    // The master has no owner key, so the store is given no owner at all instead of an empty one.
    auto owner = caller.master ? std::nullopt : std::optional<std::string>(caller.owner);
    _send_json(200, Json::object({{"conversations", app().store->list(limit, owner)}}));
}

void HomeAPIHandler::_get_conversation(const std::string& conversation_id) {
    Caller caller = _require_device_token();
    std::optional<Json> record;
    // An id the store rejects is treated like an unknown one. Together with _owned this gives the
    // same 404 for a malformed, a missing and another caller's conversation, so the answer does
    // not tell them apart.
    try {
        record = _owned(caller, app().store->get(conversation_id));
    } catch (const ValueError&) {
        record.reset();
    }
    if (!record) throw _HttpError(404, "conversation not found");
    Json messages = record->contains("messages") && truthy((*record)["messages"]) ? (*record)["messages"] : Json::array();
    _send_json(200, Json::object({{"id", record->value("id", Json(nullptr))}, {"messages", messages}}));
}

// Checks the request, finds the conversation, stores the user message and then asks the LLM. Input
// is refused before the store is touched, so a bad request leaves nothing behind.
void HomeAPIHandler::_chat() {
    Caller caller = _require_device_token();
    Json body = _read_json_body();
    const std::string message = member_text(body, "message");
    if (message.empty()) throw _HttpError(400, "message must not be empty");
    if (text::length(message) > 16000) throw _HttpError(400, "message too long");
    const std::string conversation_id = member_text(body, "conversation_id");
    const bool stream = body.contains("stream") && truthy(body["stream"]);

    std::optional<Json> conversation;
    // Both failures leave the conversation empty, and the check below turns that into the same 404
    // as a conversation of another owner.
    try {
        conversation = app().store->ensure(conversation_id, message, caller.owner);
    } catch (const NotFoundError&) {
    } catch (const ValueError&) {
    }
    // Applies when the client named a conversation. It has to come before the message is appended,
    // or a caller could write into a conversation it does not own.
    if (!conversation_id.empty()) conversation = _owned(caller, conversation);
    if (!conversation || !conversation->is_object()) throw _HttpError(404, "conversation not found");
    const std::string id = (*conversation)["id"].get<std::string>();

    // The message is stored before the LLM is asked, so it is kept even when the turn fails.
    // Reading the record again brings it into the history sent below.
    app().store->append_message(id, "user", message);
    if (auto again = app().store->get(id)) conversation = *again;
    // A turn that failed (a message too long for the context among them) left its message
    // without a reply: it is left out before the budget is spent, so the turns before it
    // are still sent.
    Json answered = *conversation;
    if (answered.contains("messages") && answered["messages"].is_array())
        answered["messages"] = chat_context::alternating(answered["messages"]);
    // Runs once more on the history cut to the character budget, because _fit_server_context
    // expects alternating turns.
    Json messages = chat_context::alternating(
        app().store->history_for_llm(answered, app().system_prompt, app().max_context_chars));
    if (stream) {
        _stream_chat(id, messages, message);
        return;
    }
    Json result;
    // This callback may run more than once, with a shorter history or another server, so each
    // success overwrites the result. If no attempt succeeds the call throws and nothing below
    // runs.
    _fit_server_context(messages, message, [&](const std::string& url, const Json& history) {
        chat_context::Sizes counted;
        result = app().llm->chat_at(url, history, &counted);
        return counted;
    });
    // The reply is stored before it is sent: a phone that loses the connection now can still find
    // it in the conversation.
    Json assistant = app().store->append_message(id, "assistant", result["content"].get<std::string>());
    Json answer = Json::object();
    answer["reply"] = result["content"];
    answer["conversation_id"] = id;
    answer["message_id"] = assistant["id"];
    answer["model"] = result["model"];
    _send_json(200, answer);
}

void HomeAPIHandler::_stream_chat(const std::string& conversation_id, const Json& messages, const std::string& user_text) {
    // Chosen up front, so the id in the store and the one in the closing event are the same.
    const std::string message_id = crypto::uuid4();
    // From here on the status 200 is out, so later failures can only be told as an event inside
    // the stream. There is no Content-Length; closing the connection ends the body.
    conn_.start_stream(200, {{"Content-Type", "text/event-stream; charset=utf-8"},
                             {"Cache-Control", "no-cache"},
                             {"Connection", "close"}});
    std::mutex write_mu;  // the pieces and the watch's probe
    auto _send_event = [&](const Json& payload) {
        // Held for the whole event, so the probe cannot land in the middle of one. Line breaks
        // inside a piece are escaped by JSON, so they cannot be taken for the blank line that ends
        // an event.
        std::lock_guard<std::mutex> lk(write_mu);
        conn_.write_piece("data: " + dumps_answer(payload) + "\n\n");
    };
    // A phone that hangs up while the LLM is still thinking ends the upstream request at
    // once instead of at the next piece. The probe is an event-stream comment, which
    // clients pass over.
    StreamCancel cancel;
    PeerWatch watch(conn_, cancel, [&] {
        std::lock_guard<std::mutex> lk(write_mu);
        conn_.write_piece(": keep-alive\n\n");
    });
    try {
        // Collects the pieces for the store. If the stream breaks off, what is collected here is
        // dropped and the conversation keeps the user message without a reply.
        std::string full;
        // A refusal for size comes before any piece, so the stream can be asked again.
        Json history = messages;
        _fit_server_context(history, user_text, [&](const std::string& url, const Json& fitted) {
            chat_context::Sizes counted;
            // The cancel object links the two threads: the watch sets it and the upstream request
            // ends with an exception or an early return.
            app().llm->chat_stream_at(url, fitted, [&](const std::string& piece) {
                full += piece;
                _send_event(Json::object({{"type", "delta"}, {"content", piece}}));
                return true;
            }, &cancel, &counted);
            return counted;
        });
        // The reply is complete, so a hang-up from here on no longer matters to the upstream
        // request. The message is stored before the done event, so a phone that sees the event can
        // already load it.
        watch.stop();
        app().store->append_message(conversation_id, "assistant", full, message_id);
        Json done = Json::object();
        done["type"] = "done";
        done["conversation_id"] = conversation_id;
        done["message_id"] = message_id;
        done["reply"] = full;
        _send_event(done);
    } catch (const std::exception& e) {
        // Stopped first, so the cancel flag no longer changes while it is tested and no probe
        // mixes with the error event.
        watch.stop();
        // A phone that hung up is no failure of the node, and nothing more can reach it.
        if (cancel.cancelled() || dynamic_cast<const ConnectionError*>(&e) || conn_.peer_gone(std::chrono::milliseconds(0))) {
            home_logger().debug(std::string("The phone hung up during a streamed reply: ") + text::escape_controls(e.what()));
            return;
        }
        Json error = Json::object({{"type", "error"}, {"error", "internal error"}});
        // The text of an LLM failure goes to the phone. Other failures are logged and the phone
        // sees only "internal error".
        if (const auto* llm_failure = dynamic_cast<const LLMError*>(&e)) {
            error["error"] = llm_failure->what();
        } else {
            home_logger().log(logging::ERROR, "home-api stream error", text::escape_controls(e.what()));
        }
        try {
            _send_event(error);
        } catch (const ConnectionError& gone) {
            // It may leave between the check above and this write.
            home_logger().debug(std::string("The phone hung up before the stream's error: ") +
                                text::escape_controls(gone.what()));
            return;
        }
    }
    try {
        // Sent after a done event and after an error event alike, so both kinds of stream close
        // with the same mark. A write that fails here has nothing left to report to.
        conn_.write_piece("data: [DONE]\n\n");
    } catch (const std::exception&) {
    }
}

void HomeAPIHandler::_fit_server_context(Json& messages, const std::string& user_text,
                                         const std::function<chat_context::Sizes(const std::string&, const Json&)>& ask) const {
    const LLMClient& llm = *app().llm;
    const long long max_tokens = llm.max_tokens;
    // Shortening changes the messages in place; this copy lets a second server start from the full
    // history again.
    const Json whole = messages;
    std::string url = llm.choose_completions_url(user_text);
    // The attempt below hands its outcome to the context book as values instead of exceptions. The
    // exception itself is kept here and thrown again once the book is done.
    std::exception_ptr failure;
    bool refused = false;
    const auto attempt = [&](const Json& history) {
        chat_context::Attempt a;
        try {
            a.sizes = ask(url, history);
            a.answered = true;
        } catch (const LLMContextExceeded& e) {
            a.refused_for_size = true;
            // Keeps the prompt size and context size the server reported; they are the numbers in
            // the final message if no shortening helps.
            a.sizes = {e.n_prompt_tokens, e.n_ctx};
            home_logger().debug("The LLM server refused the request for its size: " + std::to_string(history.size()) +
                                " messages");
        } catch (const LLMError& e) {
            failure = std::current_exception();
            // Recognised by the start of the text, so this line depends on the wording of the LLM
            // client's message.
            a.unreachable = text::starts_with(e.what(), "LLM unavailable: ");
            // Narrower than the flag above: only this type leads to the detour to another server.
            refused = dynamic_cast<const LLMUnreachable*>(&e) != nullptr;
        } catch (...) {
            // Also catches a failed write to the phone during a stream, so that it passes the book
            // and reaches the caller unchanged.
            failure = std::current_exception();
        }
        return a;
    };
    const auto fit_to = [&] {
        // Both are cleared for each server; otherwise the first server's failure would be thrown
        // again after the second had answered.
        failure = nullptr;
        refused = false;
        return app().context_book.ask(messages, url, max_tokens, attempt);
    };
    auto fitted = fit_to();
    if (refused) {
        if (auto other = llm.detour(url)) {
            // The other server may have a different context, so the fitting starts over from the
            // whole history. This happens at most once per request.
            url = *other;
            messages = whole;
            fitted = fit_to();
        }
    }
    // Thrown again with its original type, which _stream_chat needs to tell an LLM failure from a
    // phone that hung up.
    if (failure) std::rethrow_exception(failure);
    // Still refused after the fitting. The text tells two cases apart: the instructions alone
    // leave no room for a reply, or the new message is too long.
    if (fitted.refused_for_size) {
        home_logger().info(chat_context::too_long_text(fitted, "LLM server"));
        throw LLMContextExceeded(fitted.system_too_long
                                     ? text::format("The model's context is too small for the assistant's instructions "
                                                    "and a reply (it holds %lld tokens)", fitted.sizes.n_ctx)
                                     : text::format("The message is too long for the model's context (%lld tokens; it "
                                                    "holds %lld)", fitted.sizes.n_prompt_tokens, fitted.sizes.n_ctx),
                                 fitted.sizes.n_prompt_tokens, fitted.sizes.n_ctx);
    }
    if (fitted.first_short_room)
        home_logger().info(chat_context::short_room_text(*fitted.first_short_room, max_tokens, "LLM server"));
    if (fitted.first_shortened_answer)
        home_logger().info("A conversation outgrew the LLM server's context: its oldest turns are left out");
}

// --- shopping -----------------------------------------------------------------------

void HomeAPIHandler::_shopping_route(const std::string& method, const std::string& path) {
    _require_device_token();
    Json body = Json::object();
    // The body is read before the portal is known to exist, so a malformed one gets 400 even on a
    // node without it. PATCH has no route of its own: on /v1/shopping/5 it ends in 405, on
    // /v1/shopping in 404.
    if (method == "POST" || method == "PUT" || method == "PATCH") {
        try {
            body = _read_json_body();
        } catch (const JsonBodyError&) {
            throw _HttpError(400, "invalid JSON body");
        }
    }
    const std::string& target = conn_.target();
    const auto q = target.find('?');
    // Without the npos case the offset q + 1 would wrap to 0 and the whole path would be parsed as
    // a query.
    const auto params = http::parse_form_query(q == std::string::npos ? std::string_view{} : std::string_view(target).substr(q + 1));
    if (!app().shopping) throw PortalProxyError(501, "Portal service is not configured on this home node.");
    const ShoppingProxy& shopping = *app().shopping;

    // Exact paths stand before the prefixes, and items/ before the general one. Otherwise
    // "resolve" or "items/5" would reach _shopping_list and be taken for a list id.
    if (path == "/v1/shopping" && method == "GET") {
        _send_json(200, shopping.list_lists());
    } else if (path == "/v1/shopping" && method == "POST") {
        _send_json(200, shopping.create_list(body));
    } else if (path == "/v1/shopping/resolve" && method == "GET") {
        auto it = params.find("barcode");
        // A barcode of blanks counts as missing.
        std::string barcode = it == params.end() ? std::string() : text::strip(it->second);
        if (barcode.empty()) throw _HttpError(400, "barcode is required");
        _send_json(200, shopping.resolve(barcode));
    } else if (text::starts_with(path, "/v1/shopping/items/")) {
        _shopping_items(method, path, body, params);
    } else if (text::starts_with(path, "/v1/shopping/")) {
        _shopping_list(method, path, body);
    } else {
        throw _HttpError(404, "not found");
    }
}

void HomeAPIHandler::_shopping_items(const std::string& method, const std::string& path, const Json& body,
                                     const std::map<std::string, std::string>& params) {
    // 19 is the length of "/v1/shopping/items/". The id is checked before the method, so a bad id
    // gives 400 whatever the method is.
    auto item_id = path_int(path.substr(19));
    if (!item_id) throw _HttpError(400, "invalid item id");
    if (method == "PUT") {
        // A missing or empty listId becomes 0 and is refused below as required. A value of the
        // wrong kind, such as a filled array, makes json_to_int throw and gives the general 400.
        Json raw = body.contains("listId") ? body["listId"] : Json(0);
        long long list_id = json_to_int(truthy(raw) ? raw : Json(0));
        if (list_id < 1) throw _HttpError(400, "listId is required");
        _send_json(200, app().shopping->update_item(*item_id, list_id, body));
    } else if (method == "DELETE") {
        auto it = params.find("listId");
        // DELETE reads no body, so the list comes from the query; a missing and an unreadable
        // number both become 0 and are refused.
        long long list_id = it == params.end() ? 0 : path_int(it->second).value_or(0);
        if (list_id < 1) throw _HttpError(400, "listId is required");
        _send_json(200, app().shopping->delete_item(*item_id, list_id));
    } else {
        throw _HttpError(405, "method not allowed");
    }
}

void HomeAPIHandler::_shopping_list(const std::string& method, const std::string& path, const Json& body) {
    // 13 is the length of "/v1/shopping/". For "/v1/shopping/7/items" the rest is "7/items", the
    // slash is at 1 and the list id is 7.
    const std::string rest = path.substr(13);
    if (auto slash = rest.find('/'); slash != std::string::npos) {
        // All that follows the first slash must be "/items", so "7/items/3" ends in the 404.
        if (method == "POST" && rest.substr(slash) == "/items") {
            auto list_id = path_int(rest.substr(0, slash));
            if (!list_id) throw _HttpError(400, "invalid list id");
            _send_json(200, app().shopping->add_item(*list_id, body));
            return;
        }
        throw _HttpError(404, "not found");
    }
    auto list_id = path_int(rest);
    if (!list_id) throw _HttpError(400, "invalid list id");
    if (method == "GET") {
        _send_json(200, app().shopping->get_list(*list_id));
    } else if (method == "PUT") {
        _send_json(200, app().shopping->update_list(*list_id, body));
    } else if (method == "DELETE") {
        _send_json(200, app().shopping->archive_list(*list_id));
    } else if (method == "POST") {
        // A POST on the list itself gets a hint at the right path instead of a plain 405.
        throw _HttpError(400, "use /v1/shopping/{id}/items to add an item");
    } else {
        throw _HttpError(405, "method not allowed");
    }
}

}  // namespace zandrel_home_api
