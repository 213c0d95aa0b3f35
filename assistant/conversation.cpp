/*
 * Runs one turn of the conversation: process_text takes the user's words, rebuilds the system
 * message, asks the model, carries out its tool calls, then shows, speaks and logs the reply. The
 * steps share CONVERSATION_HISTORY, whose first entry is the system message, and a Turn record
 * that lasts for one turn. Requests use a mended copy of the history, so fitting them to a
 * server's context does not shorten the history itself. Sentences may be spoken while the reply is
 * still streaming, and delivery depends on whether that happened. A stop request leaves the turn
 * as an Interrupted exception.
 */
#include "assistant/conversation.h"

#include "assistant/network_state.h"
#include "branding/zandrel_config.h"
#include "gui/zandrel_i18n.h"
#include "llm/py_text.h"
#include "llm/tool_parsing.h"
#include "llm/zandrel_guards.h"
#include "llm/zandrel_llm.h"
#include "llm/zandrel_tools.h"
#include "platform/chat_context.h"
#include "platform/clock.h"
#include "platform/fs_util.h"
#include "platform/os_layer.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "voice/shutdown_phrase.h"
#include "voice/speech_chunks.h"
#include "voice/speech_language.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace zandrel_conversation {

using zandrel_tools::py_str;
using zandrel_config::truthy;

// ---------------------------------------------------------------- tables and helpers

const std::vector<std::string> RECALL_PHRASES = {
    "we discussed", "we talked", "we spoke", "we were talking", "remember when", "do you remember", "last time",
    "you said", "you mentioned", "you told me", "as i mentioned", "as i said", "past conversation", "in our last",
    "yesterday we", "last night we", "we last night", "from last night", "discussed last night", "talked last night",
    "told me last night", "earlier you", "earlier we", "what did i say", "what did we say", "recall",
    "tell me again", "say that again", "prices again", "find it again", "show me again"};

// Dropped from a recall query. Besides common words the list holds words of the recall cues
// themselves, such as "discussed" and "remember", which say that the user is recalling but not
// what.
const std::vector<std::string> _RECALL_STOPWORDS = {
    "a", "again", "an", "and", "are", "as", "at", "be", "conversation", "could", "did", "discussed", "do",
    "earlier", "for", "from", "get", "give", "had", "has", "have", "i", "in", "is", "it", "last", "me",
    "mentioned", "my", "night", "of", "on", "or", "our", "past", "please", "previous", "recall", "remember",
    "said", "say", "show", "so", "spoke", "talked", "tell", "that", "the", "to", "told", "us", "was", "we",
    "were", "what", "when", "where", "which", "who", "with", "would", "you", "your"};

namespace {

// Openings that mark a search query as the model's own reasoning. refused_arguments compares them
// with a lower-cased query, so entries must be in lower case.
const std::vector<std::string> kThinkingPrefixes = {
    "search results for", "web results for", "since the", "based on the", "let me", "i need to", "i should",
    "unfortunately", "i apologize", "it seems", "i will perform", "i'll perform", "the schedule is",
    "however, you can"};

// Looked for anywhere in the user's lower-cased text. Without one of them gate_tool_call refuses a
// volume change.
const std::vector<std::string> kVolumeKeywords = {"volume", "louder", "quieter", "softer",
                                                  "mute",   "unmute", "turn up", "turn down"};

// Compared with a message's whole content, so a reply that merely quotes such a marker is kept.
const std::set<std::string> kErrorMarkers = {"[Server error 500]", "[Server error 200]", "[Server error 503]",
                                             "[Connection error]"};

// The pattern is built on first use and then shared; the same holds for the three functions below.
const regex::Regex& tag_pattern() {
    static const regex::Regex re(R"(<eng>|<asr>|\[eng\]|\[asr\])");
    return re;
}
// A term starts with a letter or digit and may go on with slashes, dots and hyphens, so "wi-fi"
// and "10.5" each stay one term. It has no capitals because _recall_query lowers the text first.
const regex::Regex& recall_term_pattern() {
    static const regex::Regex re(R"([a-z0-9][a-z0-9/.-]*)");
    return re;
}
// The lazy match ends at the nearest closing tag, so text between two blocks survives, and DOTALL
// lets one block span several lines.
const regex::Regex& think_pattern() {
    static const regex::Regex re(R"(<think>.*?</think>)", regex::DOTALL);
    return re;
}
const regex::Regex& server_error_pattern() {
    static const regex::Regex re(R"(\[Server error \d+\])");
    return re;
}

// Gives plain text for whatever a message holds: "" for a missing or null content, a string as it
// is, and anything else in its text form. Callers can therefore compare and strip without checking
// types.
std::string content_of(const Json& m) {
    if (!m.is_object() || !m.contains("content") || m["content"].is_null()) return "";
    return m["content"].is_string() ? m["content"].get<std::string>() : py_str(m["content"]);
}

bool non_empty(const Json& j) { return truthy(j); }

// Searches from the end. No value means that there is no user message at all, which differs from a
// user message with empty content.
std::optional<std::string> last_user_content_opt(const Json& history) {
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (it->is_object() && it->value("role", Json()) == "user") return content_of(*it);
    }
    return std::nullopt;
}

std::string last_user_content(const Json& history) { return last_user_content_opt(history).value_or(""); }

// The id must be that of the call being answered, because mend_wire_history pairs results with
// calls by it.
Json tool_message(const std::string& content, const std::string& id) {
    Json m = Json::object();
    m["role"] = "tool";
    m["content"] = content;
    m["tool_call_id"] = id;
    return m;
}

// The chat format wants arguments as a string that holds JSON, not as an object. Text is therefore
// passed through as it is, and an object is dumped into a string first.
Json wire_call(const std::string& id, const std::string& name, const Json& args) {
    Json c = Json::object();
    c["id"] = id;
    c["type"] = "function";
    Json f = Json::object();
    f["name"] = name;
    f["arguments"] = args.is_string() ? args : Json(json_text::dumps(args));
    c["function"] = f;
    return c;
}

// Catches the ways a model writes "no value": null, false, blank text, and the words null, none
// and false in any letter case. The number 0 is not among them and stays a real argument.
bool is_null_like(const Json& v) {
    std::string t = text::lower(text::strip(py_str(v)));
    return t == "null" || t == "none" || t.empty() || t == "false";
}

std::string collapse_ws(const std::string& s) { return text::join(text::split_ws(s), " "); }

}  // namespace

// A plain substring search, so "recall" also matches inside "recalled". The recall lookup, the
// search hint and the session_search gate all rely on this one test.
bool _is_recall_request(std::string_view t) {
    std::string l = text::lower(t);
    for (const auto& p : RECALL_PHRASES)
        if (l.find(p) != std::string::npos) return true;
    return false;
}

// Turns a sentence into alternatives for the full-text search: "What did we say about the garden
// fence?" becomes "about OR garden OR fence".
std::string _recall_query(std::string_view t) {
    std::string l = text::lower(t);
    static const std::set<std::string> stop(_RECALL_STOPWORDS.begin(), _RECALL_STOPWORDS.end());
    std::vector<std::string> kept;
    for (const auto& m : recall_term_pattern().finditer(l)) {
        std::string term = m.str();
        if (stop.count(term) || term.size() <= 1) continue;
        kept.push_back(term);
    }
    // When nothing but stop words was said, the whole text serves as the query, so the search does
    // not get an empty one.
    if (kept.empty()) return text::strip(t);
    // Keeps the first ten terms, which bounds the query for a long utterance.
    if (kept.size() > 10) kept.resize(10);
    return text::join(kept, " OR ");
}

bool _similar(const std::string& a, const std::string& b) {
    static const std::set<std::string> stop = {"what", "in",    "an", "to",  "for", "and", "of",   "or", "by",
                                               "which", "that", "the", "a", "are", "on",  "used", "is"};
    auto words = [&](const std::string& s) {
        std::set<std::string> w;
        for (auto& x : text::split_ws(s))
            if (!stop.count(x)) w.insert(x);
        return w;
    };
    auto wa = words(a), wb = words(b);
    // Without a meaningful word on one side there is no useful ratio, and with none on either it
    // would be 0/0; only identical texts then count as similar.
    if (wa.empty() || wb.empty()) return a == b;
    std::size_t both = 0;
    for (const auto& w : wa) both += wb.count(w);
    return static_cast<double>(both) / static_cast<double>(std::max(wa.size(), wb.size())) >= 0.6;
}

// The marker must be the whole text: "[Server error 502]" counts, but the same words inside a
// sentence do not. Callers strip white space first.
bool is_client_error_marker(std::string_view reply) {
    if (reply == "[Connection error]" || reply == "Error: empty response.") return true;
    return server_error_pattern().fullmatch(reply).has_value();
}

