/*
 * Covers what happens to voice profiles on disk: how they are loaded, when they count as stale,
 * and how enrolment replaces them. A current profile is a folder of seg_*.npy files with a
 * profile.json carrying the encoder stamp. Folders are read when a speaker object is constructed,
 * so the tests write their files first, or build a second object to see what a restart would find.
 * Profiles from another encoder or of another width are kept on disk and listed as stale, and take
 * no part in identification. Enrolment must leave either the complete new profile or what was
 * there before.
 */
#include "speaker_test_support.h"
#include "platform/npy.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace speaker_test;
using testsupport::LogCapture;
using zandrel_speaker::ZandrelSpeaker;

namespace {

// Stores one embedding as a matrix of one row, the form in which the loader expects each segment.
void write_segment(const fs::path& dir, const std::string& file, std::vector<float> v) {
    fs::create_directories(dir);
    // The width has to be read before the vector is moved from on the next line.
    npy::Matrix m(1, v.size());
    m.data = std::move(v);
    npy::save(dir / file, m, true);
}

// The pair starting with a string makes the JSON library build an object. Only the encoder is
// written, so profiles made with this show that the loader takes the width from the arrays and
// does not need the dim field.
std::string stamp_meta(const std::string& encoder) { return nlohmann::json{{"encoder", encoder}}.dump(); }

// Keeps the order of the map, so the expectations check the order of the names as well.
std::vector<std::string> names_of(const zandrel_speaker::OrderedMap<std::string>& m) {
    std::vector<std::string> out;
    for (const auto& [k, _] : m.items) out.push_back(k);
    return out;
}

// Each entry takes another path through the loader. A missing or unparsable profile.json makes a
// profile stale, while JSON that is not an object makes the entry bad and drops it from both
// lists.
TEST(SpeakerProfiles, LoadingSortsAndSetsAsideStaleProfiles) {
    SpeakerFixture f;
    const fs::path v = f.voices();
    write_segment(v / "Ann", "seg_000.npy", std::vector<float>(256, 1.0f));
    testsupport::write_text(v / "Ann" / "profile.json", stamp_meta(test_stamp()));
    write_segment(v / "bob", "seg_000.npy", {1, 2});
    write_segment(v / "Dave", "seg_000.npy", {1, 2});
    testsupport::write_text(v / "Dave" / "profile.json", stamp_meta("other:encoder"));
    write_segment(v / "Fay", "seg_000.npy", {1});
    testsupport::write_text(v / "Fay" / "profile.json", "[1, 2]");
    write_segment(v / "Gil", "seg_000.npy", {1});
    testsupport::write_text(v / "Gil" / "profile.json", "{not json");
    write_segment(v / "Hal", "seg_000.npy", {1});
    // One unreadable segment discards the whole profile, even though the stamp is right and the
    // other segment loads.
    testsupport::write_text(v / "Hal" / "seg_001.npy", "garbage");
    testsupport::write_text(v / "Hal" / "profile.json", stamp_meta(test_stamp()));
    // An empty folder is neither current nor stale, and the hidden .enrol- folder is passed over
    // although it holds a segment.
    fs::create_directories(v / "Empty");
    write_segment(v / ".enrol-abc123", "seg_000.npy", {1});
    testsupport::write_text(v / "Carl.npy", "x");
    // The extension is matched by case, so this is not taken for a legacy profile as Carl.npy is.
    testsupport::write_text(v / "Eve.NPY", "x");
    testsupport::write_text(v / "notes.txt", "x");

    LogCapture log("Zandrel.Speaker");
    auto s = f.make();
    EXPECT_EQ(s->list_profiles(), std::vector<std::string>{"Ann"});
    // Sorting ignores case: bob comes before Carl, where plain byte order would put it last.
    EXPECT_EQ(names_of(s->stale_profiles), (std::vector<std::string>{"bob", "Carl", "Dave", "Gil"}));
    EXPECT_EQ(*s->stale_profiles.find("bob"), "unversioned (pre-sherpa)");
    EXPECT_EQ(*s->stale_profiles.find("Carl"), "legacy single-file");
    EXPECT_EQ(*s->stale_profiles.find("Dave"), "other:encoder");
    EXPECT_EQ(*s->stale_profiles.find("Gil"), "unversioned (pre-sherpa)");
    EXPECT_TRUE(log.any_message_contains("Skipping bad profile entry " + (v / "Fay").string() + ": ", logging::WARNING));
    EXPECT_TRUE(log.any_message_contains("Skipping bad profile entry " + (v / "Hal").string() + ": ", logging::WARNING));
    EXPECT_TRUE(log.any_message_contains("Unreadable profile.json in " + (v / "Gil").string() + ": ", logging::WARNING));
    EXPECT_TRUE(log.any_message_contains("Loaded 1 speaker profiles (1 embeddings, sherpa-stamped v3 format)", logging::INFO));
    EXPECT_TRUE(log.any_message_contains(
        "4 profile(s) ignored because they were enrolled with a different voice encoder and cannot be compared: "
        "{'bob': 'unversioned (pre-sherpa)', 'Carl': 'legacy single-file', 'Dave': 'other:encoder', "
        "'Gil': 'unversioned (pre-sherpa)'}. Re-enroll each with /enroll <Name> - embedding spaces are not comparable "
        "across encoders.",
        logging::WARNING));

    // Ten samples do not fill a 320-sample frame. Since Ann is loaded, the answer is about the
    // capture and not about missing profiles.
    auto r = s->diagnose(std::vector<float>(10, 0.0f));
    EXPECT_EQ(r.verdict, "no_speech");
}

TEST(SpeakerProfiles, NoProfilesHintNamesTheStaleOnes) {
    SpeakerFixture f;
    testsupport::write_text(f.voices() / "Bo.npy", "x");
    write_segment(f.voices() / "Cy", "seg_000.npy", {1});
    auto s = f.make();
    // Loud and long enough to pass the energy gate, so the verdict comes from the profiles.
    auto r = s->diagnose(std::vector<float>(48000, 0.3f));
    EXPECT_EQ(r.verdict, "no_profiles");
    EXPECT_EQ(r.hint,
              "no enrolled profiles - enroll someone before identifying. 2 profile(s) exist but were enrolled with a "
              "different encoder and cannot be compared (Bo, Cy) - re-enroll them");
}

// Profiles carry the one encoder stamp and are told apart by the width of their embeddings:
// after a switch to a model of another width they are stale and identification answers without
// raising; switching back finds them current. The model's file name never counts: the same
// model under another name (or the shipped name) finds every profile current.
TEST(SpeakerProfiles, ProfilesOfAnotherWidthAreStaleAndARenamedModelChangesNothing) {
    testsupport::TempDir dir;
    const fs::path voices = dir / "voices";
    const fs::path shipped = dir / zandrel_speaker::SHERPA_MODEL_FILENAME;
    const fs::path renamed = dir / "my speaker model (copy).onnx";
    fs::copy_file(wide_test_model(), shipped);
    fs::copy_file(wide_test_model(), renamed);
    const auto ann = voice_clip("hello there, my name is Ann and I would like the assistant to know my voice when I ask "
                                "it about the weather or the news",
                                "en+f3");
    // The override ends when the lambda returns, so the model has to be chosen during
    // construction. Each call also reads the voices folder afresh, like a restart.
    auto speaker_with = [&](const fs::path& model) {
        testsupport::ScopedEnv env("ZANDREL_SPEAKER_MODEL", model.string());
        return std::make_unique<ZandrelSpeaker>(voices);
    };
    {
        auto s = speaker_with(shipped);
        ASSERT_TRUE(s->encoder);
        // The stamp is a constant and is the same for the 256-wide test model further down, so it
        // cannot tell the two widths apart on its own.
        EXPECT_EQ(s->encoder_stamp(), zandrel_speaker::ENCODER_STAMP);
        ASSERT_TRUE(s->enroll("Ann", ann));
        auto meta = nlohmann::json::parse(testsupport::read_text(voices / "Ann" / "profile.json"));
        EXPECT_EQ(meta["encoder"], zandrel_speaker::ENCODER_STAMP);
        EXPECT_EQ(meta["dim"], 512);
    }
    // One stored as the shipped encoder writes them, one of another encoder.
    write_segment(voices / "Old", "seg_000.npy", std::vector<float>(512, 0.5f));
    testsupport::write_text(voices / "Old" / "profile.json", stamp_meta(zandrel_speaker::ENCODER_STAMP));
    // The width fits, but the stamp ends in 256 and not 512. A stamp that differs is enough to
    // make the profile stale.
    write_segment(voices / "Odd", "seg_000.npy", std::vector<float>(512, 0.5f));
    testsupport::write_text(voices / "Odd" / "profile.json", stamp_meta("sherpa-onnx:wespeaker_en_voxceleb_CAM:256"));
    {
        LogCapture log("Zandrel.Speaker");
        auto s = speaker_with(renamed);
        EXPECT_EQ(s->list_profiles(), (std::vector<std::string>{"Ann", "Old"}));
        EXPECT_EQ(names_of(s->stale_profiles), std::vector<std::string>{"Odd"});
        EXPECT_TRUE(log.any_message_contains("1 profile(s) ignored because", logging::WARNING));  // Odd alone
        EXPECT_EQ(s->identify(ann).name, "Ann");
    }
    {
        LogCapture log("Zandrel.Speaker");
        auto s = speaker_with(test_model());
        EXPECT_EQ(s->encoder_stamp(), zandrel_speaker::ENCODER_STAMP);
        EXPECT_TRUE(s->list_profiles().empty());
        EXPECT_EQ(names_of(s->stale_profiles), (std::vector<std::string>{"Ann", "Odd", "Old"}));
        // The stamp matches here, so the reason adds the stored width; the stamp alone would not
        // explain why Ann was set aside.
        EXPECT_EQ(*s->stale_profiles.find("Ann"), std::string(zandrel_speaker::ENCODER_STAMP) + " with 512-wide embeddings");
        EXPECT_TRUE(log.any_message_contains("3 profile(s) ignored because they were enrolled with a different voice encoder",
                                             logging::WARNING));
        zandrel_speaker::Identification id{"", 0.0, {}};
        ASSERT_NO_THROW(id = s->identify(ann));
        EXPECT_EQ(id.name, "unknown");
        EXPECT_EQ(s->diagnose(ann).verdict, "no_profiles");
    }
    {
        // Being stale changed nothing on disk, so the same files are current again without a new
        // enrolment.
        auto s = speaker_with(shipped);
        EXPECT_EQ(s->list_profiles(), (std::vector<std::string>{"Ann", "Old"}));
        EXPECT_EQ(s->identify(ann).name, "Ann");
    }
}

// GoogleTest builds the fixture anew for each test, so every test starts with its own voices
// folder. The recording must give at least 48000 samples, the least that enroll accepts.
class Enrolment : public ::testing::Test {
protected:
    SpeakerFixture f;
    std::vector<float> ann_long = voice_clip(
        "good morning, this is a longer recording of my voice, spoken slowly and clearly so that the assistant can "
        "learn how I sound when I talk to it every day",
        "en");
};

TEST_F(Enrolment, RefusesBadNamesAndShortOrSilentCaptures) {
    auto s = f.make();
    testsupport::write_text(f.dir / "outside.txt", "keep");
    // The name becomes a folder name, so separators, dots that mean a folder, and a colon are
    // refused. The recording is long enough to be enrolled, which leaves the name as the reason
    // for the refusal.
    for (const std::string bad : {"", ".", "..", "a/b", "a\\b", "c:d", "../outside"})
        EXPECT_FALSE(s->enroll(bad, ann_long)) << bad;
    EXPECT_TRUE(fs::is_empty(f.voices()));
    LogCapture log("Zandrel.Speaker");
    // One sample under the 3 s minimum, and loud, so length alone decides. The silent capture
    // below has exactly 48000 samples and fails at the energy gate instead.
    EXPECT_FALSE(s->enroll("Ann", std::vector<float>(47999, 0.5f)));
    EXPECT_TRUE(log.any_message_contains("Recording too short for voice enrollment", logging::WARNING));
    EXPECT_FALSE(s->enroll("Ann", std::vector<float>(48000, 0.0f)));
    EXPECT_TRUE(log.any_message_contains("No speech segments found in enrollment audio", logging::WARNING));
    // A refused enrolment must not leave a half-made folder behind.
    EXPECT_TRUE(fs::is_empty(f.voices()));
}

TEST_F(Enrolment, WritesSegmentsAndMetadataAndReplacesTheOldProfileWhole) {
    const fs::path ann = f.voices() / "Ann";
    // Five old segments, more than the new recording yields, so any file that survives the
    // replacement shows up in the listing.
    for (int i = 0; i < 5; ++i) write_segment(ann, "seg_00" + std::to_string(i) + ".npy", std::vector<float>(256, 1.0f));
    testsupport::write_text(f.voices() / "Ann.npy", "legacy");
    auto s = f.make();
    ASSERT_TRUE(s->encoder);
    // 60000 samples give two windows: 0 to 48000 and 24000 to 60000. A third from 48000 would hold
    // 12000, under the 12800 minimum. At 60800 or more there could be a third file and the listing
    // below would not match.
    std::vector<float> clip(ann_long.begin(), ann_long.begin() + std::min<std::size_t>(ann_long.size(), 60000));
    ASSERT_GE(clip.size(), 48000u);
    ASSERT_TRUE(s->enroll("Ann", clip));
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(ann)) files.push_back(e.path().filename().string());
    // Directory iteration has no defined order.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"profile.json", "seg_000.npy", "seg_001.npy"}));
    // Left in place, the legacy file would be picked up again at the next start as an old profile
    // of the same name.
    EXPECT_FALSE(fs::exists(f.voices() / "Ann.npy"));
    // Compared as text, so the order of the keys and the two-space indent are part of the format.
    // dim is the real width of the stored arrays, 256 here, while the 512 in the stamp belongs to
    // the fixed string.
    EXPECT_EQ(testsupport::read_text(ann / "profile.json"),
              "{\n  \"encoder\": \"sherpa-onnx:wespeaker_en_voxceleb_CAM:512\",\n  \"dim\": 256,\n  \"segments\": 2,\n"
              "  \"segment_sec\": 3.0,\n  \"segment_stride_sec\": 1.5,\n  \"min_segment_sec\": 0.8,\n"
              "  \"calibrated\": false\n}");
    EXPECT_EQ(npy::load(ann / "seg_000.npy").data.size(), 256u);
    // nothing left over beside it, and a restart finds the same current profile
    std::size_t entries = std::distance(fs::directory_iterator(f.voices()), fs::directory_iterator());
    EXPECT_EQ(entries, 1u);
    auto again = f.make();
    EXPECT_EQ(again->list_profiles(), std::vector<std::string>{"Ann"});
    EXPECT_EQ(again->profiles.find("Ann")->size(), 2u);
    EXPECT_TRUE(again->stale_profiles.empty());
}

