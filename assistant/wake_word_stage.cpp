/*
 * Reads wake_word_source, reduces it to one lower-case word and lets that word choose between a
 * forced default and a portal sync. Both branches catch std::exception, so a failed attempt ends
 * as a debug record and never reaches the caller.
 */
#include "assistant/wake_word_stage.h"

#include "platform/text.h"
#include "portal/zandrel_oww.h"

namespace zandrel_startup {

namespace {

// Strips and lower-cases the setting, so " Default " gives "default". A falsy non-string or a
// blank string gives "portal".
std::string source_of(const zandrel_config::ConfigRecord& config) {
    Json v = config.cfg("wake_word_source", "portal");
    std::string s = text::lower(text::strip(v.is_string() ? v.get<std::string>() : zandrel_config::truthy(v) ? v.dump() : ""));
    return s.empty() ? "portal" : s;
}

}  // namespace

void reset_or_sync_wake_word(zandrel_config::ConfigRecord& config, const std::optional<std::filesystem::path>& config_path,
                             const zandrel_morvane::DeviceManager* portal, const LogFn& log, const LogFn& logd) {
    const bool sync_enabled = zandrel_config::word_flag(config.cfg("oww_sync_enabled", true));
    if (source_of(config) == "default") {
        try {
            zandrel_oww::force_default_oww(config, config_path, log);
            log("OWW: Hey Tavio default selected in Settings; portal sync skipped.");
        } catch (const std::exception& e) {
            logd(std::string("OWW default wake-word reset failed: ") + e.what());
        }
        return;
    }
    // Tested only after the default branch, so switching the sync off does not stop a requested
    // reset.
    if (!sync_enabled) return;
    try {
        Json result = zandrel_oww::sync_assigned_oww(config, config_path, log, portal);
        if (result.value("status", "") == "updated") log("OWW: assigned wake-word model applied for this session.");
    } catch (const std::exception& e) {
        logd(std::string("OWW sync unavailable: ") + e.what());
    }
}

}  // namespace zandrel_startup
