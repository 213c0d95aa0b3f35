#include "branding/zandrel_config.h"

#include "platform/fs_util.h"
#include "platform/json_text.h"
#include "platform/text.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>
#include <regex>
#include <sstream>

namespace zandrel_config {

namespace {

// YAML 1.1 resolver patterns for plain scalars (the classic loader's set).
const std::regex& bool_re() {
    static const std::regex r("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
    return r;
}
const std::regex& null_re() {
    static const std::regex r("~|null|Null|NULL|");
    return r;
}
const std::regex& int_re() {
    static const std::regex r(
        "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|"
        "[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+");
    return r;
}
const std::regex& float_re() {
    static const std::regex r(
        "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9_]+(?:[eE][-+][0-9]+)?|"
        "[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
    return r;
}
const std::regex& timestamp_re() {
    static const std::regex r(
        "[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?"
        "(?:(?:[Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\\.[0-9]*)?"
        "(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)?");
    return r;
}

std::string without_underscores(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

Json sexagesimal(std::string s, bool is_float) {
    int sign = 1;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        if (s[0] == '-') sign = -1;
        s.erase(0, 1);
    }
    double value = 0;
    for (const auto& part : text::split(s, ":")) value = value * 60 + std::stod(part);
    if (is_float) return sign * value;
    return static_cast<long long>(sign * value);
}

Json node_to_json(const YAML::Node& n) {
    switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
        return nullptr;
    case YAML::NodeType::Scalar:
        if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return n.Scalar();
        return type_plain_scalar(n.Scalar());
    case YAML::NodeType::Sequence: {
        Json arr = Json::array();
        for (const auto& item : n) arr.push_back(node_to_json(item));
        return arr;
    }
    case YAML::NodeType::Map: {
        Json obj = Json::object();
        for (const auto& kv : n) {
            Json key = node_to_json(kv.first);
            std::string k = key.is_string() ? key.get<std::string>() : json_text::dumps(key);
            obj[k] = node_to_json(kv.second);
        }
        return obj;
    }
    }
    return nullptr;
}

// --- writer -----------------------------------------------------------------

bool needs_quotes(const std::string& s) {
    if (s.empty()) return true;
    Json typed = type_plain_scalar(s);
    if (!typed.is_string()) return true;
    if (s[0] >= '0' && s[0] <= '9' && std::regex_match(s, timestamp_re())) return true;
    static const std::string indicators = "-?:,[]{}#&*!|>'\"%@`";
    if (indicators.find(s[0]) != std::string::npos) {
        // "-", "?" and ":" start a plain scalar only when followed by a non-space.
        bool ok = (s[0] == '-' || s[0] == '?' || s[0] == ':') && s.size() > 1 && s[1] != ' ';
        if (!ok) return true;
    }
    if (s.front() == ' ' || s.back() == ' ') return true;
    if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return true;
    if (s.back() == ':') return true;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

bool needs_double_quotes(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7f) return true;
    return false;
}

std::string double_quoted(const std::string& s) {
    std::string out = "\"";
    for (char32_t cp : text::to_u32(s)) {
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case 0: out += "\\0"; break;
        default:
            if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0xff)) out += text::format("\\x%02X", unsigned(cp));
            else if (cp > 0xff && cp <= 0xffff) out += text::format("\\u%04X", unsigned(cp));
            else if (cp > 0xffff) out += text::format("\\U%08X", unsigned(cp));
            else out += static_cast<char>(cp);
        }
    }
    return out + "\"";
}

std::string scalar_text(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isnan(d)) return ".nan";
        if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
        std::string r = json_text::float_repr(d);
        // The YAML 1.1 float form needs a dot before an exponent ("1.0e+16").
        auto e = r.find('e');
        if (e != std::string::npos && r.find('.') == std::string::npos) r.insert(e, ".0");
        return r;
    }
    std::string s = v.get<std::string>();
    if (needs_double_quotes(s)) return double_quoted(s);
    if (needs_quotes(s)) return "'" + text::replace_all(s, "'", "''") + "'";
    return s;
}

void emit(std::ostringstream& out, const Json& v, int indent);

std::string key_text(const std::string& k) { return scalar_text(Json(k)); }

void emit_map(std::ostringstream& out, const Json& obj, int indent) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        out << std::string(indent, ' ') << key_text(it.key()) << ':';
        const Json& v = it.value();
        if (v.is_object() && !v.empty()) {
            out << '\n';
            emit_map(out, v, indent + 2);
        } else if (v.is_array() && !v.empty()) {
            out << '\n';
            emit(out, v, indent);  // block lists sit at the key's own indentation
        } else {
            out << ' ';
            if (v.is_object()) out << "{}";
            else if (v.is_array()) out << "[]";
            else out << scalar_text(v);
            out << '\n';
        }
    }
}

