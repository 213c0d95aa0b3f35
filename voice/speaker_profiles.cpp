// Profile store of ZandrelSpeaker: loading the voices folder and enrolment.
#include "voice/zandrel_speaker.h"

#include "platform/fs_util.h"
#include "platform/logging.h"
#include "platform/npy.h"
#include "platform/text.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace zandrel_speaker {
namespace {

logging::Logger& logger() { return logging::get_logger("Zandrel.Speaker"); }

// enroll() creates folders with this prefix and _load_entry() passes over them, so the two must
// agree on it.
constexpr const char* STAGING_MARK = ".enrol-";  // prefix of the hidden staging folders of enrolment

// Case-insensitive order of names, as paths compare on the system the profiles come from.
bool name_less(const std::string& a, const std::string& b) { return text::to_u32(text::lower(a)) < text::to_u32(text::lower(b)); }

bool is_staging(const std::string& name) { return text::starts_with(name, STAGING_MARK); }

bool is_segment_file(const std::string& name) { return text::starts_with(name, "seg_") && text::ends_with(name, ".npy"); }

// The empty, zero and false values that mean "no encoder recorded".
bool is_blank(const nlohmann::json& v) {
    return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0) ||
           (v.is_string() && v.get<std::string>().empty()) || ((v.is_array() || v.is_object()) && v.empty());
}

// Zero padding makes name order equal numeric order on loading: index 2 gives seg_002.npy, which
// sorts before seg_010.npy.
std::string segment_name(std::size_t i) { return text::format("seg_%03zu.npy", i); }

std::string stale_summary(const OrderedMap<std::string>& stale) {
    std::vector<std::string> pairs;
    for (const auto& [k, v] : stale.items) pairs.push_back(text::repr(k) + ": " + text::repr(v));
    return "{" + text::join(pairs, ", ") + "}";
}

}  // namespace

// A missing or unparsable file gives an empty object, which later reads as a profile without an
// encoder stamp and so as stale. Valid JSON of another type is returned as it is, and
// _load_entry() checks for that.
nlohmann::json ZandrelSpeaker::_read_meta(const fs::path& profile_dir) {
    const fs::path p = profile_dir / PROFILE_META;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return nlohmann::json::object();
    try {
        return nlohmann::json::parse(fs_util::read_file(p));
    } catch (const std::exception& e) {
        logger().warning(std::string("Unreadable ") + PROFILE_META + " in " + profile_dir.string() + ": " + e.what());
        return nlohmann::json::object();
    }
}

void ZandrelSpeaker::_load_profiles() {
    // The listing is collected and sorted because directory order is unspecified, while profile
    // order settles tied scores in identification. A failure to open the voices folder itself is
    // not caught here.
    std::vector<fs::directory_entry> entries{fs::directory_iterator(voices_dir), fs::directory_iterator()};
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return name_less(a.path().filename().string(), b.path().filename().string());
    });
    for (const auto& entry : entries) {
        // Errors are contained per entry, so one damaged profile does not keep the others from
        // loading.
        try {
            _load_entry(entry);
        } catch (const std::exception& e) {
            logger().warning("Skipping bad profile entry " + entry.path().string() + ": " + e.what());
        }
    }
    std::size_t total = 0;
    for (const auto& [name, embs] : profiles.items) total += embs.size();
    logger().info("Loaded " + std::to_string(profiles.size()) + " speaker profiles (" + std::to_string(total) +
                  " embeddings, sherpa-stamped v3 format)");
    if (!stale_profiles.empty())
        logger().warning(std::to_string(stale_profiles.size()) +
                         " profile(s) ignored because they were enrolled with a different voice encoder and cannot be "
                         "compared: " +
                         stale_summary(stale_profiles) +
                         ". Re-enroll each with /enroll <Name> - embedding spaces are not comparable across encoders.");
}