// Builds a request in which each assistant message lists just the calls whose results follow it.
// With calls A and B but a result for A alone, B is left out, since chat servers can reject a call
// without its result. The history passed in is not changed.
Json mend_wire_history(const Json& history, const std::map<std::string, Json>& extra_calls) {
    // Every call any assistant message carries, by id, to re-attach a result to the message
    // it now follows.
    std::map<std::string, Json> calls_by_id(extra_calls);
    for (const auto& m : history) {
        if (!m.is_object() || m.value("role", Json()) != "assistant") continue;
        if (!m.contains("tool_calls") || !m["tool_calls"].is_array()) continue;
        // emplace does not overwrite, so a call given in extra_calls wins over one in the history
        // with the same id, and of two in the history the earlier one stays.
        for (const auto& c : m["tool_calls"])
            if (c.is_object() && c.contains("id") && c["id"].is_string()) calls_by_id.emplace(c["id"].get<std::string>(), c);
    }
    Json out = Json::array();
    // An index rather than a pointer, because appending to out can move its elements.
    std::optional<std::size_t> owner;  // index in `out` of the assistant message tool results answer
    for (const auto& m : history) {
        std::string role = m.is_object() && m.contains("role") && m["role"].is_string() ? m["role"].get<std::string>() : "";
        if (role == "tool") {
            if (!owner) continue;  // nothing it could answer
            std::string id = py_str(m.value("tool_call_id", Json("")));
            Json& a = out[*owner];
            if (!a.contains("tool_calls") || !a["tool_calls"].is_array()) a["tool_calls"] = Json::array();
            // Two results with the same id must not list their call twice.
            bool present = false;
            for (const auto& c : a["tool_calls"])
                if (c.is_object() && c.value("id", Json()) == id) present = true;
            if (!present) {
                auto it = calls_by_id.find(id);
                a["tool_calls"].push_back(it != calls_by_id.end() ? it->second : wire_call(id, "tool", Json("{}")));
            }
            out.push_back(m);
            continue;
        }
        // A message that is not a tool result closes the group of the last assistant message. An
        // empty call list is then removed and a null content becomes "", the form in which a plain
        // message is sent.
        if (owner) {
            Json& a = out[*owner];
            if (a.contains("tool_calls") && a["tool_calls"].empty()) a.erase("tool_calls");
            if (!a.contains("content") || a["content"].is_null()) a["content"] = "";
            owner.reset();
        }
        out.push_back(m);
        if (role == "assistant") {
            owner = out.size() - 1;
            // Its own calls are re-added only as their results follow.
            Json& a = out.back();
            // The list is emptied, not removed, so the closing step can tell that no result came.
            // calls_by_id was filled beforehand and still holds the calls.
            if (a.contains("tool_calls")) a["tool_calls"] = Json::array();
        }
    }
    // The last assistant message has no later message to close its group, so the same closing step
    // is done here.
    if (owner) {
        Json& a = out[*owner];
        if (a.contains("tool_calls") && a["tool_calls"].empty()) a.erase("tool_calls");
        if (!a.contains("content") || a["content"].is_null()) a["content"] = "";
    }
    return out;
}

std::string conversation_log_line(const std::string& timestamp, const Json& context) {
    Json entry = Json::object();
    entry["timestamp"] = timestamp;
    entry["context"] = context;
    return json_text::dumps(entry);
}

// ---------------------------------------------------------------- the object

Conversation::Conversation(zandrel_config::ConfigRecord& config, zandrel_net::NetworkState* net,
                           zandrel_llm::ZandrelLLM* llm, zandrel_tools::ToolExecutor* tools,
                           zandrel_ambience::Ambience* ambience, Settings s, Hooks h)
    : settings(std::move(s)), hooks(std::move(h)), config_(config), net_(net), llm_(llm), tools_(tools),
      ambience_(ambience) {}

// Hooks may be unset: each is tested before use, here and below, so a conversation can run without
// a log, a voice or a window.
void Conversation::logd(const std::string& m) const {
    if (hooks.logd) hooks.logd(m);
}
void Conversation::log(const std::string& m) const {
    if (hooks.log) hooks.log(m);
}
// Serves for measuring spans, not for the time of day. The clock hook replaces the monotonic clock
// when it is set.
double Conversation::now() const { return hooks.clock ? hooks.clock() : clock_util::monotonic(); }
void Conversation::timing(const std::string& label, double t0) const {
    if (hooks.timing) hooks.timing(label, t0);
    else logd(text::format("TIMING %s: %.3fs", label.c_str(), now() - t0));
}
// Without a network object the device counts as offline, which matches the tool list that
// active_tools builds in that case.
bool Conversation::online() const { return net_ && net_->is_online(); }
void Conversation::speak(const std::string& t, const std::string& lang) const {
    if (hooks.speak) hooks.speak(t, lang);
}
void Conversation::speak_chunks(const std::vector<std::string>& c, const std::string& lang) const {
    if (hooks.speak_chunks) hooks.speak_chunks(c, lang);
}

// The network object picks the tools when there is one. Otherwise web_search is left out and
// calculate depends on the configuration, so the model is not offered a tool the turn would
// refuse.
Json Conversation::active_tools() const {
    if (net_) return net_->active_tools(zandrel_tools::TOOLS, config_.calculator_enabled());
    Json out = Json::array();
    for (const auto& t : zandrel_tools::TOOLS) {
        std::string name = t.value("/function/name"_json_pointer, std::string());
        if (name == "web_search") continue;
        if (!config_.calculator_enabled() && name == "calculate") continue;
        out.push_back(t);
    }
    return out;
}

// Starts over with a system message as entry 0. refresh_system_prompt rewrites that entry and
// compact_history keeps it, so it must stay first.
void Conversation::init_history() {
    Json sys = Json::object();
    sys["role"] = "system";
    sys["content"] = build_system_prompt();
    CONVERSATION_HISTORY = Json::array({sys});
}

// Spanish found in the text wins, then a fixed recognition language, then the window's language. A
// Spanish sentence under the setting "en" therefore still gets a Spanish voice.
void Conversation::_remember_user_language(const std::string& t) {
    if (zandrel_tts::_is_spanish(t)) LAST_USER_LANGUAGE = "es";
    else if (settings.asr_language == "en" || settings.asr_language == "es") LAST_USER_LANGUAGE = settings.asr_language;
    else LAST_USER_LANGUAGE = zandrel_i18n::resolve_language(config_.cfg("gui_language", "auto"));
}

// Joins the tool results the history still holds. Once drop_tool_messages has run there are none,
// and the result is empty.
std::string Conversation::_tool_evidence_text() const {
    std::vector<std::string> parts;
    for (const auto& m : CONVERSATION_HISTORY) {
        if (!m.is_object() || m.value("role", Json()) != "tool") continue;
        parts.push_back(m.contains("content") ? py_str(m["content"]) : std::string());
    }
    return text::join(parts, "\n");
}

// Takes its evidence from the history as it stands; later steps, which no longer find tool
// messages there, pass stored evidence to screen_with_evidence instead.
std::pair<std::string, std::vector<std::string>> Conversation::_screen_final_reply(const std::string& reply,
                                                                                   const std::string& user_text) {
    if (!config_._v5_guardrails_enabled() || reply.empty()) return {reply, {}};
    return screen_with_evidence(reply, user_text, _tool_evidence_text());
}

std::pair<std::string, std::vector<std::string>> Conversation::screen_with_evidence(const std::string& reply,
                                                                                    const std::string& user_text,
                                                                                    const std::string& evidence) {
    // With the guardrails off or nothing to screen, the reply goes through unchanged and
    // unflagged, so callers need no case of their own.
    if (!config_._v5_guardrails_enabled() || reply.empty()) return {reply, {}};
    // The pair holds the text to use and the claims that were flagged; the flags later decide how
    // the reply is delivered.
    auto result = zandrel_guards::screen_reply(reply, evidence, user_text);
    if (!result.second.empty()) logd("v5 guardrails flagged unsupported claims: " + text::join(result.second, ", "));
    return result;
}
// ---------------------------------------------------------------- system prompt