void emit_list(std::ostringstream& out, const Json& arr, int indent) {
    for (const auto& item : arr) {
        out << std::string(indent, ' ') << '-';
        if (item.is_object() && !item.empty()) {
            std::ostringstream inner;
            emit_map(inner, item, indent + 2);
            std::string s = inner.str();
            out << ' ' << s.substr(indent + 2);
        } else if (item.is_array() && !item.empty()) {
            std::ostringstream inner;
            emit_list(inner, item, indent + 2);
            std::string s = inner.str();
            out << ' ' << s.substr(indent + 2);
        } else {
            out << ' ';
            if (item.is_object()) out << "{}";
            else if (item.is_array()) out << "[]";
            else out << scalar_text(item);
            out << '\n';
        }
    }
}

void emit(std::ostringstream& out, const Json& v, int indent) {
    if (v.is_object()) emit_map(out, v, indent);
    else emit_list(out, v, indent);
}

}  // namespace

Json type_plain_scalar(const std::string& s) {
    // Cheap guards keep ordinary texts away from the resolver patterns.
    if (s.size() <= 4 && std::regex_match(s, null_re())) return nullptr;
    if (s.size() <= 5 && std::regex_match(s, bool_re())) {
        char c = s[0];
        return c == 'y' || c == 'Y' || c == 't' || c == 'T' || (s.size() == 2 && (c == 'o' || c == 'O'));
    }
    static const std::string numeric_start = "+-.0123456789";
    if (numeric_start.find(s[0]) == std::string::npos) return s;
    if (std::regex_match(s, int_re())) {
        std::string v = without_underscores(s);
        if (v.find(':') != std::string::npos) return sexagesimal(v, false);
        int sign = 1;
        std::string digits = v;
        if (digits[0] == '-' || digits[0] == '+') {
            if (digits[0] == '-') sign = -1;
            digits.erase(0, 1);
        }
        try {
            long long n;
            if (digits.rfind("0b", 0) == 0) n = std::stoll(digits.substr(2), nullptr, 2);
            else if (digits.rfind("0x", 0) == 0) n = std::stoll(digits.substr(2), nullptr, 16);
            else if (digits.size() > 1 && digits[0] == '0') n = std::stoll(digits, nullptr, 8);
            else n = std::stoll(digits);
            return sign * n;
        } catch (const std::out_of_range&) {
            return std::stod(v);
        }
    }
    if (std::regex_match(s, float_re())) {
        std::string v = text::lower(without_underscores(s));
        if (v.find(".inf") != std::string::npos)
            return v[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        if (v.find(".nan") != std::string::npos) return std::numeric_limits<double>::quiet_NaN();
        if (v.find(':') != std::string::npos) return sexagesimal(v, true);
        return std::stod(v);
    }
    return s;
}

Json parse_yaml_record(const std::string& raw) {
    std::string t = raw;
    if (t.rfind("\xEF\xBB\xBF", 0) == 0) t.erase(0, 3);
    YAML::Node doc;
    try {
        doc = YAML::Load(t);
    } catch (const YAML::Exception& e) {
        throw ConfigError(text::format("line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg.c_str()));
    }
    Json v = node_to_json(doc);
    if (v.is_object()) return v;
    if (!truthy(v)) return Json::object();
    throw ConfigError("top level of the document is not a mapping");
}

std::string dump_yaml_record(const Json& record) {
    if (!record.is_object() || record.empty()) return "{}\n";
    std::ostringstream out;
    emit_map(out, record, 0);
    return out.str();
}

bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return !v.empty();
}

namespace {
std::string norm(const Json& v) { return text::lower(text::strip(v.get<std::string>())); }
bool is_false_word(const std::string& s, bool empty_is_false) {
    if (s.empty()) return empty_is_false;
    return s == "0" || s == "false" || s == "no" || s == "off";
}
}  // namespace

bool lenient_flag(const Json& v) {
    if (v.is_string()) return !is_false_word(norm(v), true);
    return truthy(v);
}

bool text_flag(const Json& v) {
    if (v.is_string()) return !is_false_word(norm(v), true);
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
    return true;
}

bool typed_flag(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return text_flag(v);
}

bool word_flag(const Json& v) {
    if (v.is_string()) return !is_false_word(norm(v), false);
    return truthy(v);
}

bool truth_flag(const Json& v) {
    if (v.is_string()) return !v.get<std::string>().empty();
    return truthy(v);
}

std::optional<double> to_float(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        double d;
        if (text::parse_double(v.get<std::string>(), d)) return d;
    }
    return std::nullopt;
}

// --- record -----------------------------------------------------------------

void ConfigRecord::set_path(std::optional<fs::path> path) {
    std::lock_guard lock(mu_);
    path_ = std::move(path);
}

std::optional<fs::path> ConfigRecord::path() const {
    std::lock_guard lock(mu_);
    return path_;
}

void ConfigRecord::set_placeholders(Placeholders p) {
    std::lock_guard lock(mu_);
    ph_ = std::move(p);
}

void ConfigRecord::set_debug_log(std::function<void(const std::string&)> logd) {
    std::lock_guard lock(mu_);
    logd_ = std::move(logd);
}

void ConfigRecord::set_warning_log(std::function<void(const std::string&)> logw) {
    std::lock_guard lock(mu_);
    logw_ = std::move(logw);
}

void ConfigRecord::load() {
    auto p = path();
    std::error_code ec;
    if (!p || !fs::exists(*p, ec)) {
        std::lock_guard lock(mu_);
        data_ = Json::object();
        return;
    }
    std::string content;
    try {
        content = fs_util::read_file(*p);
    } catch (const std::exception& e) {
        throw ConfigError(p->string() + ": " + e.what());
    }
    try {
        load_text(content);
    } catch (const ConfigError& e) {
        throw ConfigError(p->string() + ": " + e.what());
    }
}

void ConfigRecord::load_text(const std::string& yaml_text) {
    Json rec = parse_yaml_record(yaml_text);
    std::lock_guard lock(mu_);
    data_ = std::move(rec);
}

std::string ConfigRecord::expand(const std::string& s) const {
    std::string out = s;
    out = text::replace_all(out, "%APPDATA%", ph_.appdata);
    out = text::replace_all(out, "%PROGRAMDATA%", ph_.programdata);
    out = text::replace_all(out, "%USERPROFILE%", ph_.userprofile);
    out = text::replace_all(out, "%DOCUMENTS_DIR%", ph_.documents_dir);
    out = text::replace_all(out, "%SCRIPT_DIR%", ph_.script_dir);
    out = text::replace_all(out, "%RESOURCE_DIR%", ph_.resource_dir);
    return out;
}

Json ConfigRecord::cfg(const std::string& key, const Json& def) const {
    std::lock_guard lock(mu_);
    auto it = data_.find(key);
    Json v = it == data_.end() ? def : *it;
    if (v.is_string()) return expand(v.get<std::string>());
    return v;
}

std::string ConfigRecord::cfg_str(const std::string& key, const std::string& def) const {
    Json v = cfg(key, def);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_float()) return json_text::float_repr(v.get<double>());
    return json_text::dumps(v);
}

