// The Configuration record: the settings loaded once from config.yaml, read through
// accessors that give defaults, expand folder placeholders, clamp numbers and read flags by
// one of five rules, and written back whole through a temporary sibling.
//
// Values are Json values (text, integer, real, boolean, null, list, mapping) typed from the
// YAML by the YAML 1.1 scalar rules; keys keep file order, new keys go to the end.
// Thread-safe: every accessor takes the record's mutex; write-backs are serialised and each
// uses a unique temporary sibling.
#pragma once

#include "platform/json_text.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace zandrel_config {

namespace fs = std::filesystem;

struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Placeholder tokens and their folder texts, applied in this order.
struct Placeholders {
    std::string appdata, programdata, userprofile, documents_dir, script_dir, resource_dir;
};

// Bounds of what a document may hold: lists and mappings nested at most kMaxNesting deep
// (the writer refuses deeper records too), and at most kAliasBudget values copied for anchors
// and their aliases.
inline constexpr int kMaxNesting = 100;
inline constexpr std::size_t kAliasBudget = 100000;

// YAML text -> record (ordered Json object), read as the reference YAML 1.1 loader
// (python3-yaml's safe_load) reads it: merge keys ("<<") applied, CR, CR LF, LF and NEL line
// ends, quoted and block scalars read from the source, anchor names ended after their last
// letter, digit, "-" or "_", the tags "!!str", "!!null", "!!bool", "!!int" and "!!float" typing
// the text as the reference's constructors do. Throws ConfigError (with file line) on a
// document that cannot be parsed or that the reference refuses (an unclosed quote, directives
// without "---", a last key line without ":", a digit-less integer, a plain "<<" or "=" value,
// an anchor name used twice, a text its tag does not fit, an unknown tag), that exceeds the
// bounds above, holds a list or mapping as a key, an alias inside its own anchor or a second
// document, whose top level is not a mapping / empty, or where the parser and the reference
// could read different values (a block scalar whose lines the two would divide otherwise, an
// anchor name followed by indicators inside a flow collection, a tagged value the record
// cannot hold: an integer beyond 64 bits, a date, bytes, a set, pairs).
Json parse_yaml_record(const std::string& text);
// YAML text -> plain data (mappings, lists, scalars) of any top-level kind; an empty document
// is null. Same bounds and typing as parse_yaml_record; throws ConfigError on text that is not
// UTF-8, bad YAML or a second document.
Json parse_yaml_document(const std::string& text);
// Record -> YAML text in block style, record order, non-ASCII escaped in double quotes,
// texts quoted whenever the reference would not read them back as the same text; keys of 128
// written characters or more in the explicit "? key" form; an empty record is "{}".
// Throws ConfigError for a record nested deeper than kMaxNesting.
std::string dump_yaml_record(const Json& record);
// One YAML 1.1 plain scalar -> its typed value (true/yes/on..., null/~, ints, floats, text),
// in time linear in its length. Integers beyond 64 bits and digit-less forms ("0x_") stay
// texts here (the document reader refuses the latter).
Json type_plain_scalar(const std::string& s);

// The five flag rules.
bool lenient_flag(const Json& v);
bool text_flag(const Json& v);
bool typed_flag(const Json& v);
bool word_flag(const Json& v);
bool truth_flag(const Json& v);
// The scripting language's truth of a value.
bool truthy(const Json& v);
// Real-number conversion of cfg_float; no value when the value cannot be converted.
std::optional<double> to_float(const Json& v);
// Whole-number conversion of cfg_int: integers as they are, yes/no as 1/0, reals truncated and
// saturated at the 64-bit bounds, texts of a decimal integer; no value for anything else
// (NaN and infinities included).
std::optional<long long> to_whole(const Json& v);

class ConfigRecord {
public:
    ConfigRecord() : data_(Json::object()) {}

    // Record and file in use (no value: no config.yaml anywhere; write-backs return false).
    void set_path(std::optional<fs::path> path);
    std::optional<fs::path> path() const;
    void set_placeholders(Placeholders p);
    // Debug-level logger for "Config write failed: ..." (the main program's logd).
    void set_debug_log(std::function<void(const std::string&)> logd);
    void set_warning_log(std::function<void(const std::string&)> logw);

    // Loads CONFIG_PATH (absent or missing file: empty record), first removing temporary
    // siblings that a killed write-back left. Throws ConfigError.
    void load();
    // Loads file as it stands without making it the file to write (path() is not changed).
    // Throws ConfigError.
    void load_from(const fs::path& file);
    void load_text(const std::string& yaml_text);

    // cfg: the stored value (present-with-null stays null), else the default; texts expanded.
    Json cfg(const std::string& key, const Json& def = "") const;
    // cfg as text: a non-text value gives its text form; null gives "".
    std::string cfg_str(const std::string& key, const std::string& def = "") const;
    double cfg_float(const std::string& key, double def, double low, double high) const;
    // Whole number: the value as integer (texts parsed, reals truncated and saturated at the
    // 64-bit bounds), else def (also for NaN and infinities).
    long long cfg_int(const std::string& key, long long def) const;
    bool _cfg_bool(const std::string& key, bool def = false) const;
    std::map<std::string, double> capture_timing() const;
    bool _v5_guardrails_enabled() const;
    double _v5_memory_min_similarity() const;
    bool calculator_enabled() const;

    bool has(const std::string& key) const;
    // The raw stored value without expansion (no value when absent).
    std::optional<Json> raw(const std::string& key) const;
    // Changes the record in memory only.
    void set(const std::string& key, Json value);
    void erase(const std::string& key);
    Json snapshot() const;

    bool _set_config(const std::string& key, Json value);
    bool _persist_config();

    std::string expand(const std::string& s) const;

private:
    mutable std::mutex mu_;
    std::mutex write_mu_;
    Json data_;
    std::optional<fs::path> path_;
    Placeholders ph_;
    std::function<void(const std::string&)> logd_;
    std::function<void(const std::string&)> logw_;
};

}  // namespace zandrel_config