void ZandrelSpeaker::_load_entry(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory()) {
        if (is_staging(name)) return;  // an enrolment that never finished
        std::vector<fs::path> segs;
        for (const auto& f : fs::directory_iterator(entry.path()))
            if (is_segment_file(f.path().filename().string())) segs.push_back(f.path());
        // A folder without segment files is passed over silently, neither loaded nor listed as
        // stale.
        if (segs.empty()) return;
        std::sort(segs.begin(), segs.end(),
                  [](const auto& a, const auto& b) { return name_less(a.filename().string(), b.filename().string()); });
        std::vector<Embedding> embs;
        // One unreadable segment throws before either map is touched, so a profile is never loaded
        // in part.
        for (const auto& s : segs) embs.push_back(npy::load(s).data);
        nlohmann::json meta = _read_meta(entry.path());
        if (!meta.is_object()) throw std::runtime_error(PROFILE_META + std::string(" does not hold a JSON object"));
        // An absent key becomes null, which _stale_reason() treats as unversioned.
        nlohmann::json stamp = meta.contains("encoder") ? meta["encoder"] : nlohmann::json();
        if (auto reason = _stale_reason(stamp, embs)) {
            stale_profiles.set(name, *reason);
            return;
        }
        profiles.set(name, std::move(embs));
        return;
    }
    // An old file such as anna.npy is listed as stale under "anna", the name under which a new
    // enrolment would clear it.
    if (text::ends_with(name, ".npy")) stale_profiles.set(name.substr(0, name.size() - 4), "legacy single-file");
}

// Why a profile cannot be compared with this encoder's embeddings; none when it can. Another
// stamp is stale, and so are embeddings whose width is not the encoder's (a model of another
// width under any file name).
std::optional<std::string> ZandrelSpeaker::_stale_reason(const nlohmann::json& stamp,
                                                         const std::vector<Embedding>& embs) const {
    // The order matters: blank values of any type are caught before the string test, and the
    // string test must precede get<std::string>(), which throws on other types.
    if (is_blank(stamp)) return "unversioned (pre-sherpa)";
    if (!stamp.is_string()) return stamp.dump();
    if (stamp.get<std::string>() != encoder_stamp()) return stamp.get<std::string>();
    // Without a known encoder width, the matching stamp alone decides.
    if (!encoder_dim) return std::nullopt;
    for (const auto& e : embs)
        if (e.size() != static_cast<std::size_t>(*encoder_dim))
            return stamp.get<std::string>() + " with " + std::to_string(e.size()) + "-wide embeddings";
    return std::nullopt;
}

std::vector<std::string> ZandrelSpeaker::list_profiles() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : profiles.items) out.push_back(name);
    return out;
}