double ConfigRecord::cfg_float(const std::string& key, double def, double low, double high) const {
    double v = to_float(cfg(key, def)).value_or(def);
    if (!(v < high)) v = high;
    if (v < low) v = low;
    return v;
}

long long ConfigRecord::cfg_int(const std::string& key, long long def) const {
    Json v = cfg(key, def);
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d)) return static_cast<long long>(d);
        return def;
    }
    if (v.is_string()) {
        long long n;
        if (text::parse_int(v.get<std::string>(), n)) return n;
    }
    return def;
}

bool ConfigRecord::_cfg_bool(const std::string& key, bool def) const { return lenient_flag(cfg(key, def)); }

std::map<std::string, double> ConfigRecord::capture_timing() const {
    return {{"silence_sec", cfg_float("capture_silence_sec", 1.5, 0.5, 10.0)},
            {"settle_sec", cfg_float("capture_settle_sec", 0.35, 0.0, 3.0)}};
}

bool ConfigRecord::_v5_guardrails_enabled() const { return typed_flag(cfg("v5_guardrails_enabled", false)); }

double ConfigRecord::_v5_memory_min_similarity() const {
    auto v = to_float(cfg("v5_memory_min_similarity", 0.25));
    if (!v) return 0.25;
    double d = *v;
    if (!(d < 1.0)) d = 1.0;
    if (d < 0.0) d = 0.0;
    return d;
}

bool ConfigRecord::calculator_enabled() const { return text_flag(cfg("calculator_enabled", "true")); }

bool ConfigRecord::has(const std::string& key) const {
    std::lock_guard lock(mu_);
    return data_.contains(key);
}

std::optional<Json> ConfigRecord::raw(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

void ConfigRecord::set(const std::string& key, Json value) {
    std::lock_guard lock(mu_);
    data_[key] = std::move(value);
}

void ConfigRecord::erase(const std::string& key) {
    std::lock_guard lock(mu_);
    data_.erase(key);
}

Json ConfigRecord::snapshot() const {
    std::lock_guard lock(mu_);
    return data_;
}

bool ConfigRecord::_set_config(const std::string& key, Json value) {
    set(key, std::move(value));
    return _persist_config();
}

bool ConfigRecord::_persist_config() {
    std::lock_guard wlock(write_mu_);
    std::optional<fs::path> p;
    Json snap;
    std::function<void(const std::string&)> logd, logw;
    {
        std::lock_guard lock(mu_);
        p = path_;
        snap = data_;
        logd = logd_;
        logw = logw_;
    }
    if (!p) return false;
    try {
        if (p->has_parent_path()) fs::create_directories(p->parent_path());
        fs_util::atomic_write(*p, dump_yaml_record(snap));
        return true;
    } catch (const std::exception& e) {
        std::string msg = std::string("Config write failed: ") + e.what();
        if (logd) logd(msg);
        if (logw) logw(msg);
        return false;
    }
}

bool ConfigRecord::write_in_place() {
    std::lock_guard wlock(write_mu_);
    std::optional<fs::path> p;
    Json snap;
    {
        std::lock_guard lock(mu_);
        p = path_;
        snap = data_;
    }
    if (!p) return false;
    try {
        fs_util::write_file(*p, dump_yaml_record(snap));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace zandrel_config