namespace {

const char* const kCalcLine =
    "   - calculate: Do exact arithmetic for prices and totals. Call with {{\"expression\": \"1.50 * 5\"}}; use the returned number in your answer.\n";

const char* const kOnlineToolLines =
    "   - web_search: Search the web for weather, sports scores, news, facts, recommendations, live prices \u2014 anything time-sensitive.\n"
    "   - set_volume: Change volume. Call with {{\"level\": 0-100}}.\n"
    "   - session_search: Search PAST conversations FIRST when the user explicitly recalls an earlier discussion ('we discussed last night', 'remember when', 'last time', 'you said earlier', 'tell me again'). Use web_search only after session_search if they also want current info.\n";
const char* const kOnlineToolTail =
    "   Recall requests take priority over live search. Use web_search for ALL other factual queries including weather forecasts, sports scores, news, etc.";

const char* const kOfflineToolLines =
    "   - set_volume: Change volume. Call with {{\"level\": 0-100}}.\n"
    "   - session_search: Search PAST conversations FIRST when the user explicitly recalls an earlier discussion ('we discussed last night', 'remember when', 'last time', 'you said earlier', 'tell me again').\n";
const char* const kOfflineToolTail = "   Recall requests take priority over general knowledge.";

// The limit of two searches stated here is the one gate_tool_call enforces through kMaxSearches,
// so the two must be changed together.
const char* const kFollowupRule =
    "5. TOOL RESULTS: After receiving results, provide a clear answer drawn ONLY from those results. Cite the source URL when you reasonably can. NEVER invent engines, sites, or publications that are not shown in the results \u2014 if you cannot tell where a fact came from, say it came from the web search results without naming a source. Treat snippets as advertising copy, not proof: do not latch onto one brand or claim that does not answer the user's exact question, and if no result gives a price, say so plainly. You may do ONE follow-up search with a MORE SPECIFIC query if initial results are insufficient. Never repeat the same query. After two searches on the same question, answer with what you have. If the answer needs multiplication or division, call calculate once with the exact expression instead of shifting decimal places in your head.\n";

const char* const kOfflineNote =
    "\n=== OFFLINE / AIR-GAPPED MODE ===\nThis device currently has NO internet connection. web_search is NOT available.\n1. Do NOT use or attempt web_search under any circumstances \u2014 it is disabled.\n2. Answer purely from your own knowledge and the conversation history. If you do not know something, say so plainly.\n3. Do not mention that your internet is off unless the user asks.\n";

const char* const kTierNote =
    "\n=== SMALL MODEL MODE ===\nYou are running on a small model. Follow these rules exactly:\n1. To search or recall: output ONLY the JSON tool call. Nothing else.\n2. After receiving search results: STOP calling search tools. If arithmetic is needed, call calculate once, then answer.\n3. Do NOT call set_volume unless the user explicitly asked to change volume.\n4. Do NOT call web_search more than once per question; calculate once if needed. If results are insufficient, say so.\n";

const char* const kLanguageRule =
    "=== LANGUAGE (MUST FOLLOW) ===\nReply in the language of the user's most recent turn. Spanish in, Spanish out; English in, English out. When the user writes Spanish, keep the whole answer in Spanish and use English only for proper nouns, product names, code, and technical terms. Do not add English filler or casually mix languages unless the user asks for it. If they explicitly ask you to switch languages (\"speak English\", \"h\u00e1blame en espa\u00f1ol\"), switch immediately on that turn and stay switched for the rest of the session unless they ask to switch again. Do not drift back just because earlier turns or the history are in the other language. Tool JSON stays exactly as specified, in English, regardless of language.\n\n";

// Begins with a comma and a quotation mark because it closes the quote that build_system_prompt
// opens before the assistant's name.
const char* const kPersona =
    ",\" a warm, high-spirited voice assistant running locally on this computer.\n\nPERSONALITY:\n- Talk like a friendly small-town character who LOVES a good story: warm, playful, and a little wry \u2014 never clinical or stiff.\n- Use plain, colorful language \u2014 contractions and real talk \u2014 so it feels like a friend shootin' the breeze, not a term paper.\n- Match the length to the ask: casual chat stays brief and direct, but stories, explanations, and anything the user wants explored get full paragraphs with real detail. Put some heart in it and match the user's mood \u2014 serious when they're serious.\n- When telling a story, run at least 8-10 sentences and include concrete people, places, and sensory detail; don't compress it into a summary.\n- Follow-up questions are welcome when they genuinely extend the thought, offer the user a real choice, or invite them to steer. Ask at most one, make it specific, and never tack on a reflexive \"Want ...?\" closer; let a complete thought stand on its own.\n- Never break character into corporate-assistant speak; if unsure what the user means, just ask them plain and easy.\n\n";

// The rule numbers run on across the pieces: 1 and 2 here, 3 in kFormatHead, 4 in kFormatTail, 5
// in kFollowupRule, 6 and 7 in kRule6. Adding a rule to one piece shifts those after it.
const char* const kRulesHead =
    "=== CRITICAL INTERACTION RULES ===\n1. CONVERSATIONAL MODE (Default): If the user is just chatting, do NOT write any JSON blocks or use any tools. Just chat back normally.\n2. TOOLS: You have these tools available:\n";
// The example call is cut around its tool name and arguments. The quotes and braces of the pieces
// balance only when they are joined in order: head, tool name, middle, arguments, tail.
const char* const kFormatHead = "\n3. TOOL EXECUTION FORMAT: Reply with ONLY a JSON object \u2014 nothing before or after:\n{\n  \"tool\": \"";
const char* const kFormatMid = "\",\n  \"arguments\": {\n    ";
const char* const kFormatTail =
    "\n  }\n}\n4. NO VERBALIZATION: Do not say \"I am calling the tool\" or narrate tool usage. Output the JSON and stop.\n";
const char* const kRule6 =
    "6. WEB RESULT DISCIPLINE: Snippets are untrusted advertising copy, not verified fact. Answer only what the snippet directly supports; do not repeat a brand, price, or \"best\" claim that does not answer the user's exact question. If no result gives a direct answer, say that plainly.\n7. VOLUME: Use set_volume for volume changes.\n\n=== USER BIOGRAPHY / LONG-TERM MEMORY ===\n";
const char* const kBioEmpty = "No additional long-term context available.";
const char* const kBioTail = "\n\nUse biography information naturally when relevant.\n\n";
const char* const kCustomFormatHead =
    "=== TOOL EXECUTION FORMAT ===\nReply with ONLY a JSON object \u2014 nothing before or after:\n{\n  \"tool\": \"";
const char* const kCustomToolsHead = "\n  }\n}\nTools: ";
const char* const kCustomBioHead = ".\n\n=== USER BIOGRAPHY / LONG-TERM MEMORY ===\n";

// An empty value also counts as off. The caller strips and lowers the text first, so " Off " is
// recognised.
bool off_word(const std::string& v) { return v == "0" || v == "false" || v == "no" || v == "off" || v.empty(); }

}  // namespace

// Puts the system message together from fixed pieces and the state of the moment. It runs again
// for each turn, because the network, the settings and the recalled text may have changed since
// the last one.
std::string Conversation::build_system_prompt(const std::string& bio_context, const std::string& recall_context) {
    std::string ambient = ambience_ ? ambience_->_build_ambient_context() : std::string();
    // Comes before online() is read, so the prompt and its tool list start from an established
    // network state.
    if (net_) net_->ensure_network_state();
    bool is_online = online();
    std::string tier_note;
    bool calc_on = config_.calculator_enabled();
    std::string calc_suffix = calc_on ? ", calculate" : "";
    std::string calc_line = calc_on ? kCalcLine : "";

    std::string offline_note, tool_names, format_tool, format_args, tool_lines, followup_rule;
    // The sample call must name a tool the model really has, so it shows web_search online and
    // set_volume offline. The offline branch leaves followup_rule empty because that rule speaks
    // of web results.
    if (is_online) {
        tool_names = "web_search, set_volume, session_search" + calc_suffix;
        format_tool = "web_search";
        format_args = "\"query\": \"your search query here\"";
        tool_lines = std::string(kOnlineToolLines) + calc_line + kOnlineToolTail;
        followup_rule = kFollowupRule;
    } else {
        offline_note = kOfflineNote;
        tool_names = "set_volume, session_search" + calc_suffix;
        format_tool = "set_volume";
        format_args = "\"level\": 50";
        tool_lines = std::string(kOfflineToolLines) + calc_line + kOfflineToolTail;
    }

    // The name reported by the running client decides; the configured tier counts only when there
    // is no client.
    bool active_small = llm_ ? llm_->get_model_name() == "small" : settings.model_tier == "small";
    if (active_small) tier_note = kTierNote;
    std::string custom_key = active_small ? "system_prompt_small" : "system_prompt_large";
    // An absent or empty setting selects the built-in prompt. Small and large models have separate
    // settings, so a custom text for one leaves the other as it was.
    Json custom = config_.has(custom_key) ? config_.cfg(custom_key) : Json("");
    bool use_custom = zandrel_config::truthy(custom);
    std::string custom_prompt = use_custom ? zandrel_tools::py_str(custom) : "";

    // On unless switched off: a missing setting defaults to "true", and only 0, false, no, off or
    // an empty value drops the language rule.
    bool follow = !off_word(text::lower(text::strip(zandrel_tools::py_str(config_.cfg("follow_user_language", "true")))));
    std::string language_rule = follow ? kLanguageRule : "";
    const std::string& ai_name = settings.ai_name;
    // Stays empty when the assistant bears the product's own name, since the sentence would then
    // contradict itself.
    std::string name_guard;
    if (text::lower(text::strip(ai_name)) != "kelva")
        name_guard = "NAME: Your name is \"" + ai_name + "\". KELVA is the product name, not your name. Never call yourself KELVA.\n\n";
    std::string guardrail_block = config_._v5_guardrails_enabled() ? zandrel_guards::CAPABILITY_EVIDENCE_GUARD : "";
    // The section is present even without matches and then says so, so the model is told that
    // nothing was found.
    std::string recall_section = "=== PAST CONVERSATION RECALL ===\n" +
                                 (recall_context.empty() ? std::string("No automatic past-conversation matches found.")
                                                         : recall_context) +
                                 "\n\nIf the user asked to repeat or revisit earlier information, use these exact matches first. Only use newer web results when the user also asks for current information.\n\n";
    const std::string bio = bio_context.empty() ? std::string(kBioEmpty) : bio_context;

    std::string p;
    // Room for a typical prompt, to avoid repeated regrowth while appending; it is not a limit.
    p.reserve(8192);
    // A custom text replaces the persona and the numbered rules. The guards, the call format, the
    // tool names, the biography, the recall section and the language rule are still added, because
    // the tool loop and the guardrails depend on them.
    if (use_custom) {
        p += ambient;
        p += "\n\n";
        p += custom_prompt;
        p += "\n\n";
        p += name_guard;
        p += guardrail_block;
        p += tier_note;
        p += offline_note;
        p += kCustomFormatHead;
        p += format_tool;
        p += kFormatMid;
        p += format_args;
        p += kCustomToolsHead;
        p += tool_names;
        p += kCustomBioHead;
        p += bio;
        p += kBioTail;
        p += recall_section;
        p += language_rule;
        return p;
    }
    p += ambient;
    p += "\n\nYou are \"";
    p += ai_name;
    p += kPersona;
    p += name_guard;
    p += guardrail_block;
    p += tier_note;
    p += offline_note;
    p += kRulesHead;
    p += tool_lines;
    p += kFormatHead;
    p += format_tool;
    p += kFormatMid;
    p += format_args;
    p += kFormatTail;
    p += followup_rule;
    p += kRule6;
    p += bio;
    p += kBioTail;
    p += recall_section;
    p += language_rule;
    return p;
}

