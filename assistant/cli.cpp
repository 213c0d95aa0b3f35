/*
 * Turns the command line into a filled Args, or into the text and exit status for the caller to
 * use; nothing here prints or exits. One option table drives everything: usage and help format its
 * rows, and parse matches each token against it. A match is resolved to its row first, so the
 * setters see only full long names, however the user typed the option. Words that fit no row are
 * gathered and reported together at the end.
 */
#include "assistant/cli.h"

#include "platform/text.h"

#include <cmath>
#include <functional>

namespace zandrel_cli {

namespace {

// Flag takes no value, Text and Number take exactly one. Number values all land in wake_test, so a
// second Number option needs its own handling in parse.
enum class Kind { Text, Flag, Number };

// short_name is dereferenced without a null test, so a row without a short form must hold "".
struct Option {
    const char* short_name;  // "" when none
    const char* long_name;
    Kind kind;
    const char* metavar;
    const char* help;
};

// Built once and never changed, so parse can keep pointers to the rows. Row order is also the
// order in usage, help and the ambiguity message.
const std::vector<Option>& options() {
    static const std::vector<Option> opts = {
        {"", "--engine", Kind::Text, "ENGINE", "Engine binary path (from bootstrapper)"},
        {"", "--model", Kind::Text, "MODEL", "Model filename (from bootstrapper)"},
        {"", "--model-tier", Kind::Text, "MODEL_TIER", "Model tier: 'large' (GPU) or 'small' (CPU) (from bootstrapper)"},
        {"", "--default-model", Kind::Text, "DEFAULT_MODEL",
         "Initial active model in dual mode: 'large' or 'small' (from bootstrapper)"},
        {"", "--llm-url", Kind::Text, "LLM_URL", "Primary LLM endpoint URL (from bootstrapper)"},
        {"", "--llm-url-small", Kind::Text, "LLM_URL_SMALL", "Small model URL for dual-mode dropdown (from bootstrapper)"},
        {"", "--whisper-url", Kind::Text, "WHISPER_URL", "Whisper endpoint URL (from bootstrapper)"},
        {"", "--asr-language", Kind::Text, "ASR_LANGUAGE",
         "Whisper spoken language: auto (default), es, en, ... (from config)"},
        {"", "--searxng-url", Kind::Text, "SEARXNG_URL", "SearXNG URL (from bootstrapper)"},
        {"-i", "--interactive", Kind::Flag, "", "Text REPL mode instead of voice"},
        {"", "--gui", Kind::Flag, "", "Force GUI window mode (Tk)"},
        {"", "--no-gui", Kind::Flag, "", "Force console mode (no GUI window)"},
        {"", "--debug", Kind::Flag, "", "Verbose console output"},
        {"", "--wait", Kind::Flag, "", "Wait for keypress before exiting (keeps console open)"},
        {"", "--wake-test", Kind::Number, "WAKE_TEST",
         "Run wake word self-test for N seconds, then exit (logs mic RMS + model score every 2s)"},
        {"", "--theme", Kind::Text, "THEME", "Theme pack directory (themes/{name}/ or absolute path)"},
    };
    return opts;
}

// A new Text option needs a row in the table and a branch here: a name without a branch is dropped
// silently. A repeated option overwrites the earlier value.
void assign(Args& a, const std::string& name, const std::string& value) {
    if (name == "--engine") a.engine = value;
    else if (name == "--model") a.model = value;
    else if (name == "--model-tier") a.model_tier = value;
    else if (name == "--default-model") a.default_model = value;
    else if (name == "--llm-url") a.llm_url = value;
    else if (name == "--llm-url-small") a.llm_url_small = value;
    else if (name == "--whisper-url") a.whisper_url = value;
    else if (name == "--asr-language") a.asr_language = value;
    else if (name == "--searxng-url") a.searxng_url = value;
    else if (name == "--theme") a.theme = value;
}

// Flags are only ever switched on, and --gui together with --no-gui sets both: the choice between
// them is not made here.
void set_flag(Args& a, const std::string& name) {
    if (name == "--interactive") a.interactive = true;
    else if (name == "--gui") a.gui = true;
    else if (name == "--no-gui") a.no_gui = true;
    else if (name == "--debug") a.debug = true;
    else if (name == "--wait") a.wait = true;
}

// Gives "-i, --interactive" or "--theme THEME"; an option with both a short name and a value shows
// its metavar after each form.
std::string option_display(const Option& o) {
    std::string s;
    auto one = [&](const char* n) {
        std::string r = n;
        if (o.kind != Kind::Flag) r += std::string(" ") + o.metavar;
        return r;
    };
    if (*o.short_name) s = one(o.short_name) + ", ";
    return s + one(o.long_name);
}

// A negative number is a value, not an option.
bool looks_like_option(const std::string& s) {
    // A lone "-" counts as a value too.
    if (s.size() < 2 || s[0] != '-') return false;
    double d;
    return !text::parse_double(s, d);
}

}  // namespace

std::string usage(const std::string& prog) {
    std::string u = "usage: " + prog + " [-h]";
    for (const auto& o : options()) {
        const char* n = *o.short_name ? o.short_name : o.long_name;
        u += " [";
        u += n;
        if (o.kind != Kind::Flag) u += std::string(" ") + o.metavar;
        u += "]";
    }
    return u + "\n";
}

std::string help(const std::string& prog) {
    std::string h = usage(prog) + "\n" + DESCRIPTION + "\n\noptions:\n";
    auto line = [&](const std::string& left, const std::string& text) {
        std::string l = "  " + left;
        // Help texts start at column 24. "  --gui" is 7 characters and gets 17 spaces; "
        // --default-model DEFAULT_MODEL" is 31, so its text moves to the next line.
        if (l.size() < 24) l += std::string(24 - l.size(), ' ');
        else l += "\n" + std::string(24, ' ');
        h += l + text + "\n";
    };
    line("-h, --help", "show this help message and exit");
    for (const auto& o : options()) line(option_display(o), o.help);
    return h;
}

// Ends in one of three ways: args set, status 0 with help in out, or status 2 with the message in
// err. argv[0] is skipped.
ParseResult parse(const std::vector<std::string>& argv, const std::string& prog) {
    ParseResult r;
    Args a;
    auto fail = [&](const std::string& msg) {
        r.args.reset();
        r.exit_status = 2;
        r.err = usage(prog) + prog + ": error: " + msg + "\n";
        return r;
    };
    std::vector<std::string> unknown;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        std::string tok = argv[i];
        // Help wins over unknown words seen earlier, since those are reported only after the loop;
        // an error that fails at once still comes first.
        if (tok == "-h" || tok == "--help") {
            r.exit_status = 0;
            r.out = help(prog);
            return r;
        }
        // No positional arguments exist, so whatever follows "--" is reported as unrecognized.
        if (tok == "--") {
            for (std::size_t j = i + 1; j < argv.size(); ++j) unknown.push_back(argv[j]);
            break;
        }
        const Option* opt = nullptr;
        std::optional<std::string> inline_value;
        if (tok.rfind("--", 0) == 0) {
            std::string name = tok;
            auto eq = tok.find('=');
            // Splits at the first "=" only: "--theme=a=b" gives the value "a=b", and "--theme=" an
            // empty value that still counts as given.
            if (eq != std::string::npos) {
                name = tok.substr(0, eq);
                inline_value = tok.substr(eq + 1);
            }
            std::vector<const Option*> matches;
            for (const auto& o : options()) {
                // An exact name beats prefixes, otherwise "--model" would clash with
                // "--model-tier". Shortened names work while unique: "--eng" is --engine, but
                // "--mod" is ambiguous.
                if (name == o.long_name) {
                    matches = {&o};
                    break;
                }
                if (std::string(o.long_name).rfind(name, 0) == 0) matches.push_back(&o);
            }
            // Help has no row in the table, so its shortened forms are matched by hand.
            if (name == "--h" || name == "--he" || name == "--hel") {
                r.exit_status = 0;
                r.out = help(prog);
                return r;
            }
            if (matches.size() > 1) {
                std::string names;
                for (auto* m : matches) names += std::string(names.empty() ? "" : ", ") + m->long_name;
                return fail("ambiguous option: " + name + " could match " + names);
            }
            if (matches.empty()) {
                unknown.push_back(tok);
                continue;
            }
            opt = matches[0];
        } else if (tok.size() >= 2 && tok[0] == '-' && looks_like_option(tok)) {
            std::string name = tok.substr(0, 2);
            for (const auto& o : options())
                if (name == o.short_name) opt = &o;
            if (!opt) {
                unknown.push_back(tok);
                continue;
            }
            if (tok.size() > 2) {
                if (opt->kind == Kind::Flag) {
                    // "-ih" style bundles are not offered; treat the rest as unknown.
                    unknown.push_back(tok);
                    continue;
                }
                inline_value = tok.substr(2);
            }
        } else {
            unknown.push_back(tok);
            continue;
        }

        std::string shown = *opt->short_name ? std::string(opt->short_name) + "/" + opt->long_name : opt->long_name;
        if (opt->kind == Kind::Flag) {
            // A flag refuses a value, so "--gui=1" is an error.
            if (inline_value) return fail("argument " + shown + ": ignored explicit argument '" + *inline_value + "'");
            set_flag(a, opt->long_name);
            continue;
        }
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else {
            // "--theme --gui" fails instead of taking "--gui" as the theme, while "--wake-test -5"
            // takes -5. A text value starting with a dash has to be given as "--theme=-x".
            if (i + 1 >= argv.size() || looks_like_option(argv[i + 1]))
                return fail(std::string("argument ") + shown + ": expected one argument");
            // Moves past the value so the loop does not read it again as an option.
            value = argv[++i];
        }
        if (opt->kind == Kind::Number) {
            double d;
            if (!text::parse_double(value, d)) return fail(std::string("argument ") + shown + ": invalid float value: '" + value + "'");
            a.wake_test = d;
        } else {
            assign(a, opt->long_name, value);
        }
    }
    if (!unknown.empty()) {
        std::string s;
        for (const auto& u : unknown) s += (s.empty() ? "" : " ") + u;
        return fail("unrecognized arguments: " + s);
    }
    // Args are handed over only here, so a failed parse never exposes half-filled ones.
    r.args = a;
    return r;
}

}  // namespace zandrel_cli
