/*
 * Checks the product names and folder paths that come from built-in defaults, an optional
 * branding.json in the working directory, and environment variables. The fixture moves each test
 * into a fresh folder and resets the branding state before and after it. A test therefore writes
 * its branding.json first and asks for names afterwards.
 */
#include "branding/zandrel_branding.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace zb = zandrel_branding;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// Runs the body with the working directory in a fresh folder (each test is its own process).
class BrandingTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        zb::_reset_for_tests();
    }
    void TearDown() override {
        // Leave the folder before dir_ is destroyed with the fixture, or the process would stand
        // in a directory that is going away.
        std::filesystem::current_path(old_);
        zb::_reset_for_tests();
    }
    TempDir dir_;
    std::filesystem::path old_;
};

}  // namespace

TEST_F(BrandingTest, DefaultsWithoutFile) {
    EXPECT_EQ(zb::app_name(), "KELVA-AI");
    EXPECT_EQ(zb::app_display_name(), "KELVA\u2122 AI");
    EXPECT_EQ(zb::company_dir(), "Morvane");
    EXPECT_EQ(zb::scheduled_task(), "KELVA-AI Memory Indexer");
    EXPECT_EQ(zb::get("app_exe"), "KELVA-AI.exe");
    EXPECT_EQ(zb::get("nope"), "");
    EXPECT_EQ(zb::get("nope", "d"), "d");
}

TEST_F(BrandingTest, PartialFileInWorkingDirectoryOverrides) {
    testsupport::write_text(dir_ / "branding.json", R"({"docs_dir": "Other", "extra": "x"})");
    EXPECT_EQ(zb::docs_dir(), "Other");
    EXPECT_EQ(zb::app_dir(), "KELVA-AI");
    EXPECT_EQ(zb::get("extra"), "x");
    ScopedEnv up("USERPROFILE", "/home/someone");
    EXPECT_EQ(zb::documents_dir(), std::filesystem::path("/home/someone/Documents/Other"));
}

TEST_F(BrandingTest, InvalidFilesFallBackToDefaults) {
    // Malformed JSON, a byte-order mark before valid JSON, and valid JSON that is not an object:
    // each gives the default.
    for (const char* body : {"{not json", "\xEF\xBB\xBF{\"docs_dir\": \"B\"}", "42", "\"text\""}) {
        zb::_reset_for_tests();
        testsupport::write_text(dir_ / "branding.json", body);
        EXPECT_EQ(zb::docs_dir(), "KELVA-AI") << body;
    }
}

TEST_F(BrandingTest, RootsFollowTheEnvironment) {
    {
        ScopedEnv pd("PROGRAMDATA", "/srv/pd");
        ScopedEnv ad("APPDATA", "/srv/ad");
        EXPECT_EQ(zb::programdata_dir(), std::filesystem::path("/srv/pd/Morvane/KELVA-AI"));
        EXPECT_EQ(zb::appdata_dir_path(), std::filesystem::path("/srv/ad/KELVA-AI"));
    }
    {
        ScopedEnv pd("PROGRAMDATA", std::nullopt);
        ScopedEnv xdg("XDG_DATA_HOME", "/srv/xdg");
        // Never a relative Windows path on this platform.
        EXPECT_EQ(zb::programdata_dir(), std::filesystem::path("/srv/xdg/Morvane/KELVA-AI"));
    }
    {
        // Set but empty is not the same as unset: the result is a relative path, with no fallback
        // to a data folder.
        ScopedEnv empty("PROGRAMDATA", "");
        EXPECT_TRUE(zb::programdata_dir().is_relative());
    }
}