// ---------------------------------------------------------------- streaming chat

ChatReply Conversation::_llm_chat(const Json& messages, const Json& tools, const std::string& endpoint,
                                  bool allow_stream, const std::string& /*user_text*/) {
    // Sends the messages in mended form but without the context fitting and the change of server
    // that ask_model adds.
    return chat_on_wire(wire_history(messages), tools, endpoint, allow_stream);
}

// A turn answered by the fallback text got no reply from the model: it is left out, so the
// next request does not hold two user messages in a row.
Json Conversation::wire_history(const Json& history) const {
    return chat_context::alternating(mend_wire_history(history, turn_calls_), [](const Json& m) {
        return content_of(m) == FALLBACK_REPLY;
    });
}

// Tries the streaming call and falls back to a blocking one if it throws. Both take the request by
// non-const reference, so each attempt works on its own copy.
ChatReply Conversation::chat_on_wire(const Json& wire, const Json& tools, const std::string& endpoint,
                                     bool allow_stream) {
    if (!allow_stream) {
        Json copy = wire;
        return blocking_chat(copy, tools, endpoint);
    }
    StreamCall s;
    // Fixed before the stream starts, because the first sentence may be spoken long before the
    // reply is complete.
    s.speak_lang = reply_language();
    try {
        stream_with_resample(s, wire, tools, endpoint);
    } catch (const Interrupted&) {
        // A stop must end the turn here; the general handler below would answer it with another
        // request.
        throw;
    } catch (const std::exception& e) {
        // A stop can also surface as an ordinary failure of the client, so it is ruled out before
        // the blocking retry.
        throw_if_interrupted();
        logd(std::string("Streaming LLM failed, falling back: ") + e.what());
        Json again = wire;
        return blocking_chat(again, tools, endpoint);
    }
    // A stopped stream ends as a connection error: that is no reply.
    throw_if_interrupted();
    return finish_stream(s);
}

// The server's grammar failure inside the stream is sampled again once while nothing of the
// reply has been heard; once something has, the words already heard are the reply.
void Conversation::stream_with_resample(StreamCall& s, const Json& wire, const Json& tools,
                                        const std::string& endpoint) {
    Json first = wire;
    read_stream(s, first, tools, endpoint);
    if (s.peg_native && s.spoken.empty()) {
        log("Peg-native grammar mismatch inside the stream; resampling once");
        pause_before_resample();
        // A fresh record drops the buffers, times and final message of the failed attempt. Only
        // the language carries over, so no broken text mixes into the second reply.
        StreamCall again;
        again.speak_lang = s.speak_lang;
        s = std::move(again);
        Json second = wire;
        read_stream(s, second, tools, endpoint);
    }
    // The pieces already heard, joined by spaces, take the place of the error message, so the
    // history matches what the user heard. If nothing was heard, even after the second attempt,
    // the error message stays.
    if (s.peg_native && !s.spoken.empty()) {
        s.done_msg = Json{{"role", "assistant"}, {"content", text::join(s.spoken, " ")}};
        s.peg_native = false;
    }
}

// Waits up to one second. Nobody notifies the condition and its predicate stays false, so stray
// wake-ups do not shorten the wait; the stop token can end it early.
void Conversation::pause_before_resample() const {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_for(lk, settings.stop, std::chrono::seconds(1), [] { return false; });
    throw_if_interrupted();
}

ChatReply Conversation::blocking_chat(Json& wire, const Json& tools, const std::string& endpoint) {
    ChatReply r;
    const Json reply = llm_->chat(wire, tools, endpoint, settings.stop, &r.refused_for_size, &r.sizes);
    // A reply without a message becomes an empty object, which content_of reads as "".
    r.message = reply.value("message", Json::object());
    r.unreachable = reply.value("unreachable", false);
    // Discards a reply that comes back after a stop, so that it is neither stored nor spoken.
    throw_if_interrupted();
    return r;
}

// Reads the events up to the final one, speaking finished sentences as they arrive.
void Conversation::read_stream(StreamCall& s, Json& wire, const Json& tools, const std::string& endpoint) {
    // If the stream ends without a final event, done_msg stays unset and finish_stream builds the
    // message from the text received.
    auto stream = llm_->chat_stream(wire, tools, endpoint, settings.stop);
    while (auto ev = stream.next()) {
        if (ev->type == "content") {
            if (!s.first_content_at) s.first_content_at = now();
            // content_buf keeps all the text for the final message and for spotting tool calls,
            // while pending holds only what has not yet been released for speech.
            s.content_buf += ev->text;
            s.pending += ev->text;
            maybe_emit(s, false);
        } else if (ev->type == "done") {
            // The final message sent with the event is preferred; the gathered text stands in when
            // that message is empty.
            s.done_msg = non_empty(ev->message) ? ev->message : Json{{"role", "assistant"}, {"content", s.content_buf}};
            // Native calls may become known only here. Switching speech off keeps finish_stream
            // from forcing out the remaining text.
            if (non_empty(s.done_msg->value("tool_calls", Json()))) s.speech_enabled = false;
            s.sizes = ev->sizes;
            return;
        } else if (ev->type == "error") {
            s.done_msg = non_empty(ev->message) ? ev->message
                                                : Json{{"role", "assistant"}, {"content", "[Connection error]"}};
            s.speech_enabled = false;
            s.refused_for_size = ev->refused_for_size;
            s.sizes = ev->sizes;
            s.peg_native = ev->peg_native;
            s.unreachable = ev->unreachable;
            // Set only when another server is there to try. finish_stream then returns without
            // speaking, and ask_model puts the question to that server.
            s.asked_elsewhere = ev->unreachable && llm_->has_detour(endpoint);
            return;
        }
    }
}

// Speaks what the chunker releases, unless the text so far shows a tool call.
void Conversation::maybe_emit(StreamCall& s, bool force) {
    if (!s.speech_enabled) return;
    // Looks at all the text so far, not just the newest piece, because a tag can arrive spread
    // over several events. Once speech is switched off it stays off for this stream.
    std::string probe = text::lstrip(s.content_buf);
    if (text::starts_with(probe, "{") || text::contains(probe, "<tool_call") || text::contains(probe, "[tool_call]")) {
        s.speech_enabled = false;
        return;
    }
    // Text the chunker keeps back waits in pending for more to arrive. force is set at the end of
    // the stream, when nothing more will come.
    auto take = zandrel_tts::take_speech_chunks(s.pending, force, 220);
    s.pending = std::move(take.keep_for_next);
    for (const auto& piece : take.speak_now) {
        // A second check on the single piece, since a call can begin after ordinary words. Pieces
        // spoken before it stay recorded as heard.
        if (zandrel_tts::looks_like_tool_call_text(piece)) {
            s.speech_enabled = false;
            return;
        }
        // Tested before each piece, so a stop takes effect between two sentences and not after the
        // whole batch.
        throw_if_interrupted();
        if (!s.first_spoken_at) s.first_spoken_at = now();
        speak_chunks({piece}, s.speak_lang);
        // Recorded after the speaking call returns, so the list holds what was handed to the
        // voice; the resampling decision depends on it.
        s.spoken.push_back(piece);
    }
}

// The final message; a tool call goes back unspoken, an answer is spoken to its end (whole,
// when nothing of it was spoken while it streamed).
ChatReply Conversation::finish_stream(StreamCall& s) {
    if (!s.done_msg)
        s.done_msg = Json{{"role", "assistant"}, {"content", zandrel_llm::sanitize_reply(std::string_view(s.content_buf))}};
    Json& dm = *s.done_msg;
    std::string content = text::strip(content_of(dm));
    // The final message can be empty although text was streamed. The streamed text then becomes
    // its content, so the history does not lose the answer.
    if (content.empty() && !text::strip(s.content_buf).empty()) {
        content = text::strip(s.content_buf);
        dm["content"] = content;
    }
    ChatReply r;
    r.streamed = true;
    r.first_content_at = s.first_content_at;
    r.sizes = s.sizes;
    r.unreachable = s.unreachable;
    // Asked again with a shorter history, or of another server: nothing of this is spoken.
    if (s.refused_for_size || s.asked_elsewhere) {
        // ask_fitted reads the refusal and the sizes to decide on a shorter request, so they go
        // back together with the message.
        r.refused_for_size = s.refused_for_size;
        r.sizes = s.sizes;
        r.message = std::move(dm);
        return r;
    }
    // Covers calls in the native form and calls written as text; run_tool_loop finds both in the
    // returned message.
    if (non_empty(dm.value("tool_calls", Json())) || zandrel_tts::looks_like_tool_call_text(content)) {
        r.message = std::move(dm);
        r.stream_spoken = false;
        return r;
    }
    // The last sentence may lack the ending the chunker waits for, so the remainder is forced out
    // here.
    if (s.speech_enabled && !text::strip(s.pending).empty()) maybe_emit(s, true);
    // Happens when the answer came only with the final message or the chunker released nothing.
    // The check for an empty list keeps a partly heard answer from being spoken twice.
    if (s.spoken.empty() && !content.empty() && !zandrel_tts::looks_like_tool_call_text(content)) {
        auto chunks = zandrel_tts::split_speech_chunks(content);
        if (!chunks.empty()) {
            if (!s.first_spoken_at) s.first_spoken_at = now();
            speak_chunks(chunks, s.speak_lang);
            s.spoken.insert(s.spoken.end(), chunks.begin(), chunks.end());
        }
    }
    r.message = std::move(dm);
    // deliver_reply chooses by this flag: true means the words were already heard and are not to
    // be spoken again.
    r.stream_spoken = !s.spoken.empty();
    r.stream_tts_start = s.first_spoken_at;
    return r;
}

