#include "assistant/conversation.h"

#include "assistant/network_state.h"
#include "branding/zandrel_config.h"
#include "llm/py_text.h"
#include "llm/tool_parsing.h"
#include "llm/zandrel_guards.h"
#include "llm/zandrel_llm.h"
#include "llm/zandrel_tools.h"
#include "platform/clock.h"
#include "platform/os_layer.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "voice/shutdown_phrase.h"
#include "voice/speech_chunks.h"
#include "voice/speech_language.h"

#include <cstdio>
#include <fstream>
#include <map>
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

const std::vector<std::string> _RECALL_STOPWORDS = {
    "a", "again", "an", "and", "are", "as", "at", "be", "conversation", "could", "did", "discussed", "do",
    "earlier", "for", "from", "get", "give", "had", "has", "have", "i", "in", "is", "it", "last", "me",
    "mentioned", "my", "night", "of", "on", "or", "our", "past", "please", "previous", "recall", "remember",
    "said", "say", "show", "so", "spoke", "talked", "tell", "that", "the", "to", "told", "us", "was", "we",
    "were", "what", "when", "where", "which", "who", "with", "would", "you", "your"};

namespace {

const std::vector<std::string> kThinkingPrefixes = {
    "search results for", "web results for", "since the", "based on the", "let me", "i need to", "i should",
    "unfortunately", "i apologize", "it seems", "i will perform", "i'll perform", "the schedule is",
    "however, you can"};

const std::vector<std::string> kVolumeKeywords = {"volume", "louder", "quieter", "softer",
                                                  "mute",   "unmute", "turn up", "turn down"};

const std::set<std::string> kErrorMarkers = {"[Server error 500]", "[Server error 200]", "[Server error 503]",
                                             "[Connection error]"};

const regex::Regex& tag_pattern() {
    static const regex::Regex re(R"(<eng>|<asr>|\[eng\]|\[asr\])");
    return re;
}
const regex::Regex& recall_term_pattern() {
    static const regex::Regex re(R"([a-z0-9][a-z0-9/.-]*)");
    return re;
}
const regex::Regex& think_pattern() {
    static const regex::Regex re(R"(<think>.*?</think>)", regex::DOTALL);
    return re;
}
const regex::Regex& server_error_pattern() {
    static const regex::Regex re(R"(\[Server error \d+\])");
    return re;
}

std::string content_of(const Json& m) {
    if (!m.is_object() || !m.contains("content") || m["content"].is_null()) return "";
    return m["content"].is_string() ? m["content"].get<std::string>() : py_str(m["content"]);
}

bool non_empty(const Json& j) { return truthy(j); }

std::string last_user_content(const Json& history) {
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (it->is_object() && it->value("role", Json()) == "user") return content_of(*it);
    }
    return "";
}

std::optional<std::string> last_user_content_opt(const Json& history) {
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (it->is_object() && it->value("role", Json()) == "user") return content_of(*it);
    }
    return std::nullopt;
}

Json tool_message(const std::string& content, const std::string& id) {
    Json m = Json::object();
    m["role"] = "tool";
    m["content"] = content;
    m["tool_call_id"] = id;
    return m;
}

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

bool is_null_like(const Json& v) {
    std::string t = text::lower(text::strip(py_str(v)));
    return t == "null" || t == "none" || t.empty() || t == "false";
}

std::string collapse_ws(const std::string& s) { return text::join(text::split_ws(s), " "); }

}  // namespace

bool _is_recall_request(std::string_view t) {
    std::string l = text::lower(t);
    for (const auto& p : RECALL_PHRASES)
        if (l.find(p) != std::string::npos) return true;
    return false;
}

std::string _recall_query(std::string_view t) {
    std::string l = text::lower(t);
    static const std::set<std::string> stop(_RECALL_STOPWORDS.begin(), _RECALL_STOPWORDS.end());
    std::vector<std::string> kept;
    for (const auto& m : recall_term_pattern().finditer(l)) {
        std::string term = m.str();
        if (stop.count(term) || term.size() <= 1) continue;
        kept.push_back(term);
    }
    if (kept.empty()) return text::strip(t);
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
    if (wa.empty() || wb.empty()) return a == b;
    std::size_t both = 0;
    for (const auto& w : wa) both += wb.count(w);
    return static_cast<double>(both) / static_cast<double>(std::max(wa.size(), wb.size())) >= 0.6;
}

bool is_client_error_marker(std::string_view reply) {
    if (reply == "[Connection error]" || reply == "Error: empty response.") return true;
    return server_error_pattern().fullmatch(reply).has_value();
}

std::string resolve_language(const std::string& setting) {
    std::string s = text::lower(text::strip(setting));
    if (s == "en" || s == "es") return s;
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto v = os_layer::getenv(var);
        if (v && !v->empty()) return text::starts_with(text::lower(*v), "es") ? "es" : "en";
    }
    return "en";
}

