// Tier from RAM or the command line, the model files of each tier, and the speech-to-text
// model: the one run.sh installs and the one KELVA-AI takes.
#include "bootstrapper/model_choice.h"
#include "bootstrapper/servers.h"
#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// Sixty-four bits wide, because the 32 GiB threshold is 34359738368 bytes and would not fit a
// 32-bit number.
constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;

// A models folder for one test, with the lines plan_models reports collected in said. The list is
// not cleared between plans, so a Folder planned twice holds the lines of both, and said_with
// cannot tell which plan wrote one.
struct Folder {
    TempDir dir;
    std::vector<std::string> said;
    // Four bytes are enough: the planner checks for the GGUF magic, and a file holding just that
    // is chosen in the tests below.
    void add(const std::string& name) { testsupport::write_text(dir / name, "GGUF"); }
    void pin(const std::string& text) { testsupport::write_text(dir / "active_small.txt", text); }
    // The callback captures this and appends to said. Without override_model the choice rests on
    // the folder's files and, where pin wrote one, the marker file.
    boot::ModelPlan plan(const std::string& tier, std::optional<fs::path> override_model = std::nullopt) {
        return boot::plan_models(dir.path(), tier, override_model, [this](const std::string& l) { said.push_back(l); });
    }
    // Gives a text for an absent model too, so a failed comparison prints "(none)"; dereferencing
    // the empty optional would be undefined.
    std::string name(const std::optional<fs::path>& p) const { return p ? p->filename().string() : "(none)"; }
    bool said_with(const std::string& part) const {
        for (const auto& l : said)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

}  // namespace

// The threshold itself belongs to the large tier: exactly 32 GiB gives large, one byte less gives
// small. On the command line, blanks around the word and letter case are ignored, while an unknown
// or empty word gives no tier at all, which is not the same as falling back to small.
TEST(BootTier, RamThresholdAndCommandLineValues) {
    EXPECT_EQ(boot::tier_for_ram(32 * GiB), "large");
    EXPECT_EQ(boot::tier_for_ram(32 * GiB - 1), "small");
    EXPECT_EQ(boot::tier_for_ram(std::nullopt), "small");  // unknown RAM never picks the large model
    EXPECT_EQ(boot::parse_tier(" Dual "), "dual");
    EXPECT_EQ(boot::parse_tier("LARGE"), "large");
    EXPECT_FALSE(boot::parse_tier("medium"));
    EXPECT_FALSE(boot::parse_tier(""));
}

TEST(BootModels, EachTierTakesItsModel) {
    Folder f;
    f.add("Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf");
    f.add("kelva_v4_llama8b.q4km.gguf");
    f.add("b-small.gguf");
    f.add("A-small.GGUF");
    f.add("notes.txt");

    auto large = f.plan("large");
    EXPECT_EQ(f.name(large.primary), "kelva_v4_llama8b.q4km.gguf");  // the preferred large file first
    // Small models are on disk here, yet the large tier leaves the second slot empty; dual is the
    // tier that fills it.
    EXPECT_FALSE(large.small);

    auto small = f.plan("small");
    EXPECT_EQ(f.name(small.primary), "A-small.GGUF");  // first small by lower-cased name
    EXPECT_EQ(small.tier, "small");

    auto dual = f.plan("dual");
    EXPECT_EQ(dual.tier, "dual");
    EXPECT_EQ(f.name(dual.primary), "kelva_v4_llama8b.q4km.gguf");
    EXPECT_EQ(f.name(dual.small), "A-small.GGUF");
    // No fallback was needed, and notes.txt is passed over without a line.
    EXPECT_TRUE(f.said.empty());
}

TEST(BootModels, ActiveSmallMarker) {
    // File and warning are checked apart, because a marker can be turned down in silence:
    // "../b-small" gives a-small.gguf with no "not on disk" line, whereas "gone" gives the same
    // file with one.
    struct Case {
        const char* marker;
        const char* chosen;
        bool warns;
    } cases[] = {
        {"  b-small.GGUF \n", "b-small.gguf", false},  // trimmed, suffix in any case dropped
        {"b-small", "b-small.gguf", false},
        {"B-SMALL", "a-small.gguf", true},                // the stem must match exactly
        {"gone", "a-small.gguf", true},                   // not on disk: warning and the default
        {"   \n", "a-small.gguf", false},                 // empty marker: no pin
        {"kelva_v4_llama8b.q4km", "a-small.gguf", true},  // a large model is not a small pin
        {"../b-small", "a-small.gguf", false},            // never a path out of the folder
    };
    for (const auto& c : cases) {
        // A new Folder for each marker, since a warning left in said by one case would count for
        // the next.
        Folder f;
        f.add("a-small.gguf");
        f.add("b-small.gguf");
        f.add("kelva_v4_llama8b.q4km.gguf");
        f.pin(c.marker);
        auto plan = f.plan("small");
        EXPECT_EQ(f.name(plan.primary), c.chosen) << c.marker;
        EXPECT_EQ(f.said_with("not on disk"), c.warns) << c.marker;
    }
}

TEST(BootModels, MissingModelsFallBackWithALine) {
    Folder empty;
    auto none = empty.plan("large");
    EXPECT_FALSE(none.primary);

    // Both plans run on the same Folder, so their messages are looked for by different words. Dual
    // needs both kinds of model; with tiny.gguf alone it comes back as tier small with the second
    // slot empty.
    Folder only_small;
    only_small.add("tiny.gguf");
    auto large = only_small.plan("large");
    EXPECT_EQ(only_small.name(large.primary), "tiny.gguf");
    EXPECT_TRUE(only_small.said_with("No large model installed"));
    auto dual = only_small.plan("dual");
    EXPECT_EQ(dual.tier, "small");
    EXPECT_FALSE(dual.small);
    EXPECT_TRUE(only_small.said_with("needs a large and a small model"));

    // The mirror case: with a large model alone the small tier runs it, and dual comes back as
    // large.
    Folder only_large;
    only_large.add("Meta-Llama-3-8B-Instruct-Q4_K_M.gguf");
    EXPECT_EQ(only_large.name(only_large.plan("small").primary), "Meta-Llama-3-8B-Instruct-Q4_K_M.gguf");
    EXPECT_EQ(only_large.plan("dual").tier, "large");

    Folder named;
    named.add("tiny.gguf");
    // A model named outright wins over tiny.gguf, although it lies outside the models folder and
    // the test creates no file there.
    auto over = named.plan("small", fs::path("/elsewhere/mine.gguf"));
    EXPECT_EQ(named.name(over.primary), "mine.gguf");
}

TEST(BootModels, FileWithoutTheGgufMagicIsSkippedWithALine) {
    // The two bad files sort before c-good.gguf, so a choice by name alone would take
    // a-broken.gguf.
    Folder f;
    testsupport::write_text(f.dir / "a-broken.gguf", "<html>not found</html>");
    testsupport::write_text(f.dir / "b-empty.gguf", "");
    f.add("c-good.gguf");
    auto plan = f.plan("small");
    EXPECT_EQ(f.name(plan.primary), "c-good.gguf");
    EXPECT_TRUE(f.said_with("Skipping a-broken.gguf: not a GGUF file")) << testing::PrintToString(f.said);
    EXPECT_TRUE(f.said_with("Skipping b-empty.gguf: not a GGUF file"));

    Folder broken_large;  // a large name is no exception
    // Three bytes, one short of the magic, so the check must cope with a file shorter than what it
    // compares. The preferred large file then drops out and the large tier falls to tiny.gguf.
    testsupport::write_text(broken_large.dir / "kelva_v4_llama8b.q4km.gguf", "GGU");
    broken_large.add("tiny.gguf");
    EXPECT_EQ(broken_large.name(broken_large.plan("large").primary), "tiny.gguf");
    EXPECT_TRUE(broken_large.said_with("Skipping kelva_v4_llama8b.q4km.gguf"));
}

TEST(BootModels, SmallTierOnTheLargeModelSaysSo) {
    Folder only_large;
    only_large.add("kelva_v4_llama8b.q4km.gguf");
    auto plan = only_large.plan("small");
    EXPECT_EQ(plan.tier, "small");
    EXPECT_EQ(only_large.name(plan.primary), "kelva_v4_llama8b.q4km.gguf");
    // Comparing the whole list also proves that this is the one line said.
    EXPECT_EQ(only_large.said, std::vector<std::string>{
                                   "No small model installed; the small tier runs the large model "
                                   "kelva_v4_llama8b.q4km.gguf."});
}

// run.sh's speech-model step against a models folder of each shape, then KELVA-AI's own pick
// there: only regular files (or links to them) are models, and nothing the user made under
// the test model's name is replaced or removed.
TEST(BootSpeechModel, ScriptInstallsTheTestModelOnlyWhereNoModelIsAndKelvaTakesFilesOnly) {
    // Both what the script installs and how an earlier copy is known: beside a user's model, a
    // regular file under the test name goes away when it holds these bytes and stays when it holds
    // others.
    const std::string test_bytes = "test whisper model";
    const std::string ours = "ggml-test-whisper.bin";
    struct Case {
        const char* name;
        // Builds the starting shape in models; elsewhere lies beside it and holds link targets, so
        // that they are not themselves candidates.
        std::function<void(const fs::path& models, const fs::path& elsewhere)> make;
        const char* picked;  // what KELVA-AI takes afterwards, "" for none
        const char* test_name_is;  // "copy", "missing", "link" (left as the user made it), "user file"
    };
    const Case cases[] = {
        {"empty folder", [](const fs::path&, const fs::path&) {}, "ggml-test-whisper.bin", "copy"},
        {"a folder named like a model",
         [](const fs::path& m, const fs::path&) { fs::create_directory(m / "ggml-x.bin"); }, "ggml-test-whisper.bin",
         "copy"},
        {"a link to nothing named like a model",
         [](const fs::path& m, const fs::path& e) { fs::create_symlink(e / "gone.bin", m / "ggml-x.bin"); },
         "ggml-test-whisper.bin", "copy"},
        {"the user's link to nothing under the test model's name",
         [&](const fs::path& m, const fs::path& e) { fs::create_symlink(e / "gone.bin", m / ours); }, "", "link"},
        {"the user's model beside an earlier copy",
         [&](const fs::path& m, const fs::path&) {
             testsupport::write_text(m / "ggml-base.en.bin", "real model");
             testsupport::write_text(m / ours, test_bytes);
         },
         "ggml-base.en.bin", "missing"},
        {"the user's linked model (upper-case name) beside an earlier copy",
         [&](const fs::path& m, const fs::path& e) {
             testsupport::write_text(e / "base.bin", "real model");
             // The target is called base.bin, so it is the link's own name, in mixed case, that
             // makes this a model, and the pick is reported under that name.
             fs::create_symlink(e / "base.bin", m / "GGML-Small.BIN");
             testsupport::write_text(m / ours, test_bytes);
         },
         "GGML-Small.BIN", "missing"},
        {"the user's link to the test model's bytes beside a model",
         [&](const fs::path& m, const fs::path& e) {
             testsupport::write_text(m / "ggml-base.en.bin", "real model");
             testsupport::write_text(e / "mine.bin", test_bytes);
             // The same bytes as the test model, but reached through a link the user made, so
             // content alone must not be the reason to remove it.
             fs::create_symlink(e / "mine.bin", m / ours);
         },
         "ggml-base.en.bin", "link"},
        {"the user's own file under the test model's name beside a model",
         [&](const fs::path& m, const fs::path&) {
             testsupport::write_text(m / "ggml-base.en.bin", "real model");
             testsupport::write_text(m / ours, "the user's");
         },
         "ggml-base.en.bin", "user file"},
    };
    // Every entry but the test model's own, with its kind and, for a link, its target.
    auto others = [&](const fs::path& models) {
        // Sorted by name, so two snapshots compare equal whatever order the directory is listed
        // in.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(models)) {
            const std::string n = e.path().filename().string();
            if (n == ours) continue;
            // Links are asked about first: is_directory follows a link, and one that points to
            // nothing has no content to read.
            out[n] = e.is_symlink() ? "link " + fs::read_symlink(e.path()).string()
                     : e.is_directory() ? "folder"
                                        : "file " + testsupport::read_text(e.path());
        }
        return out;
    };
    const fs::path script = testsupport::source_dir() / "scripts" / "install-test-speech-model.sh";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path models = dir / "models", elsewhere = dir / "elsewhere";
        fs::create_directories(models);
        fs::create_directories(elsewhere);
        testsupport::write_text(dir / "test-whisper.bin", test_bytes);
        c.make(models, elsewhere);
        const auto before = others(models);
        // Remembered before the script runs, to compare afterwards. read_symlink fails on anything
        // but a link, hence the test in front of it.
        const fs::path link_target = fs::is_symlink(models / ours) ? fs::read_symlink(models / ours) : fs::path();

        auto r = process::run({"bash", script.string(), models.string(), (dir / "test-whisper.bin").string()},
                              std::chrono::seconds(60));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

        const std::string shape = c.test_name_is;
        const fs::path at = models / ours;
        if (shape == "copy") {
            // symlink_status does not follow links, so a link to a file with the right bytes would
            // not pass as a copy.
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
            EXPECT_EQ(testsupport::read_text(at), test_bytes);
            EXPECT_NE(r.out.find("installed the test model"), std::string::npos) << r.out;
        } else if (shape == "missing") {
            // A link to nothing still counts as present here; exists on the path itself would
            // follow it and report it gone.
            EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
        } else if (shape == "link") {
            ASSERT_TRUE(fs::is_symlink(at));
            EXPECT_EQ(fs::read_symlink(at), link_target);
        } else {
            EXPECT_EQ(testsupport::read_text(at), "the user's");
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(models / (ours + ".new"))));
        EXPECT_EQ(others(models), before) << "the script changed what the user has beside its copy";

        // Runs on the folder as the script left it. With the user's dangling link under the test
        // name there is no file to take, so the empty result compares as "".
        auto picked = boot::find_whisper_model(models);
        EXPECT_EQ(picked ? picked->filename().string() : "", c.picked);
    }
}