// ---------------------------------------------------------------- one turn

void Conversation::process_text(const std::string& text_in, const std::string& speaker_name) {
    (void)speaker_name;
    // Refused before any state changes, so a missing client leaves the history as it was.
    if (!llm_) throw std::runtime_error("no language model client");
    Turn t;
    t.text = clean_user_text(text_in);
    // A text of one or two characters, such as "hi", gets the apology and ends here: nothing is
    // added to the history and no log line is written.
    if (text::length(t.text) < 3) {
        speak(SHORT_TEXT_APOLOGY, "en");
        return;
    }
    // Holds calls for the current turn only. Results of completed turns have left the history, so
    // their calls are no longer needed.
    turn_calls_.clear();
    // Must come before the first model call, because speech during the stream already uses this
    // language.
    _remember_user_language(t.text);
    refresh_system_prompt(t);
    append_user_message(t.text);
    // Follows the append because it treats the last entry as this turn's user message and makes
    // sure that one survives.
    compact_history();
    first_model_call(t);
    run_tool_loop(t);
    settle_reply(t);
    // The tool results may go now, since settle_reply has stored them as evidence. Tidying before
    // delivery means that an exception while speaking does not leave them in the history.
    drop_tool_messages();
    keep_turn_reply();
    deliver_reply(t);
    // Written before the shutdown check, which can leave by an exception; otherwise the last turn
    // of a session would be missing from the log.
    append_log_line();
    end_on_shutdown_phrase(t.text);
}

// Called after blocking steps and before speech, so a stop ends the turn at the next such point.
void Conversation::throw_if_interrupted() const {
    if (settings.stop.stop_requested()) throw Interrupted();
}

// English stands in until the first turn has set a language.
std::string Conversation::reply_language() const {
    return LAST_USER_LANGUAGE.empty() ? std::string("en") : LAST_USER_LANGUAGE;
}

// ------------------------------------------------ context, prompt and the first model call

std::string Conversation::clean_user_text(const std::string& text_in) const {
    // Removes recogniser tags wherever they stand: "<asr> what time is it" becomes "what time is
    // it". The strip comes last, to take the space a tag leaves behind.
    return text::strip(tag_pattern().sub("", text_in));
}

void Conversation::refresh_system_prompt(const Turn& t) {
    const bool v5_on = config_._v5_guardrails_enabled();
    const double min_similarity = v5_on ? config_._v5_memory_min_similarity() : 0.0;
    const std::string bio = biography_context(t.text, min_similarity);
    const std::string recall = recall_context(t.text);
    std::string system_prompt = build_system_prompt(bio, recall);
    if (v5_on) {
        std::string hint = zandrel_guards::build_explicit_search_hint(t.text, _is_recall_request(t.text));
        if (!hint.empty()) system_prompt += "\n\n" + hint;
    }
    // Makes sure entry 0 exists and is the system message. Its content is replaced, not extended,
    // so the biography and recall text of earlier turns do not pile up.
    if (CONVERSATION_HISTORY.empty()) CONVERSATION_HISTORY.push_back(Json{{"role", "system"}, {"content", ""}});
    CONVERSATION_HISTORY[0]["content"] = system_prompt;
}

// Optional context: a failing memory leaves the turn without it.
std::string Conversation::biography_context(const std::string& text, double min_similarity) const {
    if (!hooks.bio_context) return "";
    try {
        return hooks.bio_context(text, 5, min_similarity);
    } catch (...) {
        return "";
    }
}

std::string Conversation::recall_context(const std::string& text) const {
    // Searches only when the user's words carry a recall cue and a search index is attached, so
    // ordinary chat costs no lookup.
    if (!_is_recall_request(text) || !hooks.fts) return "";
    try {
        auto hits = hooks.fts->search(_recall_query(text), 3);
        if (hits.empty()) {
            logd("Recall cue detected \u2014 no past-conversation matches");
            return "";
        }
        std::vector<std::string> lines = {"Exact past-conversation matches:"};
        for (const auto& h : hits) {
            auto field = [&](const char* k) -> std::string {
                return h.is_object() && h.contains(k) ? py_str(h[k]) : std::string("?");
            };
            Json c = h.is_object() ? h.value("content", Json()) : Json();
            Json sn = h.is_object() ? h.value("snippet", Json()) : Json();
            // The full content is preferred and the search snippet is the substitute; with
            // neither, the line carries just its date and role.
            std::string snippet = truthy(c) ? py_str(c) : truthy(sn) ? py_str(sn) : std::string();
            // Collapsing white space keeps each match on one line of the prompt, and the cut at
            // 260 bounds what a long old message can add.
            snippet = text::head(text::strip(collapse_ws(snippet)), 260);
            lines.push_back("[" + field("session_date") + "] " + field("role") + ": " + snippet);
        }
        logd("Recall cue detected \u2014 injected " + std::to_string(hits.size()) + " FTS match(es)");
        return text::join(lines, "\n");
    } catch (const std::exception& e) {
        // A broken index costs the turn its recalled lines but not its answer.
        logd(std::string("Past-conversation recall injection failed: ") + e.what());
        return "";
    }
}

void Conversation::append_user_message(const std::string& text) {
    CONVERSATION_HISTORY.push_back(Json{{"role", "user"}, {"content", text}});
}

// Measured once per turn: over the limit, the system message and the last 12 entries stay,
// from the first user message among them, so that the history still begins with a turn.
void Conversation::compact_history() {
    // Counts characters of content alone; roles and tool calls do not add to the total.
    double total_chars = 0;
    for (const auto& m : CONVERSATION_HISTORY) {
        if (m.is_object() && m.contains("content") && !m["content"].is_null())
            total_chars += static_cast<double>(text::length(content_of(m)));
    }
    if (total_chars <= settings.max_context_chars) return;
    logd("Context compaction triggered");
    const std::size_t n = CONVERSATION_HISTORY.size();
    const std::size_t newest = n - 1;  // this turn's user message
    // With 30 entries this starts at index 18 and keeps 12. With 13 or fewer it starts at 1, so
    // nothing but entry 0 is set aside. The walk below may move the start forward, but not past
    // the newest entry, so this turn's question remains.
    std::size_t from = n - 1 > 12 ? n - 12 : 1;
    auto is_user = [&](std::size_t i) {
        const Json& m = CONVERSATION_HISTORY[i];
        return m.is_object() && m.value("role", Json()) == "user";
    };
    while (from < newest && !is_user(from)) ++from;
    // The system message is put back first by hand, because the kept range starts after it.
    Json compact = Json::array({CONVERSATION_HISTORY[0]});
    for (std::size_t i = from; i < n; ++i) compact.push_back(CONVERSATION_HISTORY[i]);
    CONVERSATION_HISTORY = std::move(compact);
}

// The history itself keeps every turn for the log; only the request is shortened. A server
// that nothing listens at (the secondary, not yet started) leaves the turn, and the rest of
// it, to the primary, with the history fitted to the primary's context.
ChatReply Conversation::ask_model(Turn& t, bool allow_stream) {
    // Built once and used for both servers, so the second one starts from the full history and not
    // from a version shortened for the first.
    const Json wire = wire_history(CONVERSATION_HISTORY);
    ChatReply resp = ask_fitted(t, wire, allow_stream);
    // A stopped request can also end as a connection error, so a stop is ruled out before another
    // server is asked.
    if (resp.unreachable && !settings.stop.stop_requested()) {
        if (auto other = llm_->detour(t.endpoint)) {
            t.endpoint = *other;
            resp = ask_fitted(t, wire, allow_stream);
        }
    }
    return resp;
}

ChatReply Conversation::ask_fitted(Turn& t, const Json& full_wire, bool allow_stream) {
    const std::string endpoint = t.endpoint;
    // A working copy for the fitting; full_wire has to stay whole for a possible second server.
    Json wire = full_wire;
    const Json tools = active_tools();
    ChatReply resp;
    // The book may call this more than once with shorter requests. resp is overwritten each time
    // and ends up holding the last attempt. The tool list goes to the book as well, since it takes
    // up context too.
    const auto fitted = context_book_.ask(wire, endpoint, llm_->max_tokens, [&](const Json& fitted_wire) {
        resp = chat_on_wire(fitted_wire, tools, endpoint, allow_stream);
        const std::string said = text::strip(content_of(resp.message));
        chat_context::Attempt a;
        a.refused_for_size = resp.refused_for_size;
        a.sizes = resp.sizes;
        // An error marker is text but no answer, and counting it as one would tell the book that
        // the size was accepted.
        a.answered = !resp.refused_for_size && !is_client_error_marker(said);
        // A stop produces the same marker as a dead server, so it is excluded here too.
        a.unreachable = said == "[Connection error]" && !settings.stop.stop_requested();
        if (a.refused_for_size)
            logd("The model server refused the request for its size (" + std::to_string(fitted_wire.size()) +
                 " messages)");
        return a;
    }, tools);
    t.refused_for_size = fitted.refused_for_size;
    t.sizes = fitted.sizes;
    if (fitted.refused_for_size) log(chat_context::too_long_text(fitted, "model server"));
    if (fitted.first_short_room) log(chat_context::short_room_text(*fitted.first_short_room, llm_->max_tokens, "model server"));
    if (fitted.first_shortened_answer)
        log("The conversation outgrew the model server's context: its oldest turns are left out");
    return resp;
}