// The link itself has to be replaced. Deleting through it or writing into it would destroy or
// alter the files in the target folder.
TEST_F(Enrolment, ReplacingALinkNeverTouchesWhatItPointsTo) {
    const fs::path elsewhere = f.dir / "elsewhere";
    write_segment(elsewhere, "seg_000.npy", {1, 2, 3});
    testsupport::write_text(elsewhere / "precious.txt", "keep me");
    fs::create_directories(f.voices());
    fs::create_directory_symlink(elsewhere, f.voices() / "Ann");
    auto s = f.make();
    ASSERT_TRUE(s->enroll("Ann", ann_long));
    EXPECT_FALSE(fs::is_symlink(f.voices() / "Ann"));
    EXPECT_TRUE(fs::is_directory(f.voices() / "Ann"));
    EXPECT_EQ(testsupport::read_text(elsewhere / "precious.txt"), "keep me");
    EXPECT_TRUE(fs::exists(elsewhere / "seg_000.npy"));
}

// Enrolment replaces folders and links, but a plain file of that name is not a profile it may
// remove, so the error reaches the caller.
TEST_F(Enrolment, APlainFileInTheWayIsAnErrorAndNothingIsLost) {
    fs::create_directories(f.voices());
    testsupport::write_text(f.voices() / "Ann", "a file");
    auto s = f.make();
    EXPECT_THROW(s->enroll("Ann", ann_long), fs::filesystem_error);
    EXPECT_EQ(testsupport::read_text(f.voices() / "Ann"), "a file");
    // The profile in memory may change only once the files are in place; otherwise Ann would be
    // recognized until the next restart and then be gone.
    EXPECT_TRUE(s->profiles.empty());
    std::size_t entries = std::distance(fs::directory_iterator(f.voices()), fs::directory_iterator());
    // The file itself is the one entry, so the working folder is removed on the failing path too.
    EXPECT_EQ(entries, 1u);
}

