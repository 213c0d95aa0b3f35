// config.yaml written back by a real zandrel-core start (the models_dir repair) keeps the
// permissions the user gave it: a file that holds the home API token and was made private
// stays private.
#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

TEST(ConfigWriteBack, APrivateConfigStaysPrivateAfterTheStartUpRewrite) {
    testsupport::TempDir home;
    const fs::path config = home / "profile" / "Documents" / "KELVA-AI" / "config.yaml";
    testsupport::write_text(config, std::string("home_api_enabled: false\nhome_api_token: pldev_private\n"
                                                "models_dir: '%APPDATA%/KELVA-AI/models'\n"
                                                "tts_engine: none\nindex_on_shutdown: false\n") +
                                        testsupport::kClosedServerAddresses);
    ASSERT_EQ(::chmod(config.c_str(), 0600), 0);

    auto r = testsupport::run_core_text_prompt(home.path(), "exit\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const std::string text = testsupport::read_text(config);
    EXPECT_NE(text.find("%PROGRAMDATA%/"), std::string::npos) << "the start-up did not rewrite the file:\n" << text;
    EXPECT_NE(text.find("pldev_private"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