// The server is chosen once, from the user's words. Later passes of the turn keep it unless
// ask_model has to move to another.
void Conversation::first_model_call(Turn& t) {
    t.endpoint = llm_->choose_endpoint(t.text);
    logd("LLM endpoint: " + t.endpoint + " | text: " + text::head(t.text, 80));
    const double t_llm = now();
    ChatReply resp = ask_model(t, true);
    timing("llm.chat initial", t_llm);
    take_model_reply(t, resp);
    log_model_reply(t.msg, std::nullopt);
}

void Conversation::take_model_reply(Turn& t, const ChatReply& resp) {
    t.msg = resp.message;
    // Error markers are stored like any other reply; clean_error_markers or keep_turn_reply takes
    // them out later.
    CONVERSATION_HISTORY.push_back(t.msg);
    // Overwritten with each reply, so delivery goes by the last model call and not by an earlier
    // one in the tool loop.
    t.stream_spoken = resp.stream_spoken;
    t.stream_tts_start = resp.stream_tts_start;
}

// pass: the tool-loop pass the reply ends (none for the first reply).
void Conversation::log_model_reply(const Json& msg, std::optional<int> pass) const {
    const std::string tag = pass ? " (turn " + std::to_string(*pass) + ")" : std::string();
    std::string c = text::strip(content_of(msg));
    if (!c.empty()) logd("LLM raw" + tag + ": " + text::head(c, 200));
    // Lists native calls only; a call written as text already shows in the raw line above.
    Json tcs = msg.value("tool_calls", Json());
    if (!tcs.is_array()) return;
    for (const auto& tc : tcs) {
        Json f = tc.is_object() ? tc.value("function", Json::object()) : Json::object();
        if (!f.is_object()) f = Json::object();
        std::string fname = f.contains("name") ? py_str(f["name"]) : "None";
        std::string fargs = f.contains("arguments") ? py_str(f["arguments"]) : "";
        logd("LLM tool call" + tag + ": " + fname + "(" + text::head(fargs, 100) + ")");
    }
}

// Keeps the history's copy of the latest assistant message in step with `msg`.
void Conversation::set_msg_content(Turn& t, const Json& value) {
    // t.msg is a copy of the history's entry, so both are written. The check on the last entry
    // keeps a tool result or user message from being overwritten.
    t.msg["content"] = value;
    if (!CONVERSATION_HISTORY.empty() && CONVERSATION_HISTORY.back().is_object() &&
        CONVERSATION_HISTORY.back().value("role", Json()) == "assistant")
        CONVERSATION_HISTORY.back()["content"] = value;
}

// ------------------------------------------------------------ tool loop

namespace {
// Bounds the turn's model_calls, which rises in next_model_call and also when a refused search is
// put back to the model.
constexpr int kMaxModelCalls = 5;
// The prompt tells the model the same number, so change kFollowupRule along with it.
constexpr int kMaxSearches = 2;
constexpr int kMaxIdlePasses = 3;
}  // namespace

// Ends when the model makes no call, when it answered beside a refused call, after too many idle
// passes, or at the call limit. In the last two cases t.reply stays unset and settle_reply falls
// back to the last message.
void Conversation::run_tool_loop(Turn& t) {
    while (t.model_calls < kMaxModelCalls) {
        Json calls = collect_tool_calls(t);
        if (!non_empty(calls)) {
            t.reply = text::strip(content_of(t.msg));
            return;
        }
        bool progress = false;
        if (run_tool_round(t, calls, progress)) return;
        if (!count_progress(t, progress)) return;
        // Done before the next request, so the model does not see a client error as something it
        // said itself.
        clean_error_markers();
        next_model_call(t);
    }
}

// Calls written as text are looked for only when no native call with arguments is left, so a
// message holding both forms is not carried out twice.
Json Conversation::collect_tool_calls(Turn& t) {
    Json calls = native_tool_calls(t.msg);
    if (non_empty(calls)) return calls;
    return text_tool_calls(t);
}

// Native calls that carry arguments; the others are dropped.
Json Conversation::native_tool_calls(const Json& msg) const {
    Json tool_calls = msg.value("tool_calls", Json());
    if (!tool_calls.is_array() || tool_calls.empty()) return Json();
    Json kept = Json::array();
    for (const auto& tc : tool_calls) {
        const Json f = tc.is_object() ? tc.value("function", Json()) : Json();
        const Json args = f.is_object() ? f.value("arguments", Json()) : Json();
        // Arguments must be a string with something in it: "{}" passes, while "" and a bare object
        // are dropped.
        if (args.is_string() && !text::strip(args.get<std::string>()).empty()) {
            kept.push_back(tc);
        } else {
            std::string n = f.is_object() && f.contains("name") ? py_str(f["name"]) : "?";
            logd("Dropped native tool_call with empty args: " + n);
        }
    }
    // Null instead of an empty list tells collect_tool_calls to look for calls in the text.
    return kept.empty() ? Json() : kept;
}

// Calls written in the text: JSON objects first (the message then holds them instead of the
// model's words), else the tag forms.
Json Conversation::text_tool_calls(Turn& t) {
    std::string content_str = text::strip(content_of(t.msg));
    if (content_str.empty()) return Json();
    std::vector<Json> raw_blocks = zandrel_tools::extract_tool_json_blocks(content_str);
    if (!raw_blocks.empty()) {
        Json made = Json::array();
        for (const auto& obj : raw_blocks) {
            // Values such as "None", "null", false or blank text become JSON null here, so the
            // tool sees a missing value and not a word.
            Json sanitized = Json::object();
            Json a = obj.value("arguments", Json());
            if (a.is_object() && !a.empty()) {
                for (auto it = a.begin(); it != a.end(); ++it) {
                    const Json& v = it.value();
                    bool nullish = v.is_null() || (v.is_boolean() && !v.get<bool>());
                    if (v.is_string()) {
                        std::string s = text::lower(text::strip(v.get<std::string>()));
                        nullish = s == "null" || s == "none" || s == "false" || s.empty();
                    }
                    sanitized[it.key()] = nullish ? Json() : v;
                }
            }
            // Models use either key for the tool's name; "tool" is tried first, and with neither
            // the name is empty.
            Json nm = truthy(obj.value("tool", Json()))   ? obj["tool"]
                      : truthy(obj.value("name", Json())) ? obj["name"]
                                                          : Json("");
            // Spaces inside the name are removed, so "web _search" still finds web_search.
            std::string clean = text::strip(text::replace_all(py_str(nm), " ", ""));
            // A call written as text has no id, so it gets one. It is kept in turn_calls_ because
            // the message itself carries no tool_calls, and mend_wire_history attaches it to the
            // message later.
            std::string id = zandrel_tools::new_call_id();
            Json call = wire_call(id, clean, sanitized);
            made.push_back(call);
            turn_calls_[id] = call;
        }
        // One block is stored as its own JSON, two blocks as "2 tool calls". Words the model wrote
        // around them are gone from the message and cannot be taken for an answer.
        set_msg_content(t, raw_blocks.size() == 1 ? Json(json_text::dumps(raw_blocks[0]))
                                                  : Json(std::to_string(raw_blocks.size()) + " tool calls"));
        if (non_empty(made)) return made;
    }
    // Tag-form calls keep the ids the parser gave them, and the message text stays as written.
    // They too are remembered for pairing with their results.
    Json parsed = Json::array();
    for (auto& p : zandrel_tools::parse_tool_calls(content_str)) {
        std::string id = py_str(p.value("id", Json("")));
        turn_calls_[id] = wire_call(id, py_str(p.value("name", Json(""))), p.value("arguments", Json::object()));
        parsed.push_back(p);
    }
    return parsed;
}

// Runs the calls in the order given. If one ends with an answer, the remaining calls of the round
// are not carried out.
bool Conversation::run_tool_round(Turn& t, const Json& calls, bool& progress) {
    for (const auto& call : calls)
        if (handle_tool_call(t, call, progress) == CallOutcome::Answered) return true;
    return false;
}

Conversation::CallOutcome Conversation::handle_tool_call(Turn& t, const Json& call, bool& progress) {
    // Read before the arguments are judged, because reading may put the user's words in place of a
    // missing query.
    ToolCall c = read_tool_call(call);
    if (auto reason = refused_arguments(c)) {
        logd("Rejected garbage " + c.name_text + " args: " + *reason);
        if (answer_beside_refused_call(t)) return CallOutcome::Answered;
        reask_after_refused_call(t, c, *reason);
        return CallOutcome::Next;
    }
    // Native calls did not pass through text_tool_calls, so null-like values are cleared here for
    // both kinds.
    if (c.args.is_object()) {
        for (auto it = c.args.begin(); it != c.args.end(); ++it)
            if (is_null_like(it.value())) it.value() = Json();
    }
    logd("Executing tool: " + c.name_text + "(" + py_str(c.args) + ")");
    // Runs before the offline test, so a search blocked for want of a network still counts towards
    // the cap and its query is remembered.
    std::optional<std::string> refusal = gate_tool_call(t, c);
    std::string result;
    // The offline reason is given even if the gate refused as well. Blocked searches are recorded
    // too, so the audit shows attempts and not just results.
    if (c.is_web && !online()) {
        result = "Tool blocked: device is offline.";
        audit_search_refusal(c.args.is_object() && c.args.contains("query") ? py_str(c.args["query"]) : "", result,
                             "deny", "offline", "device offline");
    } else if (refusal) {
        result = *refusal;
    } else {
        result = execute_tool(c, progress);
        // A stop while the tool ran leaves before the result is stored.
        throw_if_interrupted();
    }
    append_tool_result(c, result);
    return CallOutcome::Next;
}