TEST_F(Enrolment, OrderOfNamesEnrolledAndStale) {
    // Zed is written before Amy, so the order expected after loading comes from sorting and not
    // from creation.
    write_segment(f.voices() / "Zed", "seg_000.npy", std::vector<float>(256, 1.0f));
    testsupport::write_text(f.voices() / "Zed" / "profile.json", stamp_meta(test_stamp()));
    write_segment(f.voices() / "Amy", "seg_000.npy", std::vector<float>(256, 1.0f));
    testsupport::write_text(f.voices() / "Amy" / "profile.json", stamp_meta(test_stamp()));
    testsupport::write_text(f.voices() / "Bo.npy", "x");
    auto s = f.make();
    EXPECT_EQ(s->list_profiles(), (std::vector<std::string>{"Amy", "Zed"}));
    ASSERT_TRUE(s->enroll("Bo", ann_long));   // stale name: appended, no longer stale
    ASSERT_TRUE(s->enroll("Amy", ann_long));  // current name keeps its place
    // Bo goes to the end, not between Amy and Zed, because enrolment appends and does not sort
    // again. Loading sorts, so a restart would give Amy, Bo, Zed.
    EXPECT_EQ(s->list_profiles(), (std::vector<std::string>{"Amy", "Zed", "Bo"}));
    EXPECT_TRUE(s->stale_profiles.empty());
}

}  // namespace
