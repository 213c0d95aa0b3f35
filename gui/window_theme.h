// What the main window reads of a theme: colours, fonts, the artwork as Tk photo images and
// the character's placement. The theme-pack library provides the full loader; FolderTheme is
// the window's own small reader of a pack folder (theme.yaml with `name`, `colors`, `fonts`,
// `assets` and `character`), enough to paint a pack until that library takes over.
//
// A theme owns its photo images (made by load_images on the Tk thread); the window keeps the
// theme it draws with alive for as long as it shows them. Nothing a pack holds makes a theme
// fail: problems are logged on "Zandrel.Theme" and the defaults stay.
#pragma once

#include "gui/tk_app.h"

#include <filesystem>
#include <map>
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

class FolderTheme : public WindowTheme {
public:
    // Reads folder/theme.yaml; a missing folder or manifest, or one that cannot be parsed,
    // leaves the defaults and a warning.
    explicit FolderTheme(const std::filesystem::path& folder);

    std::optional<std::string> color(const std::string& key) const override;
    std::pair<std::string, int> font(const std::string& family_key, const std::string& size_key) const override;
    void load_images(TkApp& app) override;
    void release_images() override { images_.clear(); }
    bool has_images() const override;
    std::optional<std::string> bg_image() const override;
    std::optional<std::string> char_image() const override;
    double character_offset(const std::string& key) const override;
    std::optional<std::filesystem::path> dir() const override { return dir_; }
    std::string name() const override { return name_; }

private:
    void load_manifest(const std::filesystem::path& manifest);
    std::optional<std::filesystem::path> dir_;
    std::string name_;
    std::map<std::string, std::string> colors_;
    std::map<std::string, std::string> font_families_;
    std::map<std::string, int> font_sizes_;
    std::map<std::string, std::string> assets_;
    std::map<std::string, double> character_;
    std::map<std::string, std::unique_ptr<PhotoImage>> images_;
};

}  // namespace zandrel_gui