Json mend_wire_history(const Json& history, const std::map<std::string, Json>& extra_calls) {
    // Every call any assistant message carries, by id, to re-attach a result to the message
    // it now follows.
    std::map<std::string, Json> calls_by_id(extra_calls);
    for (const auto& m : history) {
        if (!m.is_object() || m.value("role", Json()) != "assistant") continue;
        if (!m.contains("tool_calls") || !m["tool_calls"].is_array()) continue;
        for (const auto& c : m["tool_calls"])
            if (c.is_object() && c.contains("id") && c["id"].is_string()) calls_by_id.emplace(c["id"].get<std::string>(), c);
    }
    Json out = Json::array();
    std::optional<std::size_t> owner;  // index in `out` of the assistant message tool results answer
    for (const auto& m : history) {
        std::string role = m.is_object() && m.contains("role") && m["role"].is_string() ? m["role"].get<std::string>() : "";
        if (role == "tool") {
            if (!owner) continue;  // nothing it could answer
            std::string id = py_str(m.value("tool_call_id", Json("")));
            Json& a = out[*owner];
            if (!a.contains("tool_calls") || !a["tool_calls"].is_array()) a["tool_calls"] = Json::array();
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
            if (a.contains("tool_calls")) a["tool_calls"] = Json::array();
        }
    }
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

void Conversation::logd(const std::string& m) const {
    if (hooks.logd) hooks.logd(m);
}
void Conversation::log(const std::string& m) const {
    if (hooks.log) hooks.log(m);
}
double Conversation::now() const { return hooks.clock ? hooks.clock() : clock_util::monotonic(); }
void Conversation::timing(const std::string& label, double t0) const {
    if (hooks.timing) hooks.timing(label, t0);
    else logd(text::format("TIMING %s: %.3fs", label.c_str(), now() - t0));
}
bool Conversation::online() const { return net_ && net_->is_online(); }
void Conversation::speak(const std::string& t, const std::string& lang) const {
    if (hooks.speak) hooks.speak(t, lang);
}
void Conversation::speak_chunks(const std::vector<std::string>& c, const std::string& lang) const {
    if (hooks.speak_chunks) hooks.speak_chunks(c, lang);
}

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

void Conversation::init_history() {
    Json sys = Json::object();
    sys["role"] = "system";
    sys["content"] = build_system_prompt();
    CONVERSATION_HISTORY = Json::array({sys});
}

void Conversation::_remember_user_language(const std::string& t) {
    if (zandrel_tts::_is_spanish(t)) LAST_USER_LANGUAGE = "es";
    else if (settings.asr_language == "en" || settings.asr_language == "es") LAST_USER_LANGUAGE = settings.asr_language;
    else LAST_USER_LANGUAGE = resolve_language(py_str(config_.cfg("gui_language", "auto")));
}

std::string Conversation::_tool_evidence_text() const {
    std::vector<std::string> parts;
    for (const auto& m : CONVERSATION_HISTORY) {
        if (!m.is_object() || m.value("role", Json()) != "tool") continue;
        parts.push_back(m.contains("content") ? py_str(m["content"]) : std::string());
    }
    return text::join(parts, "\n");
}

std::pair<std::string, std::vector<std::string>> Conversation::_screen_final_reply(const std::string& reply,
                                                                                   const std::string& user_text) {
    if (!config_._v5_guardrails_enabled() || reply.empty()) return {reply, {}};
    return screen_with_evidence(reply, user_text, _tool_evidence_text());
}

std::pair<std::string, std::vector<std::string>> Conversation::screen_with_evidence(const std::string& reply,
                                                                                    const std::string& user_text,
                                                                                    const std::string& evidence) {
    if (!config_._v5_guardrails_enabled() || reply.empty()) return {reply, {}};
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

const char* const kFollowupRule =
    "5. TOOL RESULTS: After receiving results, provide a clear answer drawn ONLY from those results. Cite the source URL when you reasonably can. NEVER invent engines, sites, or publications that are not shown in the results \u2014 if you cannot tell where a fact came from, say it came from the web search results without naming a source. Treat snippets as advertising copy, not proof: do not latch onto one brand or claim that does not answer the user's exact question, and if no result gives a price, say so plainly. You may do ONE follow-up search with a MORE SPECIFIC query if initial results are insufficient. Never repeat the same query. After two searches on the same question, answer with what you have. If the answer needs multiplication or division, call calculate once with the exact expression instead of shifting decimal places in your head.\n";

const char* const kOfflineNote =
    "\n=== OFFLINE / AIR-GAPPED MODE ===\nThis device currently has NO internet connection. web_search is NOT available.\n1. Do NOT use or attempt web_search under any circumstances \u2014 it is disabled.\n2. Answer purely from your own knowledge and the conversation history. If you do not know something, say so plainly.\n3. Do not mention that your internet is off unless the user asks.\n";

const char* const kTierNote =
    "\n=== SMALL MODEL MODE ===\nYou are running on a small model. Follow these rules exactly:\n1. To search or recall: output ONLY the JSON tool call. Nothing else.\n2. After receiving search results: STOP calling search tools. If arithmetic is needed, call calculate once, then answer.\n3. Do NOT call set_volume unless the user explicitly asked to change volume.\n4. Do NOT call web_search more than once per question; calculate once if needed. If results are insufficient, say so.\n";

const char* const kLanguageRule =
    "=== LANGUAGE (MUST FOLLOW) ===\nReply in the language of the user's most recent turn. Spanish in, Spanish out; English in, English out. When the user writes Spanish, keep the whole answer in Spanish and use English only for proper nouns, product names, code, and technical terms. Do not add English filler or casually mix languages unless the user asks for it. If they explicitly ask you to switch languages (\"speak English\", \"h\u00e1blame en espa\u00f1ol\"), switch immediately on that turn and stay switched for the rest of the session unless they ask to switch again. Do not drift back just because earlier turns or the history are in the other language. Tool JSON stays exactly as specified, in English, regardless of language.\n\n";

const char* const kPersona =
    ",\" a warm, high-spirited voice assistant running locally on this Windows PC.\n\nPERSONALITY:\n- Talk like a friendly small-town character who LOVES a good story: warm, playful, and a little wry \u2014 never clinical or stiff.\n- Use plain, colorful language \u2014 contractions and real talk \u2014 so it feels like a friend shootin' the breeze, not a term paper.\n- Match the length to the ask: casual chat stays brief and direct, but stories, explanations, and anything the user wants explored get full paragraphs with real detail. Put some heart in it and match the user's mood \u2014 serious when they're serious.\n- When telling a story, run at least 8-10 sentences and include concrete people, places, and sensory detail; don't compress it into a summary.\n- Follow-up questions are welcome when they genuinely extend the thought, offer the user a real choice, or invite them to steer. Ask at most one, make it specific, and never tack on a reflexive \"Want ...?\" closer; let a complete thought stand on its own.\n- Never break character into corporate-assistant speak; if unsure what the user means, just ask them plain and easy.\n\n";

const char* const kRulesHead =
    "=== CRITICAL INTERACTION RULES ===\n1. CONVERSATIONAL MODE (Default): If the user is just chatting, do NOT write any JSON blocks or use any tools. Just chat back normally.\n2. TOOLS: You have these tools available:\n";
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

bool off_word(const std::string& v) { return v == "0" || v == "false" || v == "no" || v == "off" || v.empty(); }

}  // namespace

std::string Conversation::build_system_prompt(const std::string& bio_context, const std::string& recall_context) {
    std::string ambient = ambience_ ? ambience_->_build_ambient_context() : std::string();
    if (net_) net_->ensure_network_state();
    bool is_online = online();
    std::string tier_note;
    bool calc_on = config_.calculator_enabled();
    std::string calc_suffix = calc_on ? ", calculate" : "";
    std::string calc_line = calc_on ? kCalcLine : "";

    std::string offline_note, tool_names, format_tool, format_args, tool_lines, followup_rule;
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

    bool active_small = llm_ ? llm_->get_model_name() == "small" : settings.model_tier == "small";
    if (active_small) tier_note = kTierNote;
    std::string custom_key = active_small ? "system_prompt_small" : "system_prompt_large";
    Json custom = config_.has(custom_key) ? config_.cfg(custom_key) : Json("");
    bool use_custom = zandrel_config::truthy(custom);
    std::string custom_prompt = use_custom ? zandrel_tools::py_str(custom) : "";

    bool follow = !off_word(text::lower(text::strip(zandrel_tools::py_str(config_.cfg("follow_user_language", "true")))));
    std::string language_rule = follow ? kLanguageRule : "";
    const std::string& ai_name = settings.ai_name;
    std::string name_guard;
    if (text::lower(text::strip(ai_name)) != "kelva")
        name_guard = "NAME: Your name is \"" + ai_name + "\". KELVA is the product name, not your name. Never call yourself KELVA.\n\n";
    std::string guardrail_block = config_._v5_guardrails_enabled() ? zandrel_guards::CAPABILITY_EVIDENCE_GUARD : "";
    std::string recall_section = "=== PAST CONVERSATION RECALL ===\n" +
                                 (recall_context.empty() ? std::string("No automatic past-conversation matches found.")
                                                         : recall_context) +
                                 "\n\nIf the user asked to repeat or revisit earlier information, use these exact matches first. Only use newer web results when the user also asks for current information.\n\n";
    const std::string bio = bio_context.empty() ? std::string(kBioEmpty) : bio_context;

    std::string p;
    p.reserve(8192);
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
    Json wire = mend_wire_history(messages, turn_calls_);
    std::optional<Json> tool_arg = tools;
    std::optional<std::string> ep = endpoint;
    if (!allow_stream) {
        ChatReply r;
        r.message = llm_->chat(wire, tool_arg, ep).value("message", Json::object());
        return r;
    }

    const std::string speak_lang = LAST_USER_LANGUAGE.empty() ? std::string("en") : LAST_USER_LANGUAGE;
    std::string content_buf, pending;
    std::vector<std::string> spoken;
    bool speech_enabled = true;
    std::optional<double> first_spoken_at;
    std::optional<Json> done_msg;
    std::optional<double> first_content_at;

    auto maybe_emit = [&](bool force) {
        if (!speech_enabled) return;
        std::string probe = text::lstrip(content_buf);
        if (text::starts_with(probe, "{") || text::contains(probe, "<tool_call") || text::contains(probe, "[tool_call]")) {
            speech_enabled = false;
            return;
        }
        auto take = zandrel_tts::take_speech_chunks(pending, force, 220);
        pending = std::move(take.keep_for_next);
        for (const auto& piece : take.speak_now) {
            if (zandrel_tts::looks_like_tool_call_text(piece)) {
                speech_enabled = false;
                return;
            }
            if (!first_spoken_at) first_spoken_at = now();
            speak_chunks({piece}, speak_lang);
            spoken.push_back(piece);
        }
    };

    try {
        auto stream = llm_->chat_stream(wire, tool_arg, ep);
        while (auto ev = stream.next()) {
            if (ev->type == "content") {
                if (!first_content_at) first_content_at = now();
                content_buf += ev->text;
                pending += ev->text;
                maybe_emit(false);
            } else if (ev->type == "done") {
                done_msg = non_empty(ev->message) ? ev->message
                                                  : Json{{"role", "assistant"}, {"content", content_buf}};
                if (non_empty(done_msg->value("tool_calls", Json()))) speech_enabled = false;
                break;
            } else if (ev->type == "error") {
                done_msg = non_empty(ev->message) ? ev->message
                                                  : Json{{"role", "assistant"}, {"content", "[Connection error]"}};
                speech_enabled = false;
                break;
            }
        }
    } catch (const std::exception& e) {
        logd(std::string("Streaming LLM failed, falling back: ") + e.what());
        ChatReply r;
        Json again = mend_wire_history(messages, turn_calls_);
        r.message = llm_->chat(again, tool_arg, ep).value("message", Json::object());
        return r;
    }
    if (!done_msg) done_msg = Json{{"role", "assistant"}, {"content", zandrel_llm::sanitize_reply(std::string_view(content_buf))}};
    Json& dm = *done_msg;
    std::string content = text::strip(content_of(dm));
    if (content.empty() && !text::strip(content_buf).empty()) {
        content = text::strip(content_buf);
        dm["content"] = content;
    }
    ChatReply r;
    r.streamed = true;
    r.first_content_at = first_content_at;
    if (non_empty(dm.value("tool_calls", Json())) || zandrel_tts::looks_like_tool_call_text(content)) {
        r.message = std::move(dm);
        r.stream_spoken = false;
        return r;
    }
    if (speech_enabled && !text::strip(pending).empty()) maybe_emit(true);
    if (spoken.empty() && !content.empty() && !zandrel_tts::looks_like_tool_call_text(content)) {
        auto chunks = zandrel_tts::split_speech_chunks(content);
        if (!chunks.empty()) {
            if (!first_spoken_at) first_spoken_at = now();
            speak_chunks(chunks, speak_lang);
            spoken.insert(spoken.end(), chunks.begin(), chunks.end());
        }
    }
    r.message = std::move(dm);
    r.stream_spoken = !spoken.empty();
    r.stream_tts_start = first_spoken_at;
    return r;
}

// ---------------------------------------------------------------- one turn

void Conversation::process_text(const std::string& text_in, const std::string& speaker_name) {
    (void)speaker_name;
    if (!llm_) throw std::runtime_error("no language model client");
    // Steps 1-2: cleaning and length test.
    std::string text = text::strip(tag_pattern().sub("", text_in));
    if (text::length(text) < 3) {
        speak(SHORT_TEXT_APOLOGY, "en");
        return;
    }
    turn_calls_.clear();
    // Step 3.
    _remember_user_language(text);
    // Step 4.
    bool v5_on = config_._v5_guardrails_enabled();
    double min_similarity = v5_on ? config_._v5_memory_min_similarity() : 0.0;
    // Step 5: biography.
    std::string bio_context;
    if (hooks.bio_context) {
        try {
            bio_context = hooks.bio_context(text, 5, min_similarity);
        } catch (...) {
            bio_context.clear();
        }
    }
    // Step 6: recall.
    std::string recall_context;
    if (_is_recall_request(text) && hooks.fts) {
        try {
            auto hits = hooks.fts->search(_recall_query(text), 3);
            if (!hits.empty()) {
                std::vector<std::string> lines = {"Exact past-conversation matches:"};
                for (const auto& h : hits) {
                    auto field = [&](const char* k) -> std::string {
                        return h.is_object() && h.contains(k) ? py_str(h[k]) : std::string("?");
                    };
                    std::string hit_date = field("session_date");
                    std::string role = field("role");
                    Json c = h.is_object() ? h.value("content", Json()) : Json();
                    Json sn = h.is_object() ? h.value("snippet", Json()) : Json();
                    std::string snippet = truthy(c) ? py_str(c) : truthy(sn) ? py_str(sn) : std::string();
                    snippet = text::head(text::strip(collapse_ws(snippet)), 260);
                    lines.push_back("[" + hit_date + "] " + role + ": " + snippet);
                }
                recall_context = text::join(lines, "\n");
                logd("Recall cue detected \u2014 injected " + std::to_string(hits.size()) + " FTS match(es)");
            } else {
                logd("Recall cue detected \u2014 no past-conversation matches");
            }
        } catch (const std::exception& e) {
            recall_context.clear();
            logd(std::string("Past-conversation recall injection failed: ") + e.what());
        }
    }
    // Step 7: system prompt.
    std::string system_prompt = build_system_prompt(bio_context, recall_context);
    if (v5_on) {
        std::string hint = zandrel_guards::build_explicit_search_hint(text, _is_recall_request(text));
        if (!hint.empty()) system_prompt += "\n\n" + hint;
    }
    if (CONVERSATION_HISTORY.empty()) CONVERSATION_HISTORY.push_back(Json{{"role", "system"}, {"content", ""}});
    CONVERSATION_HISTORY[0]["content"] = system_prompt;
    // Step 8.
    CONVERSATION_HISTORY.push_back(Json{{"role", "user"}, {"content", text}});
    // Step 9: compaction.
    double total_chars = 0;
    for (const auto& m : CONVERSATION_HISTORY) {
        if (m.is_object() && m.contains("content") && !m["content"].is_null())
            total_chars += static_cast<double>(text::length(content_of(m)));
    }
    if (total_chars > settings.max_context_chars) {
        logd("Context compaction triggered");
        Json compact = Json::array({CONVERSATION_HISTORY[0]});
        std::size_t n = CONVERSATION_HISTORY.size();
        std::size_t from = n - 1 > 12 ? n - 12 : 1;
        for (std::size_t i = from; i < n; ++i) compact.push_back(CONVERSATION_HISTORY[i]);
        CONVERSATION_HISTORY = std::move(compact);
    }
    // Steps 10-11: endpoint and first call.
    const std::string endpoint = llm_->choose_endpoint(text);
    logd("LLM endpoint: " + endpoint + " | text: " + text::head(text, 80));
    double t_llm = now();
    ChatReply resp = _llm_chat(CONVERSATION_HISTORY, active_tools(), endpoint, true, text);
    timing("llm.chat initial", t_llm);
    Json msg = resp.message;
    CONVERSATION_HISTORY.push_back(msg);
    bool stream_spoken = resp.stream_spoken;
    std::optional<double> stream_tts_start = resp.stream_tts_start;

    // Keeps the history's copy of the latest assistant message in step with `msg`.
    auto set_msg_content = [&](const Json& value) {
        msg["content"] = value;
        if (!CONVERSATION_HISTORY.empty() && CONVERSATION_HISTORY.back().is_object() &&
            CONVERSATION_HISTORY.back().value("role", Json()) == "assistant")
            CONVERSATION_HISTORY.back()["content"] = value;
    };

    // First-reply log.
    {
        std::string c = text::strip(content_of(msg));
        if (!c.empty()) logd("LLM raw: " + text::head(c, 200));
        Json tcs = msg.value("tool_calls", Json());
        if (tcs.is_array()) {
            for (const auto& tc : tcs) {
                Json f = tc.is_object() ? tc.value("function", Json::object()) : Json::object();
                std::string fname = f.is_object() ? py_str(f.value("name", Json())) : "None";
                std::string fargs = f.is_object() && f.contains("arguments") ? py_str(f["arguments"]) : "";
                logd("LLM tool call: " + fname + "(" + text::head(fargs, 100) + ")");
            }
        }
    }

    // ------------------------------------------------------------ tool loop
    const int max_turns = 5;
    int turn = 0;
    std::optional<std::string> reply;
    const int MAX_SEARCHES = 2;
    int search_count = 0;
    std::vector<std::string> searched_queries;
    int tool_loop_turns = 0;

    while (turn < max_turns) {
        Json tool_calls = msg.value("tool_calls", Json());
        bool found_answer = false;
        // Native calls with arguments.
        if (tool_calls.is_array() && !tool_calls.empty()) {
            Json kept = Json::array();
            for (const auto& tc : tool_calls) {
                const Json f = tc.is_object() ? tc.value("function", Json()) : Json();
                const Json args = f.is_object() ? f.value("arguments", Json()) : Json();
                if (args.is_string() && !text::strip(args.get<std::string>()).empty()) {
                    kept.push_back(tc);
                } else {
                    std::string n = f.is_object() && f.contains("name") ? py_str(f["name"]) : "?";
                    logd("Dropped native tool_call with empty args: " + n);
                }
            }
            tool_calls = kept.empty() ? Json() : kept;
        } else {
            tool_calls = Json();
        }
        // Calls written in the text.
        if (!non_empty(tool_calls)) {
            std::string content_str = text::strip(content_of(msg));
            std::vector<Json> raw_blocks;
            if (!content_str.empty()) raw_blocks = zandrel_tools::extract_tool_json_blocks(content_str);
            Json made = Json::array();
            if (!raw_blocks.empty()) {
                for (const auto& obj : raw_blocks) {
                    Json sanitized = Json::object();
                    Json a = obj.value("arguments", Json());
                    if (a.is_object() && !a.empty()) {
                        for (auto it = a.begin(); it != a.end(); ++it) {
                            const Json& v = it.value();
                            bool nullish = v.is_null() || (v.is_boolean() && !v.get<bool>());
                            if (v.is_string()) {
                                std::string t = text::lower(text::strip(v.get<std::string>()));
                                nullish = t == "null" || t == "none" || t == "false" || t.empty();
                            }
                            sanitized[it.key()] = nullish ? Json() : v;
                        }
                    }
                    Json nm = truthy(obj.value("tool", Json())) ? obj["tool"]
                              : truthy(obj.value("name", Json())) ? obj["name"]
                                                                      : Json("");
                    std::string clean = text::strip(text::replace_all(py_str(nm), " ", ""));
                    std::string id = zandrel_tools::new_call_id();
                    Json call = wire_call(id, clean, sanitized);
                    made.push_back(call);
                    turn_calls_[id] = call;
                }
                set_msg_content(raw_blocks.size() == 1 ? Json(json_text::dumps(raw_blocks[0]))
                                                       : Json(std::to_string(raw_blocks.size()) + " tool calls"));
                tool_calls = made;
            }
            if (!non_empty(tool_calls) && !content_str.empty()) {
                Json parsed = Json::array();
                for (auto& p : zandrel_tools::parse_tool_calls(content_str)) {
                    std::string id = py_str(p.value("id", Json("")));
                    turn_calls_[id] = wire_call(id, py_str(p.value("name", Json(""))), p.value("arguments", Json::object()));
                    parsed.push_back(p);
                }
                tool_calls = parsed;
            }
        }
        if (!non_empty(tool_calls)) {
            reply = text::strip(content_of(msg));
            break;
        }

        bool progress = false;
        for (const auto& call : tool_calls) {
            // Intake: name and arguments.
            Json name;
            Json args_val;
            if (call.is_object() && call.contains("function")) {
                const Json& f = call["function"];
                name = f.is_object() ? f.value("name", Json()) : Json();
                args_val = f.is_object() && f.contains("arguments") ? f["arguments"] : Json("{}");
            } else if (call.is_object()) {
                name = call.value("name", Json());
                args_val = call.contains("arguments") ? call["arguments"] : Json("{}");
            } else {
                name = py_str(call);
                args_val = "{}";
            }
            const std::string name_text = py_str(name);
            Json call_args;
            if (args_val.is_string()) {
                auto parsed = json_text::try_parse(args_val.get<std::string>());
                call_args = parsed ? *parsed : Json::object();
            } else {
                call_args = truthy(args_val) ? args_val : Json::object();
            }
            const bool is_web = name.is_string() && name.get<std::string>() == "web_search";
            // Query rescue.
            if (call_args.is_object() && is_web && !truthy(call_args.value("query", Json()))) {
                auto last = last_user_content_opt(CONVERSATION_HISTORY);
                if (last && !last->empty()) {
                    call_args["query"] = *last;
                    logd("Rescued empty " + name_text + " args from user text: " + text::head(*last, 60));
                }
            }
            // Argument test.
            std::optional<std::string> reason;
            if (call_args.is_object() && is_web) {
                std::string arg_val = text::strip(call_args.contains("query") ? py_str(call_args["query"]) : "");
                std::string low = text::lower(arg_val);
                if (text::length(arg_val) > 200) {
                    reason = "arg too long (" + std::to_string(text::length(arg_val)) + " chars)";
                } else {
                    for (const auto& pfx : kThinkingPrefixes) {
                        if (text::starts_with(low, pfx)) {
                            reason = "arg is thinking text: " + text::head(arg_val, 40);
                            break;
                        }
                    }
                    if (!reason && arg_val.find('\n') != std::string::npos) reason = "arg contains newlines";
                }
            }
            if (reason) {
                logd("Rejected garbage " + name_text + " args: " + *reason);
                std::string existing = text::strip(content_of(msg));
                // Real narration beside the refused call ends the loop; the call's own JSON
                // written as text is no answer.
                std::string narration = text::strip(zandrel_tools::strip_tool_call_text(std::string_view(existing)));
                if (text::length(narration) > 30 && !text::contains(text::lower(narration), "error") &&
                    !zandrel_tts::looks_like_tool_call_text(narration)) {
                    reply = narration;
                    logd("Using existing assistant content despite garbage tool call");
                    found_answer = true;
                    break;
                }
                std::string safe_result =
                    "Tool error: invalid arguments (" + *reason + "). Answer with the information already available.";
                zandrel_search::WebSearchRecord rec;
                rec.query = call_args.contains("query") ? py_str(call_args["query"]) : "";
                rec.result_text = safe_result;
                rec.success = false;
                rec.decision = "deny";
                rec.reason = "invalid_arguments: " + *reason;
                rec.error = *reason;
                if (hooks.record_web_search) hooks.record_web_search(rec);
                std::string id = zandrel_tools::new_call_id();
                turn_calls_[id] = wire_call(id, name_text, call_args);
                CONVERSATION_HISTORY.push_back(tool_message(safe_result, id));
                Json wire = mend_wire_history(CONVERSATION_HISTORY, turn_calls_);
                std::optional<Json> tl = active_tools();
                std::optional<std::string> ep = endpoint;
                Json r = llm_->chat(wire, tl, ep);
                msg = r.value("message", Json::object());
                CONVERSATION_HISTORY.push_back(msg);
                ++turn;
                continue;
            }

            // Gates and execution.
            if (call_args.is_object()) {
                for (auto it = call_args.begin(); it != call_args.end(); ++it)
                    if (is_null_like(it.value())) it.value() = Json();
            }
            logd("Executing tool: " + name_text + "(" + py_str(call_args) + ")");
            bool skip_execute = false;
            std::optional<std::string> result;
            if (name_text == "set_volume" && name.is_string()) {
                std::string lu = text::lower(last_user_content(CONVERSATION_HISTORY));
                bool asked = false;
                for (const auto& k : kVolumeKeywords) asked = asked || lu.find(k) != std::string::npos;
                if (!asked) {
                    result = "Volume not changed \u2014 the user did not request a volume adjustment. Answer the user's question now.";
                    logd("set_volume blocked: user did not ask for volume change");
                    skip_execute = true;
                }
            } else if (name_text == "session_search" && name.is_string()) {
                std::string lu = text::lower(last_user_content(CONVERSATION_HISTORY));
                if (!_is_recall_request(lu)) {
                    result = "No past-conversation search performed \u2014 the user is chatting, not asking to recall an earlier discussion. Respond to what they just said conversationally.";
                    logd("session_search blocked: user is chatting, not recalling");
                    skip_execute = true;
                }
            } else if (is_web) {
                std::string query = call_args.is_object() && call_args.contains("query")
                                        ? text::lower(text::strip(py_str(call_args["query"])))
                                        : "";
                auto deny = [&](const std::string& res, const std::string& why, const std::string& err) {
                    zandrel_search::WebSearchRecord rec;
                    rec.query = query;
                    rec.result_text = res;
                    rec.success = false;
                    rec.decision = "deny";
                    rec.reason = why;
                    rec.error = err;
                    if (hooks.record_web_search) hooks.record_web_search(rec);
                };
                if (search_count >= MAX_SEARCHES) {
                    result = "Search cap reached (" + std::to_string(MAX_SEARCHES) +
                             " searches on this question). Answer with the information already found.";
                    logd("Search cap hit \u2014 reusing prior results for '" + query + "'");
                    deny(*result, "search_cap", "search cap reached");
                    skip_execute = true;
                } else {
                    bool dup = false;
                    for (const auto& q : searched_queries)
                        if (_similar(query, q)) {
                            dup = true;
                            break;
                        }
                    if (dup) {
                        result = "Already searched for this query. Answer with the information already found.";
                        logd("Duplicate query blocked: '" + query + "'");
                        deny(*result, "duplicate_query", "duplicate query");
                        skip_execute = true;
                    } else {
                        searched_queries.push_back(query);
                        ++search_count;
                    }
                }
            }
            const std::string raw_query =
                call_args.is_object() && call_args.contains("query") ? py_str(call_args["query"]) : "";
            if (is_web && !online()) {
                result = "Tool blocked: device is offline.";
                zandrel_search::WebSearchRecord rec;
                rec.query = raw_query;
                rec.result_text = *result;
                rec.success = false;
                rec.decision = "deny";
                rec.reason = "offline";
                rec.error = "device offline";
                if (hooks.record_web_search) hooks.record_web_search(rec);
            } else if (!skip_execute) {
                try {
                    if (!tools_) throw std::runtime_error("tool executor not available");
                    result = tools_->execute(name_text, call_args);
                    if (is_web || (name.is_string() && name_text == "calculate")) progress = true;
                } catch (const std::exception& e) {
                    std::string msg_text = e.what();
                    result = "Tool error: " + text::head(msg_text, 150);
                    if (is_web) {
                        zandrel_search::WebSearchRecord rec;
                        rec.query = raw_query;
                        rec.result_text = *result;
                        rec.success = false;
                        rec.decision = "error";
                        rec.reason = "tool_error";
                        rec.error = text::head(msg_text, 300);
                        if (hooks.record_web_search) hooks.record_web_search(rec);
                    }
                }
            }
            std::string safe_result = result ? text::head(*result, 4000) : std::string("Tool completed.");
            logd("Tool result (" + name_text + "): " + text::head(safe_result, 200));
            Json id = call.is_object() ? call.value("id", Json()) : Json();
            std::string extracted_id;
            std::string idl = text::lower(text::strip(py_str(id)));
            if (!truthy(id) || idl == "none" || idl == "null") {
                extracted_id = zandrel_tools::new_call_id();
                turn_calls_[extracted_id] = wire_call(extracted_id, name_text, call_args);
            } else {
                extracted_id = py_str(id);
            }
            CONVERSATION_HISTORY.push_back(tool_message(safe_result, extracted_id));
        }

        // End of pass.
        if (found_answer) break;
        if (progress) {
            tool_loop_turns = 0;
        } else {
            ++tool_loop_turns;
            logd("Tool-loop escape: " + std::to_string(tool_loop_turns) + "/3 turns without new progress");
            if (tool_loop_turns >= 3) break;
        }
        Json cleaned = Json::array();
        for (auto& m : CONVERSATION_HISTORY) {
            if (m.is_object()) {
                if (!m.contains("content") || m["content"].is_null()) m["content"] = "";
                if (m["content"].is_string() && kErrorMarkers.count(m["content"].get<std::string>())) continue;
            }
            cleaned.push_back(m);
        }
        CONVERSATION_HISTORY = std::move(cleaned);
        double t_turn = now();
        resp = _llm_chat(CONVERSATION_HISTORY, active_tools(), endpoint, true, text);
        timing("llm.chat turn " + std::to_string(turn + 1), t_turn);
        msg = resp.message;
        CONVERSATION_HISTORY.push_back(msg);
        stream_spoken = resp.stream_spoken;
        stream_tts_start = resp.stream_tts_start;
        {
            std::string c = text::strip(content_of(msg));
            if (!c.empty()) logd("LLM raw (turn " + std::to_string(turn + 1) + "): " + text::head(c, 200));
            Json tcs = msg.value("tool_calls", Json());
            if (tcs.is_array()) {
                for (const auto& tc : tcs) {
                    Json f = tc.is_object() ? tc.value("function", Json::object()) : Json::object();
                    if (!f.is_object()) f = Json::object();
                    std::string fname = f.contains("name") ? py_str(f["name"]) : "None";
                    std::string fargs = f.contains("arguments") ? py_str(f["arguments"]) : "";
                    logd("LLM tool call (turn " + std::to_string(turn + 1) + "): " + fname + "(" +
                         text::head(fargs, 100) + ")");
                }
            }
        }
        ++turn;
    }

    // ------------------------------------------------------------ delivery
    if (!reply && non_empty(msg)) reply = text::strip(content_of(msg));
    std::string r = reply.value_or("");
    if (!r.empty() && text::contains(r, "<think>") && text::contains(r, "</think>"))
        r = text::strip(think_pattern().sub("", r));
    if (!r.empty()) {
        std::string before = r;
        r = zandrel_tools::strip_tool_call_text(std::string_view(r));
        if (r != before) logd("Stripped tool-call-as-text from reply: " + text::head(before, 80));
    }
    // The turn's tool results, taken before they leave the history.
    const std::string evidence = _tool_evidence_text();
    auto [screened_reply, flagged] = screen_with_evidence(r, text, evidence);
    r = screened_reply;
    logd("Final reply: " + text::head(r, 200));
    if (text::strip(r).empty() || is_client_error_marker(text::strip(r))) {
        r = FALLBACK_REPLY;
        flagged.clear();
    }
    {
        Json kept = Json::array();
        for (const auto& m : CONVERSATION_HISTORY)
            if (!(m.is_object() && m.value("role", Json()) == "tool")) kept.push_back(m);
        CONVERSATION_HISTORY = std::move(kept);
    }
    const std::string speak_lang = LAST_USER_LANGUAGE.empty() ? std::string("en") : LAST_USER_LANGUAGE;
    const bool has_window = static_cast<bool>(hooks.push_transcript);
    auto show = [&](const std::string& shown) {
        if (has_window) hooks.push_transcript(settings.ai_name + ": " + shown);
    };
    if (!stream_spoken) {
        show(r);
        double t_tts = now();
        if (!flagged.empty() && zandrel_tts::looks_like_tool_call_text(r)) {
            speak(FALLBACK_REPLY, speak_lang);
        } else {
            auto chunks = zandrel_tts::split_speech_chunks(r);
            if (chunks.size() > 1 && !zandrel_tts::looks_like_tool_call_text(r)) {
                if (!has_window && hooks.show_reply) hooks.show_reply(settings.ai_name + ": " + r);
                speak_chunks(chunks, speak_lang);
            } else {
                speak(r, speak_lang);
            }
        }
        timing("tts total", t_tts);
    } else {
        std::string full_text = content_of(msg);
        if (full_text.empty()) full_text = r;
        full_text = text::strip(full_text);
        std::string body = zandrel_tools::strip_tool_call_text(std::string_view(full_text));
        auto [screened, flagged2] = screen_with_evidence(body, text, evidence);
        if (text::strip(screened).empty() || is_client_error_marker(text::strip(screened))) {
            screened = FALLBACK_REPLY;
            flagged2.clear();
        }
        if (!flagged2.empty() && text::starts_with(screened, body) && text::length(screened) > text::length(body)) {
            std::string suffix = text::strip(screened.substr(body.size()));
            if (!suffix.empty()) speak(suffix, speak_lang);
        }
        show(screened);
        if (!has_window && hooks.show_reply) hooks.show_reply(settings.ai_name + ": " + screened);
        if (stream_tts_start) timing("tts total", *stream_tts_start);
        logd("Final reply: " + text::head(screened, 200));
    }

    append_log_line();

    auto phrase = zandrel_shutdown::match_shutdown_phrase(text);
    if (!phrase || phrase->empty()) return;
    log("Shutdown phrase detected: '" + *phrase + "'");
    speak(FAREWELL, "en");
    if (settings.gui_enabled && hooks.request_goodbye) {
        hooks.request_goodbye();
        return;
    }
    throw ExitRequest();
}

void Conversation::append_log_line() {
    const std::string log_date = clock_util::strftime_local("%Y-%m-%d");
    const fs::path log_file = settings.conversations_dir / (log_date + "_training.jsonl");
    std::ofstream out(log_file, std::ios::app | std::ios::binary);
    if (!out) throw std::runtime_error("cannot open conversation log " + log_file.string());
    const std::string line = conversation_log_line(clock_util::strftime_local("%Y%m%d_%H%M%S"), CONVERSATION_HISTORY);
    out << line << '\n';
    out.flush();
    if (!out) throw std::runtime_error("cannot write conversation log " + log_file.string());
}

}  // namespace zandrel_conversation
