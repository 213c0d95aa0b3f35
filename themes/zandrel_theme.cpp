// The Theme object: manifest reading, colour sanitising, asset files and images.
#include "themes/zandrel_theme.h"

#include "branding/zandrel_config.h"
#include "platform/fs_util.h"
#include "platform/logging.h"
#include "platform/regex.h"
#include "platform/text.h"

#include <algorithm>
#include <stdexcept>

namespace zandrel_theme {

namespace {

logging::Logger& log() { return logging::get_logger("Zandrel.Theme"); }

const regex::Regex& hex_color_re() {
    static const regex::Regex re("^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$");
    return re;
}

// A value's quoted display form: texts in single quotes, others as their text form.
std::string display(const Json& v) {
    if (v.is_string()) return text::repr(v.get<std::string>());
    if (v.is_null()) return "None";
    return _text_form(v);
}

std::string display(const std::optional<std::string>& v) { return v ? text::repr(*v) : "None"; }

// Keeps two cases apart: an absent key gives an empty text, while an explicit null gives no value,
// which the load message shows as "None".
std::optional<std::string> as_given(const Json& manifest, const char* key) {
    auto it = manifest.find(key);
    if (it == manifest.end()) return std::string();
    if (it->is_null()) return std::nullopt;
    return _text_form(*it);
}

bool all_digits(const std::string& s) {
    // An empty text must answer false, since the caller hands accepted text to stoll, which throws
    // on it. Signs and spaces are refused too.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Empty text, null, zero and false count as "no file named".
bool empty_asset(const Json& v) { return !zandrel_config::truthy(v); }

// image_field() must know each key listed here: it sends a key it doesn't recognise to the icon
// image.
const char* const kAssetKeys[] = {"background", "character", "accent", "icon"};

}  // namespace

// The keys double as the list of colours a manifest may set, since _apply_manifest() ignores
// others. Null means that no colour is set; accent alone has one from the start.
const Json& _DEFAULT_COLORS() {
    static const Json colors = [] {
        Json c = Json::object();
        for (const char* k : {"background", "foreground", "log_bg", "log_fg", "transcript_bg", "transcript_fg",
                              "accent", "utility_bg", "button_bg", "button_fg"})
            c[k] = nullptr;
        c["accent"] = "#4a90d9";
        return c;
    }();
    return colors;
}

// As with the colours, a manifest can change only the keys named here.
const Json& _DEFAULT_FONTS() {
    static const Json fonts = [] {
        Json f = Json::object();
        f["log_family"] = "TkFixedFont";
        f["log_size"] = 9;
        f["transcript_family"] = "TkFixedFont";
        f["transcript_size"] = 10;
        f["utility_family"] = "TkDefaultFont";
        f["utility_size"] = 9;
        return f;
    }();
    return fonts;
}

// Plain text comes back without quotes, null as "None" and booleans as "True" or "False". Lists
// and maps become JSON text.
std::string _text_form(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_float()) return json_text::float_repr(v.get<double>());
    return json_text::dumps(v);
}

std::optional<std::string> _sanitize_color(const Json& value, const std::optional<std::string>& def) {
    // Null takes the default silently; a value of the wrong form does so with a warning.
    if (value.is_null()) return def;
    if (value.is_string()) {
        std::string s = text::strip(value.get<std::string>());
        if (hex_color_re().test(s)) {
            // Each short digit is doubled, so "#4Af" becomes "#44AAff". Letter case is kept, and
            // the result has seven characters in either form.
            if (s.size() == 4) return std::string{'#', s[1], s[1], s[2], s[2], s[3], s[3]};
            return s;
        }
    }
    log().warning("Theme color " + display(value) + " is not a #rgb/#rrggbb hex \u2014 using default " + display(def));
    return def;
}

std::string _slugify(const std::string& s) {
    std::string out;
    // A run of other characters is only remembered, and an underscore is written when the next
    // letter or digit arrives. So " Ocean  Blue! " gives "ocean_blue", with nothing at either end.
    // Bytes outside ASCII count as gaps, and a text with no usable character becomes "theme".
    bool gap = false;
    for (char c : s) {
        bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!word) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += '_';
        gap = false;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out.empty() ? "theme" : out;
}

std::string _slugify(const Json& value) { return _slugify(_text_form(value)); }

std::string _manifest_name(const Json& doc) {
    // Null and structured values are caught before _text_form(), which would turn them into "None"
    // or JSON text and so into a seeming name. A number is accepted: 7 gives "7".
    if (!doc.is_object() || !doc.contains("name") || doc["name"].is_null() || doc["name"].is_structured()) return "";
    return text::strip(_text_form(doc["name"]));
}

// ---- Theme -----------------------------------------------------------------

Theme::Theme(const std::optional<fs::path>& theme_dir)
    : colors(_DEFAULT_COLORS()),
      fonts(_DEFAULT_FONTS()),
      asset_paths(Json::object()),
      character_cfg({{"anchor", "se"}, {"x_offset", 0}, {"y_offset", 0}}),
      accent_cfg({{"position", "divider"}}) {
    // Without a folder the object keeps the defaults set above and dir stays empty, so
    // asset_file() and load_images() find nothing to do.
    if (theme_dir && !theme_dir->empty()) _load(*theme_dir);
}

void Theme::_load(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_directory(p, ec)) {
        log().warning("Theme directory not found: " + p.string());
        return;
    }
    if (!fs::exists(p / "theme.yaml", ec)) {
        log().warning("No theme.yaml in " + p.string());
        return;
    }
    // Set before parsing, so a theme whose manifest can't be parsed still knows its folder while
    // its values stay at the defaults.
    dir = p;
    Json manifest;
    try {
        manifest = zandrel_config::parse_yaml_document(fs_util::read_file(p / "theme.yaml"));
    } catch (const std::exception& e) {
        log().warning(std::string("Failed to parse theme.yaml: ") + e.what());
        return;
    }
    // An empty file or a bare list is treated as an empty manifest, so the defaults stay and the
    // four texts become empty.
    if (!manifest.is_object()) manifest = Json::object();
    _apply_manifest(manifest);
    log().info("Theme loaded: " + name.value_or("None") + " v" + version.value_or("None") + " by " +
               author.value_or("None"));
}