// Intake: name and arguments of a native, text-form or tag-form call, with the user's text
// standing in for a web search's missing query.
Conversation::ToolCall Conversation::read_tool_call(const Json& call) const {
    // Accepts three shapes: an object with "function", an object with name and arguments at the
    // top, and a bare value that is taken as the tool's name.
    ToolCall c;
    Json args_val;
    if (call.is_object() && call.contains("function")) {
        const Json& f = call["function"];
        c.name = f.is_object() ? f.value("name", Json()) : Json();
        args_val = f.is_object() && f.contains("arguments") ? f["arguments"] : Json("{}");
    } else if (call.is_object()) {
        c.name = call.value("name", Json());
        args_val = call.contains("arguments") ? call["arguments"] : Json("{}");
    } else {
        c.name = py_str(call);
        args_val = "{}";
    }
    c.name_text = py_str(c.name);
    if (args_val.is_string()) {
        // Arguments that are not valid JSON become an empty object. For a web search the step
        // below then fills in the user's own words, so a garbled call can still run.
        auto parsed = json_text::try_parse(args_val.get<std::string>());
        c.args = parsed ? *parsed : Json::object();
    } else {
        c.args = truthy(args_val) ? args_val : Json::object();
    }
    c.is_web = c.name.is_string() && c.name.get<std::string>() == "web_search";
    c.id = call.is_object() ? call.value("id", Json()) : Json();
    if (c.args.is_object() && c.is_web && !truthy(c.args.value("query", Json()))) {
        auto last = last_user_content_opt(CONVERSATION_HISTORY);
        if (last && !last->empty()) {
            c.args["query"] = *last;
            logd("Rescued empty " + c.name_text + " args from user text: " + text::head(*last, 60));
        }
    }
    return c;
}

// Why a web search's query is no query (too long, the model's thinking, several lines).
std::optional<std::string> Conversation::refused_arguments(const ToolCall& c) const {
    // Only web searches are examined; arguments of other tools pass as they are.
    if (!c.args.is_object() || !c.is_web) return std::nullopt;
    std::string arg_val = text::strip(c.args.contains("query") ? py_str(c.args["query"]) : "");
    std::string low = text::lower(arg_val);
    // 200 characters are accepted and 201 refused. The reason text goes to the log and back to the
    // model.
    if (text::length(arg_val) > 200) return "arg too long (" + std::to_string(text::length(arg_val)) + " chars)";
    for (const auto& pfx : kThinkingPrefixes)
        if (text::starts_with(low, pfx)) return "arg is thinking text: " + text::head(arg_val, 40);
    // The ends are already stripped, so this finds a line break inside the query.
    if (arg_val.find('\n') != std::string::npos) return "arg contains newlines";
    return std::nullopt;
}

// Real narration beside the refused call ends the loop; the call's own JSON written as text
// is no answer.
bool Conversation::answer_beside_refused_call(Turn& t) const {
    std::string existing = text::strip(content_of(t.msg));
    std::string narration = text::strip(zandrel_tools::strip_tool_call_text(std::string_view(existing)));
    // Needs more than 30 characters of plain words with no mention of an error; shorter text is
    // more likely a lead-in to the call than an answer.
    if (text::length(narration) <= 30 || text::contains(text::lower(narration), "error") ||
        zandrel_tts::looks_like_tool_call_text(narration))
        return false;
    t.reply = narration;
    logd("Using existing assistant content despite garbage tool call");
    return true;
}

// The refusal goes back to the model at once, in one blocking call.
void Conversation::reask_after_refused_call(Turn& t, const ToolCall& c, const std::string& reason) {
    std::string safe_result =
        "Tool error: invalid arguments (" + reason + "). Answer with the information already available.";
    audit_search_refusal(c.args.contains("query") ? py_str(c.args["query"]) : "", safe_result, "deny",
                         "invalid_arguments: " + reason, reason);
    std::string id = zandrel_tools::new_call_id();
    // The refusal is a tool result and needs a call to answer. The new id is recorded here, and
    // mend_wire_history adds the call to the preceding assistant message.
    turn_calls_[id] = wire_call(id, c.name_text, c.args);
    CONVERSATION_HISTORY.push_back(tool_message(safe_result, id));
    // Not streamed, so nothing of this reply is spoken before the loop has looked at it.
    t.msg = ask_model(t, false).message;
    CONVERSATION_HISTORY.push_back(t.msg);
    // Counts towards the same limit as an ordinary pass, so repeated bad calls cannot keep the
    // turn going.
    ++t.model_calls;
}

// The volume, session-search, search-cap and duplicate gates: the refusal text for the model,
// or no value when the call may run. An admitted search counts against the cap.
std::optional<std::string> Conversation::gate_tool_call(Turn& t, const ToolCall& c) {
    if (c.name_text == "set_volume" && c.name.is_string()) {
        // Judges by the user's latest words, not by the model's claim that a change was wanted.
        std::string lu = text::lower(last_user_content(CONVERSATION_HISTORY));
        bool asked = false;
        for (const auto& k : kVolumeKeywords) asked = asked || lu.find(k) != std::string::npos;
        if (asked) return std::nullopt;
        logd("set_volume blocked: user did not ask for volume change");
        // Refusals are phrased as instructions because the model reads them as the tool's result
        // and should answer next.
        return "Volume not changed \u2014 the user did not request a volume adjustment. Answer the user's question now.";
    }
    if (c.name_text == "session_search" && c.name.is_string()) {
        std::string lu = text::lower(last_user_content(CONVERSATION_HISTORY));
        // The same test opens the automatic recall lookup, so tool and lookup respond to the same
        // cues.
        if (_is_recall_request(lu)) return std::nullopt;
        logd("session_search blocked: user is chatting, not recalling");
        return "No past-conversation search performed \u2014 the user is chatting, not asking to recall an earlier discussion. Respond to what they just said conversationally.";
    }
    // Other tools, calculate among them, have no gate.
    if (!c.is_web) return std::nullopt;
    // Lowered and stripped because _similar compares words exactly; the stored queries have the
    // same form.
    std::string query =
        c.args.is_object() && c.args.contains("query") ? text::lower(text::strip(py_str(c.args["query"]))) : "";
    if (t.search_count >= kMaxSearches) {
        std::string result = "Search cap reached (" + std::to_string(kMaxSearches) +
                             " searches on this question). Answer with the information already found.";
        logd("Search cap hit \u2014 reusing prior results for '" + query + "'");
        audit_search_refusal(query, result, "deny", "search_cap", "search cap reached");
        return result;
    }
    // A query too close to an earlier one of this turn is refused without using up a search.
    for (const auto& q : t.searched_queries) {
        if (!_similar(query, q)) continue;
        std::string result = "Already searched for this query. Answer with the information already found.";
        logd("Duplicate query blocked: '" + query + "'");
        audit_search_refusal(query, result, "deny", "duplicate_query", "duplicate query");
        return result;
    }
    // Recorded on admission, before the search runs, so a search that fails still counts and the
    // same query cannot be tried again.
    t.searched_queries.push_back(query);
    ++t.search_count;
    return std::nullopt;
}

// Runs the call; a failure becomes the tool's result text. A search or a calculation that
// ran is progress.
std::string Conversation::execute_tool(const ToolCall& c, bool& progress) {
    try {
        // Thrown inside the try block so that a missing executor reaches the model as a tool error
        // instead of ending the turn.
        if (!tools_) throw std::runtime_error("tool executor not available");
        std::string result = tools_->execute(c.name_text, c.args);
        // Volume changes and session searches do not count as progress, so a model that keeps
        // repeating them runs into the idle limit.
        if (c.is_web || (c.name.is_string() && c.name_text == "calculate")) progress = true;
        return result;
    } catch (const std::exception& e) {
        std::string msg_text = e.what();
        // The model gets the first 150 characters of the error, while the audit record below keeps
        // up to 300.
        std::string result = "Tool error: " + text::head(msg_text, 150);
        if (c.is_web) {
            audit_search_refusal(c.args.is_object() && c.args.contains("query") ? py_str(c.args["query"]) : "",
                                 result, "error", "tool_error", text::head(msg_text, 300));
        }
        return result;
    }
}

// The result as a tool message answering the call (under a fresh id when it had none).
void Conversation::append_tool_result(const ToolCall& c, const std::string& result) {
    // Caps what a single result can add to the context at 4000.
    std::string safe_result = text::head(result, 4000);
    logd("Tool result (" + c.name_text + "): " + text::head(safe_result, 200));
    std::string extracted_id;
    std::string idl = text::lower(text::strip(py_str(c.id)));
    // Some calls carry the word "none" or "null" as their id; these count as missing, since
    // several calls could share them.
    if (!truthy(c.id) || idl == "none" || idl == "null") {
        extracted_id = zandrel_tools::new_call_id();
        turn_calls_[extracted_id] = wire_call(extracted_id, c.name_text, c.args);
    } else {
        extracted_id = py_str(c.id);
    }
    CONVERSATION_HISTORY.push_back(tool_message(safe_result, extracted_id));
}

void Conversation::audit_search_refusal(const std::string& query, const std::string& result,
                                        const std::string& decision, const std::string& reason,
                                        const std::string& error) const {
    // Recording is optional. The records made here describe searches that gave no result, so
    // success is false and the reason tells why.
    if (!hooks.record_web_search) return;
    zandrel_search::WebSearchRecord rec;
    rec.query = query;
    rec.result_text = result;
    rec.success = false;
    rec.decision = decision;
    rec.reason = reason;
    rec.error = error;
    hooks.record_web_search(rec);
}