// Returns false for a refused name, a missing encoder or unusable audio, but throws when the
// folder cannot be staged or swapped in. Disk comes first and memory last, so a failed write or
// exchange leaves the old profile in use in both.
bool ZandrelSpeaker::enroll(const std::string& name, const std::vector<float>& audio, double min_duration) {
    // The name becomes one path component below voices_dir, so separators and the two dot names,
    // which would point elsewhere, are refused.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) return false;
    if (!encoder) return false;
    if (static_cast<double>(audio.size()) / SAMPLE_RATE < min_duration) {
        logger().warning("Recording too short for voice enrollment");
        return false;
    }
    auto segments = _embed_segments(audio);
    if (segments.empty()) {
        logger().warning("No speech segments found in enrollment audio");
        return false;
    }
    const fs::path target = voices_dir / name;
    std::error_code ec;
    // symlink_status looks at a link itself and not at its destination, so a link under this name
    // can be replaced, while a plain file there is an error.
    auto st = fs::symlink_status(target, ec);
    if (fs::exists(st) && !fs::is_directory(st) && !fs::is_symlink(st))
        throw fs::filesystem_error("cannot replace the profile: not a folder", target,
                                   std::make_error_code(std::errc::not_a_directory));

    std::vector<Embedding> kept;
    // The earliest segments are kept up to the limit; they are not ranked by quality.
    for (std::size_t i = 0; i < segments.size() && i < MAX_EMBEDDINGS_PER_PROFILE; ++i)
        kept.push_back(segments[i].embedding);

    // Stage the whole new profile beside the old one, then swap.
    std::string tmpl = (voices_dir / (std::string(STAGING_MARK) + "XXXXXX")).string();
    // mkdtemp rewrites the X characters in place, so tmpl afterwards holds the real folder name.
    // Staging inside voices_dir puts both names under the same parent, as a rename cannot cross
    // file systems.
    if (!mkdtemp(tmpl.data())) throw fs::filesystem_error("cannot create a staging folder", voices_dir,
                                                          std::error_code(errno, std::generic_category()));
    const fs::path staged = tmpl;
    try {
        _write_profile(staged, name, kept);
        _swap_in(staged, target);
    } catch (...) {
        // The error_code overload keeps a failed clean-up from replacing the original exception,
        // which is rethrown.
        fs::remove_all(staged, ec);
        throw;
    }
    fs::remove(voices_dir / (name + ".npy"), ec);  // legacy single-file profile, best effort

    // Only now do the maps change, making the new profile usable without a reload and ending any
    // stale entry of that name.
    profiles.set(name, kept);
    stale_profiles.erase(name);
    logger().info("Voice profile for " + name + " saved (" + std::to_string(kept.size()) + " embeddings, " +
                  encoder_stamp() + ")");
    return true;
}

void ZandrelSpeaker::_write_profile(const fs::path& dir, const std::string& name, const std::vector<Embedding>& kept) const {
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // Each embedding is saved as a matrix of one row, in a file of its own.
        npy::Matrix m(1, kept[i].size());
        m.data = kept[i];
        npy::save(dir / segment_name(i), m, true);
    }
    // A metadata failure does not undo the enrolment: the profile works from memory, but without
    // its stamp the next load lists it as unversioned.
    try {
        nlohmann::ordered_json meta;
        meta["encoder"] = encoder_stamp();
        // When the encoder's width is unknown or zero, the first embedding supplies it; front()
        // relies on kept not being empty.
        meta["dim"] = encoder_dim && *encoder_dim != 0 ? *encoder_dim : static_cast<int>(kept.front().size());
        meta["segments"] = kept.size();
        meta["segment_sec"] = SEGMENT_SEC;
        meta["segment_stride_sec"] = SEGMENT_STRIDE_SEC;
        meta["min_segment_sec"] = MIN_SEGMENT_SEC;
        meta["calibrated"] = THRESHOLDS_CALIBRATED;
        fs_util::atomic_write(dir / PROFILE_META, meta.dump(2, ' ', false));
    } catch (const std::exception& e) {
        logger().warning(std::string("Could not write ") + PROFILE_META + " for " + name +
                         " (profile will need re-enrolling): " + e.what());
    }
}

// The complete staged folder takes the profile's name in one step; whatever held the name
// before (an old profile folder, or a link, never followed) is removed only afterwards.
void ZandrelSpeaker::_swap_in(const fs::path& staged, const fs::path& target) const {
    std::error_code ec;
    // With the name free, a plain rename is enough. The check looks at the link itself, so even a
    // dangling one counts as occupying the name.
    if (!fs::exists(fs::symlink_status(target, ec))) {
        fs::rename(staged, target);
        return;
    }
    // A plain rename cannot replace a folder that has contents. The exchange trades both names
    // atomically, so the target name is never absent, and if it fails the old profile stays where
    // it was.
    if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
        throw fs::filesystem_error("cannot swap in the new profile", staged, target,
                                   std::error_code(errno, std::generic_category()));
    // After the exchange the staging path holds the old content, so this must not run before it.
    fs::remove_all(staged);  // now the old profile; remove_all never follows links
}

}  // namespace zandrel_speaker
