/*
 * Adapts a loaded theme pack to what the window asks for, replacing unusable fonts and offsets
 * with defaults. load_images passes the pack's image bytes through TkApp and stores the resulting
 * photos in the theme, where bg_image and char_image find their names. Those photos need the app's
 * interpreter to delete themselves, so release_images has to run before the app goes.
 */
#include "gui/window_theme.h"

#include <cmath>
#include <limits>

namespace zandrel_gui {

namespace {

// A pack asset drawn by Tk: the photo image lives as long as the theme holds it.
class TkThemeImage : public zandrel_theme::ThemeImage {
public:
    // photo_ is declared before name_ and so is set first; the name must be read through it, as
    // the parameter has been moved from.
    explicit TkThemeImage(std::unique_ptr<PhotoImage> photo) : photo_(std::move(photo)), name_(photo_->name()) {}
    const std::string& name() const override { return name_; }

private:
    std::unique_ptr<PhotoImage> photo_;
    std::string name_;
};

std::optional<std::string> image_name(const std::unique_ptr<zandrel_theme::ThemeImage>& img) {
    if (!img) return std::nullopt;
    return img->name();
}

}  // namespace

FolderTheme::FolderTheme(const std::filesystem::path& folder)
    : theme_(std::make_unique<zandrel_theme::Theme>(folder)) {}

// A null theme is replaced by a default one, so the other methods can use theme_ without a test.
FolderTheme::FolderTheme(std::unique_ptr<zandrel_theme::Theme> theme)
    : theme_(theme ? std::move(theme) : std::make_unique<zandrel_theme::Theme>()) {}

std::optional<std::string> FolderTheme::color(const std::string& key) const { return theme_->color(key); }

std::pair<std::string, int> FolderTheme::font(const std::string& family_key, const std::string& size_key) const {
    auto [family, size] = theme_->font(family_key, size_key);
    std::pair<std::string, int> out{"TkDefaultFont", 10};
    // A value of the wrong type, or an empty family, keeps its default; a size of 11.9 is cut to
    // 11.
    if (family.is_string() && !family.get<std::string>().empty()) out.first = family.get<std::string>();
    if (size.is_number_integer()) out.second = size.get<int>();
    else if (size.is_number_float() && std::isfinite(size.get<double>())) out.second = static_cast<int>(size.get<double>());
    return out;
}

void FolderTheme::load_images(TkApp& app) {
    // Drops the old photos first, so a reload does not hold two sets at once.
    release_images();
    theme_->load_images([&app](const std::string& bytes) -> std::unique_ptr<zandrel_theme::ThemeImage> {
        return std::make_unique<TkThemeImage>(app.photo_from_png(bytes));
    });
}

void FolderTheme::release_images() {
    theme_->bg_image.reset();
    theme_->char_image.reset();
    theme_->accent_image.reset();
    theme_->icon_image.reset();
}

std::optional<std::string> FolderTheme::bg_image() const { return image_name(theme_->bg_image); }
std::optional<std::string> FolderTheme::char_image() const { return image_name(theme_->char_image); }

double FolderTheme::character_offset(const std::string& key) const {
    const Json& cfg = theme_->character_cfg;
    if (!cfg.is_object() || !cfg.contains(key)) return 0.0;
    const Json& v = cfg.at(key);
    if (!v.is_number()) return 0.0;
    // The offset becomes a pixel coordinate: what no int holds (or no number at all) is unusable.
    const double d = v.get<double>();
    // The range is tested on the double, before a caller converts it: 3000000000 is above the
    // largest 32-bit int and gives 0.
    if (!std::isfinite(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max()) return 0.0;
    return d;
}

std::shared_ptr<WindowTheme> theme_from_folder(const std::optional<std::filesystem::path>& folder) {
    std::error_code ec;
    // The error_code form reports a file system failure as false instead of throwing, so an
    // unreadable folder also gives no theme.
    if (!folder || folder->empty() || !std::filesystem::is_regular_file(*folder / "theme.yaml", ec)) return nullptr;
    auto t = std::make_shared<FolderTheme>(*folder);
    return t->dir() ? t : nullptr;
}

}  // namespace zandrel_gui