void Theme::_apply_manifest(const Json& m) {
    name = as_given(m, "name");
    author = as_given(m, "author");
    version = as_given(m, "version");
    description = as_given(m, "description");
    // Gives a pointer into the manifest, valid while m lives, or null when the section is missing
    // or is no map; such a section is then ignored.
    auto block = [&](const char* key) -> const Json* {
        auto it = m.find(key);
        return it != m.end() && it->is_object() ? &*it : nullptr;
    };
    if (const Json* c = block("colors")) {
        for (auto it = c->begin(); it != c->end(); ++it) {
            if (!colors.contains(it.key())) continue;
            const Json& cur = colors[it.key()];
            // The present colour is copied out before its slot is overwritten, and a bad value
            // falls back to it.
            auto def = cur.is_string() ? std::optional<std::string>(cur.get<std::string>()) : std::nullopt;
            auto v = _sanitize_color(it.value(), def);
            colors[it.key()] = v ? Json(*v) : Json(nullptr);
        }
    }
    if (const Json* f = block("fonts")) {
        for (auto it = f->begin(); it != f->end(); ++it) {
            if (!fonts.contains(it.key())) continue;
            const Json& v = it.value();
            // A quoted size such as "12" is stored as the number 12. Eighteen digits at most
            // always fit a 64-bit integer, whose largest value has nineteen, so stoll can't
            // overflow.
            if (v.is_string() && all_digits(v.get<std::string>()) && v.get<std::string>().size() < 19)
                fonts[it.key()] = std::stoll(v.get<std::string>());
            else
                fonts[it.key()] = v;
        }
    }
    // The assets section replaces the empty map as a whole, while character and accent are merged
    // key by key, so a manifest that gives just x_offset keeps the anchor "se".
    if (const Json* a = block("assets")) asset_paths = *a;
    if (const Json* ch = block("character"))
        for (auto it = ch->begin(); it != ch->end(); ++it) character_cfg[it.key()] = it.value();
    if (const Json* ac = block("accent"))
        for (auto it = ac->begin(); it != ac->end(); ++it) accent_cfg[it.key()] = it.value();
}

std::optional<std::string> Theme::color(const std::string& key) const {
    auto it = colors.find(key);
    // An unknown key and a colour left at null look the same to the caller: no colour.
    if (it == colors.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::pair<Json, Json> Theme::font(const std::string& family_key, const std::string& size_key) const {
    Json family = fonts.contains(family_key) ? fonts[family_key] : Json("TkDefaultFont");
    Json size = fonts.contains(size_key) ? fonts[size_key] : Json(10);
    return {family, size};
}

// Gives nothing when no file is named, and throws when the name is not text or leads out of the
// pack. It does not check that the file exists; load_images() does.
std::optional<fs::path> Theme::asset_file(const std::string& key) const {
    if (!dir) return std::nullopt;
    auto it = asset_paths.find(key);
    if (it == asset_paths.end() || empty_asset(*it)) return std::nullopt;
    if (!it->is_string()) throw std::runtime_error("asset name is not text");
    const fs::path root = fs::weakly_canonical(fs::absolute(*dir));
    // Links and ".." are resolved before the comparison, and an absolute name replaces root in the
    // join. For "../x.png" the path relative to root starts with "..", so it is refused.
    const fs::path file = fs::weakly_canonical(root / fs::path(it->get<std::string>()));
    auto rel = file.lexically_relative(root);
    if (rel.empty() || rel == "." || *rel.begin() == "..")
        throw std::runtime_error("asset lies outside the pack folder");
    return *dir / fs::path(it->get<std::string>());
}

std::unique_ptr<ThemeImage>* Theme::image_field(const std::string& key) {
    if (key == "background") return &bg_image;
    if (key == "character") return &char_image;
    if (key == "accent") return &accent_image;
    return &icon_image;
}

void Theme::load_images(const ImageFactory& make_image) {
    if (!dir) return;
    for (const char* key : kAssetKeys) {
        auto it = asset_paths.find(key);
        if (it == asset_paths.end() || empty_asset(*it)) continue;
        // Worked out before the try so that the handler can name the asset. Each key has its own
        // try, so one bad image doesn't keep the others from loading.
        const std::string given = _text_form(*it);
        try {
            // Can be dereferenced without a test: the cases where asset_file() returns nothing, no
            // folder, no entry or an empty one, have been ruled out above.
            auto file = asset_file(key);
            std::error_code ec;
            if (!fs::is_regular_file(*file, ec)) {
                log().warning("Theme asset not found: " + file->string());
                continue;
            }
            if (!make_image) throw std::runtime_error("no image maker");
            *image_field(key) = make_image(fs_util::read_file(*file));
            log().info("Loaded theme asset: " + given + " (" + key + ")");
        } catch (const std::exception& e) {
            log().warning("Failed to load theme asset " + given + ": " + e.what());
        }
    }
}

}  // namespace zandrel_theme
