// What the main window reads of a theme: colours, fonts, the artwork as Tk photo images and
// the character's placement. FolderTheme serves it from a theme pack (zandrel_theme::Theme),
// whose asset bytes become Tk photo images of the window's interpreter.
//
// A theme owns its photo images (made by load_images on the Tk thread); the window keeps the
// theme it draws with alive for as long as it shows them. Nothing a pack holds makes a theme
// fail: problems are logged on "Zandrel.Theme" and the defaults stay.
#pragma once

#include "gui/tk_app.h"
#include "themes/zandrel_theme.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zandrel_gui {

class WindowTheme {
public:
    virtual ~WindowTheme() = default;
    // The colour text under key ("#rrggbb"), or nothing when the theme sets none.
    virtual std::optional<std::string> color(const std::string& key) const = 0;
    // (family, size); "TkDefaultFont" and 10 for missing keys.
    virtual std::pair<std::string, int> font(const std::string& family_key, const std::string& size_key) const = 0;
    // Loads the artwork into photo images of `app`; never throws for a missing or bad file.
    virtual void load_images(TkApp& app) = 0;
    // Drops the photo images (the window calls it before its interpreter goes).
    virtual void release_images() = 0;
    virtual bool has_images() const = 0;
    // Photo image names, or nothing.
    virtual std::optional<std::string> bg_image() const = 0;
    virtual std::optional<std::string> char_image() const = 0;
    // Pixel offsets added to the character's anchor point.
    virtual double character_offset(const std::string& key) const = 0;
    // The pack folder (nothing for a built-in theme) and the display name.
    virtual std::optional<std::filesystem::path> dir() const = 0;
    virtual std::string name() const = 0;
};

// The window's view of a loaded theme pack.
class FolderTheme : public WindowTheme {
public:
    // Loads the pack in folder (a missing folder or manifest leaves the defaults and a warning).
    explicit FolderTheme(const std::filesystem::path& folder);
    explicit FolderTheme(std::unique_ptr<zandrel_theme::Theme> theme);

    std::optional<std::string> color(const std::string& key) const override;
    std::pair<std::string, int> font(const std::string& family_key, const std::string& size_key) const override;
    void load_images(TkApp& app) override;
    void release_images() override;
    bool has_images() const override { return theme_->has_images(); }
    std::optional<std::string> bg_image() const override;
    std::optional<std::string> char_image() const override;
    double character_offset(const std::string& key) const override;
    std::optional<std::filesystem::path> dir() const override { return theme_->dir; }
    std::string name() const override { return theme_->name.value_or(""); }

private:
    std::unique_ptr<zandrel_theme::Theme> theme_;
};

// The theme of a pack folder holding theme.yaml, or none (the built-in look).
std::shared_ptr<WindowTheme> theme_from_folder(const std::optional<std::filesystem::path>& folder);

}  // namespace zandrel_gui
