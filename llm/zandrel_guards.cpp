/*
 * Supplies fixed prompt blocks for the model and screens finished replies for statements the
 * evidence does not carry. The tables of patterns and states are compiled once into a shared
 * constant object that the checks read. Screening first collects flags: claim patterns apply when
 * there is no evidence, place and event comparisons when there is, and the tax or legal check in
 * both cases. It then tidies the end of a flagged reply and picks at most one note by a fixed
 * precedence, while returning the full list of flags.
 */
#include "llm/zandrel_guards.h"

#include "platform/regex.h"
#include "platform/text.h"

#include <algorithm>
#include <set>

namespace zandrel_guards {

// The text speaks of tools "listed below" and of a CURRENT CONTEXT heading, so the prompt has to
// put the tool list after this block and use that exact heading.
const std::string CAPABILITY_EVIDENCE_GUARD =
    "=== CAPABILITIES & EVIDENCE (v5) ===\n"
    "- Only the tools listed below exist. You cannot monitor people, send or read messages, take future actions, "
    "or know anything outside the current context and tool results.\n"
    "- Use === CURRENT CONTEXT === for date, time, and location. Long-term memory and past-conversation snippets "
    "are background only, not current facts.\n"
    "- If the user explicitly asks to search or look something up, call web_search when available before "
    "answering; never substitute long-term memory for a requested live lookup.\n"
    "- Never invent clinics, doctors, credentials, citations, odds, prices, or future actions. If a claim is not "
    "in the user's words, the current context, or tool results, say you don't know or say the sources do not "
    "support it.\n"
    "- For tax or legal questions, give the full substantive answer you can, including the background and the "
    "reasoning; do not withhold it. End with a short, warm note that it is your best guidance and to "
    "double-check, and advise the user to seek out a tax or legal professional before acting.\n"
    "- Match a source's location to the location the user asked about. Never present another city's weather as "
    "local; if the sources are for somewhere else, say so.\n"
    "- For specific event details (a date, weekday, \"belated\" framing, or a superlative like \"most popular\"), "
    "only assert what the actual sources say. A single thin result is not enough to claim a specific day or a "
    "crowd favourite.\n"
    "\n";

const std::string EXPLICIT_SEARCH_HINT =
    "=== EXPLICIT SEARCH REQUEST ===\n"
    "The user explicitly asked for a live lookup. If web_search is available, call it now with a specific query "
    "before answering. Do not answer this question from biography or past-conversation memory alone.\n";

// Write these in lower case: they are compiled case-sensitively and tested against the lower-cased
// request, so a capital letter in a pattern's literal text could not match.
const std::vector<std::string> EXPLICIT_SEARCH_PATTERNS = {
    R"re(\bdo\s+a\s+(?:web\s+)?search\s+(?:on|for|about)\b)re",
    R"re(\b(?:search|look)\s+(?:it|that|this|them)\s+up\b)re",
    R"re(\bsearch\s+(?:the\s+(?:web|internet)|online)\b)re",
    R"re(\bgoogle\s+(?:it|that|this)\b)re",
    R"re(\b(?:check|find\s+out)\s+(?:it\s+)?online\b)re",
    R"re(\blook\s+up\s+(?:the|that|this|what|who|where|when|how|why)\b)re",
};

const std::string UNVERIFIED_WARNING =
    "I should be straight with you: I don't have a verified source for those specifics, so treat them as "
    "unverified.";
const std::string SOURCE_HONESTY_WARNING =
    "One quick caveat: the sources I found don't clearly match the place or event you asked about, so treat "
    "those details as unverified and check a local or primary source.";
// The note itself satisfies the referral pattern, so screening a reply that already ends with it
// does not append it a second time.
const std::string WARM_PROFESSIONAL_WARNING =
    "That's my best read based on what I know \u2014 I'd double-check the details before acting. Please seek out "
    "a tax or legal professional before making a decision.";

// The odds pattern needs a figure and a word such as "chance" within 80 characters of each other,
// in either order. Its lookbehind for the percent sign is there because in "70% chance" a percent
// sign followed by a space is no word boundary, so a plain boundary test would miss it. The kind
// in each pair becomes the flag name, and table order becomes flag order.
const std::vector<std::pair<std::string, std::string>> UNSUPPORTED_CLAIM_PATTERNS = {
    {"clinic",
     R"re(\b(?:clinic|hospital|medical\s+center|medical\s+centre|treatment\s+center)\s+(?:in|at|near|called|named)\s+[A-Z]|\b(?:at|in)\s+[A-Z][A-Za-z'’\-]+\s+(?:clinic|hospital|medical\s+center|medical\s+centre)\b)re"},
    {"doctor",
     R"re(\b(?:dr\.?|doctor|physician|surgeon|specialist)\s+[A-Z][A-Za-z'’\-]+|\b[A-Z][A-Za-z'’\-]+\s+(?:is|was)\s+(?:a|an|the)\s+(?:doctor|physician|surgeon|specialist)\b)re"},
    {"credential", R"re(\b(?:board[- ]certified|licensed|certified|M\.?D\.?|Ph\.?D\.?)\b)re"},
    {"citation",
     R"re(\b(?:according to|based on|as reported by)\b|\b(?:study|report|paper|article|blog|journal)\s+(?:by|from|at|in)\s+[A-Z]|\b(?:published|reported|documented)\s+(?:by|in|at)\s+[A-Z])re"},
    {"odds",
     R"re(\b(?:50\s*/\s*50|fifty[- ]fifty|one in \w+|\d{1,3}\s*(?:%|percent))(?:\b|(?<=%))(?=[\s\S]{0,80}\b(?:chance|odds|survival|success|risk|probability)\b)|\b(?:chance|odds|survival|success|risk|probability)\b[\s\S]{0,80}\b(?:\d{1,3}\s*(?:%|percent)|50\s*/\s*50|fifty[- ]fifty)(?:\b|(?<=%)))re"},
    {"future_action",
     R"re(\bI(?:'ll| will| can| could| am going to)\s+(?:check|monitor|watch|contact|message|text|call|email|follow up|keep an eye on)\b|\bI(?:'m| am)\s+(?:monitoring|watching|tracking|keeping an eye on)\b|\b(?:I|we)\s+(?:will|can)\s+(?:send|notify|remind)\s+you\b)re"},
};

// One hit of one pattern is enough to raise the flag, so a reply that merely mentions a court or a
// deduction counts as well.
const std::vector<std::string> TAX_LEGAL_PATTERNS = {
    R"re(\b(?:tax|taxes|taxable|taxation|taxpayer|irs|internal\s+revenue)\b)re",
    R"re(\bschedule\s+m-?2\b)re",
    R"re(\b1120-?s\b)re",
    R"re(\b(?:deduction|deductible|write[- ]?off)\b)re",
    R"re(\b(?:capital|net)\s+loss(?:es)?\b)re",
    R"re(\bloss(?:es)?\s+(?:limit|limited|limitation)\b)re",
    R"re(\b(?:legal|lawyer|attorney|court|litigation|statute)\b)re",
};

// Three patterns and the state normaliser are built from this table. Both columns must stay lower
// case, since lookups compare against lower-cased text; the abbreviation pattern makes its own
// upper-case copy of the codes.
const std::vector<std::pair<std::string, std::string>> _STATE_ABBREVIATIONS = {
    {"ak", "alaska"},         {"al", "alabama"},        {"ar", "arkansas"},       {"az", "arizona"},
    {"ca", "california"},     {"co", "colorado"},       {"ct", "connecticut"},    {"dc", "district of columbia"},
    {"de", "delaware"},       {"fl", "florida"},        {"ga", "georgia"},        {"hi", "hawaii"},
    {"ia", "iowa"},           {"id", "idaho"},          {"il", "illinois"},       {"in", "indiana"},
    {"ks", "kansas"},         {"ky", "kentucky"},       {"la", "louisiana"},      {"ma", "massachusetts"},
    {"md", "maryland"},       {"me", "maine"},          {"mi", "michigan"},       {"mn", "minnesota"},
    {"mo", "missouri"},       {"ms", "mississippi"},    {"mt", "montana"},        {"nc", "north carolina"},
    {"nd", "north dakota"},   {"ne", "nebraska"},       {"nh", "new hampshire"},  {"nj", "new jersey"},
    {"nm", "new mexico"},     {"nv", "nevada"},         {"ny", "new york"},       {"oh", "ohio"},
    {"ok", "oklahoma"},       {"or", "oregon"},         {"pa", "pennsylvania"},   {"ri", "rhode island"},
    {"sc", "south carolina"}, {"sd", "south dakota"},   {"tn", "tennessee"},      {"tx", "texas"},
    {"ut", "utah"},           {"va", "virginia"},       {"vt", "vermont"},        {"wa", "washington"},
    {"wi", "wisconsin"},      {"wv", "west virginia"},  {"wy", "wyoming"},
};

namespace {

// Looked for as plain substrings of the lower-cased question, so "rain" also hits "rainy" and
// "storm" also hits "thunderstorm".
const std::vector<std::string> WEATHER_TERMS = {"weather", "forecast", "rain",  "snow", "temperature",
                                                "humidity", "storm",   "drizzle", "sleet"};

const std::string WEEKDAY_ALT = "sunday|monday|tuesday|wednesday|thursday|friday|saturday";

// Keeps the order of the items, which matters because an alternation tries its branches from left
// to right; escaping keeps each item literal.
std::string join_escaped(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += '|';
        out += regex::escape(items[i]);
    }
    return out;
}

// Everything compiled once, on first use.
struct Compiled {
    std::vector<regex::Regex> explicit_search;
    std::vector<std::pair<std::string, regex::Regex>> claims;
    std::vector<regex::Regex> tax_legal;
    regex::Regex referral;
    // Must stay declared before the expression built from it, because members are initialised in
    // declaration order whatever the constructor's list says.
    std::string place_pattern;
    regex::Regex place;
    regex::Regex state_name;
    regex::Regex state_abbr;
    std::vector<regex::Regex> events;

