// Tier from RAM or the command line, and the model files of each tier.
#include "bootstrapper/model_choice.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;

struct Folder {
    TempDir dir;
    std::vector<std::string> said;
    void add(const std::string& name) { testsupport::write_text(dir / name, "GGUF"); }
    void pin(const std::string& text) { testsupport::write_text(dir / "active_small.txt", text); }
    boot::ModelPlan plan(const std::string& tier, std::optional<fs::path> override_model = std::nullopt) {
        return boot::plan_models(dir.path(), tier, override_model, [this](const std::string& l) { said.push_back(l); });
    }
    std::string name(const std::optional<fs::path>& p) const { return p ? p->filename().string() : "(none)"; }
    bool said_with(const std::string& part) const {
        for (const auto& l : said)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

}  // namespace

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
    EXPECT_FALSE(large.small);

    auto small = f.plan("small");
    EXPECT_EQ(f.name(small.primary), "A-small.GGUF");  // first small by lower-cased name
    EXPECT_EQ(small.tier, "small");

    auto dual = f.plan("dual");
    EXPECT_EQ(dual.tier, "dual");
    EXPECT_EQ(f.name(dual.primary), "kelva_v4_llama8b.q4km.gguf");
    EXPECT_EQ(f.name(dual.small), "A-small.GGUF");
    EXPECT_TRUE(f.said.empty());
}

TEST(BootModels, ActiveSmallMarker) {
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

    Folder only_small;
    only_small.add("tiny.gguf");
    auto large = only_small.plan("large");
    EXPECT_EQ(only_small.name(large.primary), "tiny.gguf");
    EXPECT_TRUE(only_small.said_with("No large model installed"));
    auto dual = only_small.plan("dual");
    EXPECT_EQ(dual.tier, "small");
    EXPECT_FALSE(dual.small);
    EXPECT_TRUE(only_small.said_with("needs a large and a small model"));

    Folder only_large;
    only_large.add("Meta-Llama-3-8B-Instruct-Q4_K_M.gguf");
    EXPECT_EQ(only_large.name(only_large.plan("small").primary), "Meta-Llama-3-8B-Instruct-Q4_K_M.gguf");
    EXPECT_EQ(only_large.plan("dual").tier, "large");

    Folder named;
    named.add("tiny.gguf");
    auto over = named.plan("small", fs::path("/elsewhere/mine.gguf"));
    EXPECT_EQ(named.name(over.primary), "mine.gguf");
}

TEST(BootModels, FileWithoutTheGgufMagicIsSkippedWithALine) {
    Folder f;
    testsupport::write_text(f.dir / "a-broken.gguf", "<html>not found</html>");
    testsupport::write_text(f.dir / "b-empty.gguf", "");
    f.add("c-good.gguf");
    auto plan = f.plan("small");
    EXPECT_EQ(f.name(plan.primary), "c-good.gguf");
    EXPECT_TRUE(f.said_with("Skipping a-broken.gguf: not a GGUF file")) << testing::PrintToString(f.said);
    EXPECT_TRUE(f.said_with("Skipping b-empty.gguf: not a GGUF file"));

    Folder broken_large;  // a large name is no exception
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
    EXPECT_EQ(only_large.said, std::vector<std::string>{
                                   "No small model installed; the small tier runs the large model "
                                   "kelva_v4_llama8b.q4km.gguf."});
}
