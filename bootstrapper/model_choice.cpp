/*
 * Decides which GGUF files a launch runs. The models folder is split into large and small files,
 * one candidate is taken from each group, and the tier, the override and what is installed settle
 * the final plan. The tier in the plan may differ from the one asked for, so callers must use the
 * plan's. Each substitution made for want of a file is reported through the say callback.
 */
#include "bootstrapper/model_choice.h"

#include "platform/shared_data.h"
#include "platform/text.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace boot {

namespace {

bool is_large_name(const std::string& name) {
    return std::find(shared_data::LARGE_MODEL_NAMES.begin(), shared_data::LARGE_MODEL_NAMES.end(), name) !=
           shared_data::LARGE_MODEL_NAMES.end();
}

struct Installed {
    std::vector<fs::path> large;  // preferred first, then by name
    std::vector<fs::path> small;  // by lower-cased name
};

Installed list_installed(const fs::path& models_dir, const Say& say) {
    Installed in;
    for (auto& p : shared_data::list_gguf_models(models_dir)) {
        // A file that merely carries the name would fail the launch of a model beside it.
        if (!shared_data::has_gguf_magic(p)) {
            say("Skipping " + p.filename().string() + ": not a GGUF file (it does not begin with \"GGUF\").");
            continue;
        }
        (is_large_name(p.filename().string()) ? in.large : in.small).push_back(p);
    }
    std::stable_sort(in.large.begin(), in.large.end(), [](const fs::path& a, const fs::path& b) {
        auto key = [](const fs::path& p) {
            std::string n = p.filename().string();
            // False sorts before true, so the preferred file, whose first member is false, leads;
            // the others follow by name.
            return std::pair(n != shared_data::PREFERRED_LARGE, n);
        };
        return key(a) < key(b);
    });
    return in;
}

std::optional<fs::path> choose_small(const fs::path& models_dir, const Installed& in, const Say& say) {
    // The list order decides: the first small file is the default when no pin applies.
    std::optional<fs::path> fallback = in.small.empty() ? std::nullopt : std::optional(in.small.front());
    auto pinned = shared_data::read_active_small(models_dir);
    if (!pinned) return fallback;
    // The pin names a stem; the file on disk may carry ".gguf" in any letter case.
    for (const auto& p : in.small)
        if (p.stem().string() == *pinned) return p;
    say("Warning: " + std::string(shared_data::ACTIVE_SMALL_MARKER) + " names " + *pinned +
        ".gguf, which is not on disk; using the default small model" +
        (fallback ? " " + fallback->filename().string() + "." : " (none installed)."));
    return fallback;
}

}  // namespace

std::optional<std::string> parse_tier(std::string_view text) {
    // Surrounding blanks and letter case are ignored, so " Dual " is accepted and returned as
    // "dual".
    std::string t = text::lower(text::strip(text));
    if (t == "large" || t == "small" || t == "dual") return t;
    return std::nullopt;
}

std::string tier_for_ram(std::optional<std::uint64_t> ram_bytes) {
    // 1073741824 bytes make one GiB, so 34359738368 bytes give 32.0. The limit itself counts as
    // large; an unknown size counts as 0.
    double gib = ram_bytes ? static_cast<double>(*ram_bytes) / 1073741824.0 : 0.0;
    return gib >= shared_data::LARGE_RAM_GIB_MIN ? "large" : "small";
}

ModelPlan plan_models(const fs::path& models_dir, const std::string& tier,
                      const std::optional<fs::path>& override_model, const Say& say) {
    Installed in = list_installed(models_dir, say);
    std::optional<fs::path> large = in.large.empty() ? std::nullopt : std::optional(in.large.front());
    std::optional<fs::path> small = choose_small(models_dir, in, say);

    ModelPlan plan;
    plan.tier = tier;
    if (tier == "small") {
        plan.primary = small ? small : large;
        if (!small && large && !override_model)
            say("No small model installed; the small tier runs the large model " + large->filename().string() + ".");
    } else {
        plan.primary = large ? large : small;
        // The second slot is filled only when both kinds are installed, so a non-empty plan.small
        // means two servers.
        if (tier == "dual" && large && small) plan.small = small;
    }
    // The override replaces the primary in any tier, while a small model chosen for the dual tier
    // stays beside it.
    if (override_model) plan.primary = override_model;
    if (tier == "large" && plan.primary && !large && !override_model)
        say("No large model installed; the large tier uses " + plan.primary->filename().string() + ".");
    if (tier == "dual" && !plan.small) {
        say("The dual tier needs a large and a small model; starting one language-model server.");
        // Example: dual with only a small file has that file as primary and becomes "small". With
        // only a large file, an override or nothing at all it becomes "large".
        plan.tier = plan.primary && small && plan.primary == small ? "small" : "large";
    }
    return plan;
}

}  // namespace boot
