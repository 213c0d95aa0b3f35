#include "gui/window_theme.h"

#include "platform/fs_util.h"
#include "platform/logging.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdlib>

namespace zandrel_gui {

namespace {

logging::Logger& theme_log() { return logging::get_logger("Zandrel.Theme"); }

const char* const kColorKeys[] = {"background", "foreground", "log_bg",    "log_fg",    "transcript_bg",
                                  "transcript_fg", "accent",  "utility_bg", "button_bg", "button_fg"};
const char* const kImageKeys[] = {"background", "character", "accent", "icon"};

bool is_hex_color(const std::string& s) {
    if ((s.size() != 4 && s.size() != 7) || s[0] != '#') return false;
    for (std::size_t i = 1; i < s.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// "#abc" becomes "#aabbcc"; anything else that is not a colour text gives nothing.
std::optional<std::string> sanitize_color(const std::string& s) {
    if (!is_hex_color(s)) return std::nullopt;
    if (s.size() == 7) return s;
    return std::string{'#', s[1], s[1], s[2], s[2], s[3], s[3]};
}

std::optional<std::string> scalar(const YAML::Node& n) {
    if (!n || !n.IsScalar()) return std::nullopt;
    return n.as<std::string>();
}

}  // namespace

FolderTheme::FolderTheme(const std::filesystem::path& folder) {
    colors_["accent"] = "#4a90d9";
    font_families_ = {{"log_family", "TkFixedFont"}, {"transcript_family", "TkFixedFont"}, {"utility_family", "TkDefaultFont"}};
    font_sizes_ = {{"log_size", 9}, {"transcript_size", 10}, {"utility_size", 9}};
    character_ = {{"x_offset", 0}, {"y_offset", 0}};
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        theme_log().warning("Theme directory not found: " + folder.string());
        return;
    }
    if (!std::filesystem::exists(folder / "theme.yaml", ec)) {
        theme_log().warning("No theme.yaml in " + folder.string());
        return;
    }
    dir_ = folder;
    try {
        load_manifest(folder / "theme.yaml");
    } catch (const std::exception& e) {
        theme_log().warning(std::string("Failed to parse theme.yaml: ") + e.what());
    }
}

void FolderTheme::load_manifest(const std::filesystem::path& manifest) {
    YAML::Node doc = YAML::Load(fs_util::read_file(manifest));
    if (!doc.IsMap()) return;
    name_ = scalar(doc["name"]).value_or("");
    if (YAML::Node c = doc["colors"]; c.IsMap()) {
        for (const char* key : kColorKeys)
            if (auto v = scalar(c[key])) {
                if (auto col = sanitize_color(*v)) colors_[key] = *col;
            }
    }
    if (YAML::Node f = doc["fonts"]; f.IsMap()) {
        for (auto& [key, fam] : font_families_)
            if (auto v = scalar(f[key])) fam = *v;
        for (auto& [key, size] : font_sizes_)
            if (auto v = scalar(f[key])) {
                char* end = nullptr;
                long n = std::strtol(v->c_str(), &end, 10);
                if (end && *end == '\0' && !v->empty()) size = static_cast<int>(n);
            }
    }
    if (YAML::Node a = doc["assets"]; a.IsMap()) {
        assets_.clear();
        for (const char* key : kImageKeys)
            if (auto v = scalar(a[key]); v && !v->empty()) assets_[key] = *v;
    }
    if (YAML::Node ch = doc["character"]; ch.IsMap()) {
        for (auto& [key, off] : character_)
            if (auto v = scalar(ch[key])) {
                char* end = nullptr;
                double d = std::strtod(v->c_str(), &end);
                if (end && *end == '\0' && !v->empty()) off = d;
            }
    }
}

std::optional<std::string> FolderTheme::color(const std::string& key) const {
    auto it = colors_.find(key);
    if (it == colors_.end()) return std::nullopt;
    return it->second;
}

std::pair<std::string, int> FolderTheme::font(const std::string& family_key, const std::string& size_key) const {
    auto f = font_families_.find(family_key);
    auto s = font_sizes_.find(size_key);
    return {f == font_families_.end() ? "TkDefaultFont" : f->second, s == font_sizes_.end() ? 10 : s->second};
}

void FolderTheme::load_images(TkApp& app) {
    if (!dir_) return;
    images_.clear();
    for (const char* key : kImageKeys) {
        auto it = assets_.find(key);
        if (it == assets_.end()) continue;
        std::filesystem::path p = *dir_ / it->second;
        auto data = fs_util::try_read_file(p);
        if (!data) {
            theme_log().warning("Theme asset not found: " + p.string());
            continue;
        }
        try {
            images_[key] = app.photo_from_png(*data);
            theme_log().info("Loaded theme asset: " + std::string(key) + " (" + p.string() + ")");
        } catch (const std::exception& e) {
            theme_log().warning("Failed to load theme asset " + p.string() + ": " + e.what());
        }
    }
}

bool FolderTheme::has_images() const {
    return images_.count("background") || images_.count("character") || images_.count("accent");
}

std::optional<std::string> FolderTheme::bg_image() const {
    auto it = images_.find("background");
    if (it == images_.end()) return std::nullopt;
    return it->second->name();
}

std::optional<std::string> FolderTheme::char_image() const {
    auto it = images_.find("character");
    if (it == images_.end()) return std::nullopt;
    return it->second->name();
}

double FolderTheme::character_offset(const std::string& key) const {
    auto it = character_.find(key);
    return it == character_.end() ? 0.0 : it->second;
}

}  // namespace zandrel_gui