    // Group 1 takes one to three capitalised words and group 2 a state code or name in any letter
    // case: "Springfield, IL" gives "Springfield" and "IL". The comma is optional, but white space
    // before the state is required.
    static std::string build_place_pattern() {
        std::vector<std::string> tokens;
        for (const auto& [code, name] : _STATE_ABBREVIATIONS) {
            tokens.push_back(code);
            tokens.push_back(name);
        }
        // Longest tokens first, so that "indiana" is tried before "in"; the stable sort keeps
        // table order among equal lengths and so makes the pattern the same on each run.
        std::stable_sort(tokens.begin(), tokens.end(),
                         [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        return R"re(\b([A-Z][A-Za-z'’\-]+(?:\s+[A-Z][A-Za-z'’\-]+){0,2}),?\s+()re" + ("(?i:" + join_escaped(tokens) + ")") +
               R"re()\b)re";
    }
    // Matches a name in any letter case. The word boundaries keep "kansas" from being found inside
    // "Arkansas", and "West Virginia" is consumed whole, so it does not yield "virginia" as well.
    static std::string build_state_name_pattern() {
        std::vector<std::string> names;
        for (const auto& p : _STATE_ABBREVIATIONS) names.push_back(p.second);
        std::sort(names.begin(), names.end());
        return R"re(\b(?i:)re" + join_escaped(names) + R"re()\b)re";
    }
    // Codes match in upper case only: in lower case, ordinary words such as "in", "or", "me" and
    // "ok" would be read as states.
    static std::string build_state_abbr_pattern() {
        std::vector<std::string> codes;
        for (const auto& p : _STATE_ABBREVIATIONS) codes.push_back(text::upper(p.first));
        std::sort(codes.begin(), codes.end());
        return R"re(\b()re" + join_escaped(codes) + R"re()\b)re";
    }

    // The gaps in the referral pattern exclude full stops, so the advice, the word "tax" or
    // "legal" and the profession must stand in one sentence, as in "talk to a tax attorney".
    Compiled()
        : referral(R"re(\b(?:seek out|consult|check with|talk to|see)\b[^.]{0,80}\b(?:tax|legal)\b[^.]{0,40}\b(?:professional|advisor|attorney|accountant|cpa)\b)re",
                   regex::IGNORECASE),
          place_pattern(build_place_pattern()),
          place(place_pattern),
          state_name(build_state_name_pattern()),
          state_abbr(build_state_abbr_pattern()) {
        for (const auto& p : EXPLICIT_SEARCH_PATTERNS) explicit_search.emplace_back(p);
        for (const auto& [kind, p] : UNSUPPORTED_CLAIM_PATTERNS) claims.emplace_back(kind, regex::Regex(p, regex::IGNORECASE));
        for (const auto& p : TAX_LEGAL_PATTERNS) tax_legal.emplace_back(p, regex::IGNORECASE);
        // Group 1 of an event pattern is the detail that gets looked up in the evidence, so a new
        // pattern needs that group. Here it is a weekday within 100 characters after the verb:
        // "happened last Friday" captures "Friday".
        events.emplace_back(R"re(\b(?:occurred|happened|took place|was held|celebrated|broadcast|streamed)\b[\s\S]{0,100}?\b()re" +
                                WEEKDAY_ALT + R"re()\b)re",
                            regex::IGNORECASE);
        events.emplace_back(R"re(\b(belated)\b)re", regex::IGNORECASE);
        events.emplace_back(R"re(\b(most popular|talk of the night|record[- ]?breaking|biggest|best)\b)re",
                            regex::IGNORECASE);
    }
};

// Built on the first call instead of at program start, so the constant tables above are ready by
// then, provided no static initialiser in another file calls in earlier. The language makes this
// first construction thread-safe.
const Compiled& compiled() {
    static const Compiled c;
    return c;
}

bool blank(std::string_view s) { return text::strip(s).empty(); }

}  // namespace

const std::string& _place_pattern() { return compiled().place_pattern; }

bool explicit_search_request(std::string_view text_in) {
    std::string lowered = text::lower(text_in);
    for (const auto& re : compiled().explicit_search)
        if (re.test(lowered)) return true;
    return false;
}

std::string build_explicit_search_hint(std::string_view text_in, bool is_recall) {
    if (is_recall) return {};
    return explicit_search_request(text_in) ? EXPLICIT_SEARCH_HINT : std::string();
}

// Brings both spellings to one form for comparison: " TX " and "Texas" both give "texas". Text
// that is no known code comes back trimmed and in lower case.
std::string _normalise_state(std::string_view value) {
    std::string v = text::lower(text::strip(value));
    for (const auto& [code, name] : _STATE_ABBREVIATIONS)
        if (code == v) return name;
    return v;
}

// Applies only when there is evidence and the question has a weather word; one place that does not
// fit is enough for true. For "weather in Austin, TX" the wanted set is {texas}, so "Austin,
// Texas" in the evidence passes and "Denver, CO" gives true. Evidence in which no place is
// recognised gives false.
bool _location_mismatch(std::string_view user_text, std::string_view evidence_text) {
    if (blank(evidence_text)) return false;
    std::string asked = text::lower(user_text);
    bool weather = std::any_of(WEATHER_TERMS.begin(), WEATHER_TERMS.end(),
                               [&](const std::string& t) { return asked.find(t) != std::string::npos; });
    if (!weather) return false;
    const Compiled& c = compiled();
    std::set<std::string> user_states;
    for (const auto& m : c.state_name.finditer(user_text)) user_states.insert(_normalise_state(m.str(0)));
    for (const auto& m : c.state_abbr.finditer(user_text)) user_states.insert(_normalise_state(m.str(1)));
    for (const auto& m : c.place.finditer(evidence_text)) {
        std::string place = m.str(1);
        std::string state = _normalise_state(m.str(2));
        // When the question names a state, only states are compared and the city is ignored.
        // Without one, the city found in the evidence must occur somewhere in the question.
        if (!user_states.empty()) {
            if (!user_states.count(state)) return true;
        } else if (asked.find(text::lower(place)) == std::string::npos) {
            return true;
        }
    }
    return false;
}

// A detail counts as supported when its words occur anywhere in the evidence, ignoring case; the
// first one that does not ends the search. Blank evidence gives false because there is nothing to
// compare with, and the claim patterns cover that case.
bool _unsupported_event_claim(std::string_view reply, std::string_view evidence_text) {
    if (blank(evidence_text)) return false;
    std::string evidence = text::lower(evidence_text);
    for (const auto& re : compiled().events)
        for (const auto& m : re.finditer(reply))
            if (evidence.find(text::lower(m.str(1))) == std::string::npos) return true;
    return false;
}

bool _has_tax_legal_signal(std::string_view s) {
    for (const auto& re : compiled().tax_legal)
        if (re.test(s)) return true;
    return false;
}

bool _has_professional_referral(std::string_view s) { return compiled().referral.test(s); }

// The claim kinds and the two source comparisons never appear together, since the former need
// blank evidence and the latter return false on it. The tax or legal flag can join either group
// and comes last.
std::vector<std::string> scan_reply(std::string_view reply, std::string_view evidence_text, std::string_view user_text) {
    std::vector<std::string> flags;
    if (reply.empty()) return flags;
    if (blank(evidence_text)) {
        for (const auto& [kind, re] : compiled().claims)
            if (re.test(reply)) flags.push_back(kind);
    }
    if (_location_mismatch(user_text, evidence_text)) flags.emplace_back("location_mismatch");
    if (_unsupported_event_claim(reply, evidence_text)) flags.emplace_back("unsupported_event_claim");
    if (_has_tax_legal_signal(reply)) flags.emplace_back("tax_legal");
    return flags;
}

// For example, "There is a 70% chance of rain" without evidence gets the flag "odds", then a full
// stop, a blank line and the unverified note.
std::pair<std::string, std::vector<std::string>> screen_reply(std::string_view reply, std::string_view evidence_text,
                                                              std::string_view user_text) {
    std::vector<std::string> flags = scan_reply(reply, evidence_text, user_text);
    // An unflagged reply is returned exactly as given, trailing white space included; the tidying
    // below is for flagged ones.
    if (flags.empty()) return {std::string(reply), {}};
    std::string t = text::rstrip(reply);
    if (!t.empty() && !text::ends_with(t, ".") && !text::ends_with(t, "!") && !text::ends_with(t, "?")) t += '.';
    auto has = [&](const char* f) { return std::find(flags.begin(), flags.end(), f) != flags.end(); };
    // Precedence of the notes: tax or legal first, then the source caveat, then the unverified
    // note. A lower one is not added when a higher one applies, but its flag is still returned.
    if (has("tax_legal")) {
        // The reply already sends the user to a professional, so only the tidied text goes back.
        if (_has_professional_referral(t)) return {t, flags};
        return {t + "\n\n" + WARM_PROFESSIONAL_WARNING, flags};
    }
    if (has("location_mismatch") || has("unsupported_event_claim"))
        return {t + "\n\n" + SOURCE_HONESTY_WARNING, flags};
    return {t + "\n\n" + UNVERIFIED_WARNING, flags};
}

}  // namespace zandrel_guards