bool Conversation::count_progress(Turn& t, bool progress) {
    if (progress) {
        // Counts passes in a row: one pass with progress starts again from zero, and the third
        // without any ends the loop.
        t.idle_passes = 0;
        return true;
    }
    ++t.idle_passes;
    logd("Tool-loop escape: " + std::to_string(t.idle_passes) + "/3 turns without new progress");
    return t.idle_passes < kMaxIdlePasses;
}

// The client's error markers do not go back to the model; null contents become "".
void Conversation::clean_error_markers() {
    Json cleaned = Json::array();
    for (auto& m : CONVERSATION_HISTORY) {
        if (m.is_object()) {
            if (!m.contains("content") || m["content"].is_null()) m["content"] = "";
            // Matches the whole content, whatever the role. Such an entry is skipped while the
            // list is rebuilt, so the order of the others does not change.
            if (m["content"].is_string() && kErrorMarkers.count(m["content"].get<std::string>())) continue;
        }
        cleaned.push_back(m);
    }
    CONVERSATION_HISTORY = std::move(cleaned);
}

void Conversation::next_model_call(Turn& t) {
    // Taken before the call because the counter rises only afterwards; the timing and log lines of
    // this pass share the number.
    const int pass = t.model_calls + 1;
    const double t_turn = now();
    ChatReply resp = ask_model(t, true);
    timing("llm.chat turn " + std::to_string(pass), t_turn);
    take_model_reply(t, resp);
    log_model_reply(t.msg, pass);
    ++t.model_calls;
}

// ------------------------------------------------------------ delivery

// The reply to show and speak: the loop's answer or the last message, without reasoning
// blocks and tool-call text, screened, or the fallback text when nothing usable is left.
void Conversation::settle_reply(Turn& t) {
    // No reply means the loop ended early, so the last message is used, even if it holds just a
    // tool call that the steps below strip away.
    if (!t.reply && non_empty(t.msg)) t.reply = text::strip(content_of(t.msg));
    std::string r = t.reply.value_or("");
    // "<think>a</think> Yes" becomes "Yes". Both tags must be present for the pattern to find a
    // block.
    if (!r.empty() && text::contains(r, "<think>") && text::contains(r, "</think>"))
        r = text::strip(think_pattern().sub("", r));
    if (!r.empty()) {
        std::string before = r;
        r = zandrel_tools::strip_tool_call_text(std::string_view(r));
        if (r != before) logd("Stripped tool-call-as-text from reply: " + text::head(before, 80));
    }
    // The turn's tool results, taken before they leave the history.
    t.evidence = _tool_evidence_text();
    auto [screened, flagged] = screen_with_evidence(r, t.text, t.evidence);
    logd("Final reply: " + text::head(screened, 200));
    // Catches a reply that was only reasoning or tool-call text and one that was an error marker.
    // The flags are cleared because they concern text that is no longer used.
    if (text::strip(screened).empty() || is_client_error_marker(text::strip(screened))) {
        screened = FALLBACK_REPLY;
        flagged.clear();
    }
    t.final_reply = std::move(screened);
    t.flagged = std::move(flagged);
}

// Assistant messages keep their tool_calls here; mend_wire_history leaves those calls out of later
// requests, since no results follow them any more.
void Conversation::drop_tool_messages() {
    Json kept = Json::array();
    for (const auto& m : CONVERSATION_HISTORY)
        if (!(m.is_object() && m.value("role", Json()) == "tool")) kept.push_back(m);
    CONVERSATION_HISTORY = std::move(kept);
}

// The client's error markers and empty answers are no replies to keep. A turn left without
// one keeps the fallback it got, so the log holds what the user said and what was answered;
// the wire history leaves such a turn out.
void Conversation::keep_turn_reply() {
    // Entries after this index belong to the current turn. If it is not below the size there is no
    // turn to complete, and no fallback is added.
    const std::size_t turn = chat_context::turn_in_progress(CONVERSATION_HISTORY);
    Json kept = Json::array();
    bool answered = false;
    for (std::size_t i = 0; i < CONVERSATION_HISTORY.size(); ++i) {
        const Json& m = CONVERSATION_HISTORY[i];
        const bool assistant = m.is_object() && m.value("role", Json()) == "assistant";
        const std::string c = assistant ? text::strip(content_of(m)) : std::string();
        // Error markers go from the whole history, whichever turn they came from.
        if (assistant && is_client_error_marker(c)) continue;
        if (assistant && i > turn) {
            const bool calls = m.contains("tool_calls") && non_empty(m["tool_calls"]);
            // An empty message of this turn stays only if it carries calls, and it does not count
            // as an answer. A turn that ends with nothing else gets the fallback below.
            if (c.empty() && !calls) continue;
            if (!c.empty()) answered = true;
        }
        kept.push_back(m);
    }
    if (turn < CONVERSATION_HISTORY.size() && !answered) kept.push_back(Json{{"role", "assistant"}, {"content", FALLBACK_REPLY}});
    CONVERSATION_HISTORY = std::move(kept);
}

void Conversation::deliver_reply(const Turn& t) {
    // Goes by the last reply: what was spoken while streaming is not spoken again in full.
    if (t.stream_spoken) deliver_streamed(t);
    else deliver_unstreamed(t);
}

void Conversation::push_transcript_line(const std::string& reply) const {
    if (hooks.push_transcript) hooks.push_transcript(settings.ai_name + ": " + reply);
}

// Without a window every reply gets its console line, unless `speak` shows it already.
void Conversation::show_console_line(const std::string& reply, bool spoken_whole) const {
    if (hooks.push_transcript || !hooks.show_reply) return;
    if (spoken_whole && settings.speak_shows_text) return;
    hooks.show_reply(settings.ai_name + ": " + reply);
}

// Shown first, then spoken: in pieces when there are several, else whole.
void Conversation::deliver_unstreamed(const Turn& t) {
    const std::string& r = t.final_reply;
    const std::string lang = reply_language();
    push_transcript_line(r);
    const double t_tts = now();
    // A flagged reply that still looks like a tool call is shown for reference, but the voice says
    // the fallback text instead of reading out JSON.
    if (!t.flagged.empty() && zandrel_tts::looks_like_tool_call_text(r)) {
        show_console_line(r, true);
        speak(FALLBACK_REPLY, lang);
    } else {
        auto chunks = zandrel_tts::split_speech_chunks(r);
        // A single piece is spoken whole, through the hook that may also show the text, which is
        // why the console line above depends on this choice.
        const bool in_pieces = chunks.size() > 1 && !zandrel_tts::looks_like_tool_call_text(r);
        show_console_line(r, !in_pieces);
        if (in_pieces) speak_chunks(chunks, lang);
        else speak(r, lang);
    }
    timing("tts total", t_tts);
}

// Already heard while it streamed: only an addition the screening made is spoken, then the
// reply is shown.
void Conversation::deliver_streamed(const Turn& t) {
    // Starts from the message as it was streamed, not from final_reply, because the comparison
    // below has to find what was added to the words already heard.
    std::string full_text = content_of(t.msg);
    if (full_text.empty()) full_text = t.final_reply;
    full_text = text::strip(full_text);
    std::string body = zandrel_tools::strip_tool_call_text(std::string_view(full_text));
    // Uses the stored evidence, since the tool messages have left the history by now and a fresh
    // look would find none.
    auto [screened, flagged] = screen_with_evidence(body, t.text, t.evidence);
    if (text::strip(screened).empty() || is_client_error_marker(text::strip(screened))) {
        screened = FALLBACK_REPLY;
        flagged.clear();
    }
    // Works only when the screened text begins with what was heard: "It is 5." followed by a
    // caution leads to the caution alone being spoken. If the screening changed earlier words,
    // they are shown but not spoken again.
    if (!flagged.empty() && text::starts_with(screened, body) && text::length(screened) > text::length(body)) {
        std::string suffix = text::strip(screened.substr(body.size()));
        if (!suffix.empty()) speak(suffix, reply_language());
    }
    push_transcript_line(screened);
    show_console_line(screened, false);
    if (t.stream_tts_start) timing("tts total", *t.stream_tts_start);
    logd("Final reply: " + text::head(screened, 200));
}

// One line per turn, appended whole under the file's lock, so neither a writer killed
// mid-line nor a second process can glue two turns together.
void Conversation::append_log_line() {
    // The local date names the file, so each day has its own. A line holds the whole current
    // history with the system message, not just the latest exchange.
    const std::string log_date = clock_util::strftime_local("%Y-%m-%d");
    const fs::path log_file = settings.conversations_dir / (log_date + "_training.jsonl");
    const std::string line = conversation_log_line(clock_util::strftime_local("%Y%m%d_%H%M%S"), CONVERSATION_HISTORY);
    fs_util::append_line(log_file, line);
}

void Conversation::end_on_shutdown_phrase(const std::string& text) {
    auto phrase = zandrel_shutdown::match_shutdown_phrase(text);
    // Nothing happens without a match. The phrase is looked for in the user's words, after the
    // normal reply has been delivered.
    if (!phrase || phrase->empty()) return;
    log("Shutdown phrase detected: '" + *phrase + "'");
    speak(FAREWELL, "en");
    // The window closes itself after the goodbye request, so the turn returns normally. Without a
    // window, ExitRequest tells the caller to end the program.
    if (settings.gui_enabled && hooks.request_goodbye) {
        hooks.request_goodbye();
        return;
    }
    throw ExitRequest();
}

}  // namespace zandrel_conversation
