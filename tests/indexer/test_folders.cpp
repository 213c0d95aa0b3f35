// tallowmere's folder mapping and log set-up on real folders, and the random kick-off of a
// run without --now (the sleep itself replaced).
#include "indexer/indexer_folders.h"
#include "indexer/indexer_run.h"
#include "platform/regex.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::write_text;

// The three states build on one folder, so the order of the writes matters: a config.yaml written
// beside the program first would hide the case in which the parent folder is chosen.
TEST(IndexerFolders, InstallFolderRule) {
    testsupport::TempDir tmp;
    fs::path exe = tmp / "install" / "indexer";
    fs::create_directories(exe);
    EXPECT_EQ(tallowmere::_install_dir(exe), exe);  // no config.yaml anywhere
    // An empty file is enough, so the rule is tested by the presence of config.yaml and not by its
    // content.
    write_text(tmp / "install" / "config.yaml", "");
    EXPECT_EQ(tallowmere::_install_dir(exe), tmp / "install");
    write_text(exe / "config.yaml", "");
    EXPECT_EQ(tallowmere::_install_dir(exe), exe);  // beside the program wins
}

TEST(IndexerFolders, MappingFromEnvironmentAndOverride) {
    testsupport::TempDir tmp;
    fs::create_directories(tmp / "home");
    // All four variables point below the temporary folder, so the expected paths don't depend on
    // the machine's own settings. PROGRAMDATA leads to data_dir, and USERPROFILE to the documents
    // folders while no real Documents folder is found.
    ScopedEnv home("HOME", (tmp / "home").string());
    ScopedEnv xdg("XDG_CONFIG_HOME", (tmp / "home" / ".config").string());
    ScopedEnv pd("PROGRAMDATA", (tmp / "pd").string());
    ScopedEnv up("USERPROFILE", (tmp / "profile").string());
    auto d = tallowmere::_resolve_dirs_for(tmp / "install");
    fs::path docs = tmp / "profile" / "Documents" / "KELVA-AI";  // no Documents folder: the fallback
    EXPECT_EQ(d.app_dir, tmp / "install");
    EXPECT_EQ(d.data_dir, tmp / "pd" / "Morvane" / "KELVA-AI");
    EXPECT_EQ(d.llama_dir, d.data_dir / "bin" / "llama");
    EXPECT_EQ(d.conversations_dir, docs / "conversations");
    EXPECT_EQ(d.archive_dir, docs / "conversations" / "archive");
    EXPECT_EQ(d.bio_file, docs / "memory" / "user_biography.md");
    EXPECT_EQ(d.state_file, docs / "memory" / "processed_files.json");
    EXPECT_EQ(d.vector_db_dir, docs / "vector_db");
    EXPECT_EQ(d.embedding_tokenizer, tmp / "install" / "bin" / "embedding" / "tokenizer.json");

    // A real Documents folder named by the user's folder settings is used when it exists.
    write_text(tmp / "home" / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    fs::create_directories(tmp / "home" / "Docs");
    // The $HOME in the settings file is expanded, and the result is the bare Documents folder,
    // without the KELVA-AI part that the mapping appends. The mapping d was resolved earlier and
    // is not refreshed by this call.
    EXPECT_EQ(tallowmere::_resolve_documents_dir(), tmp / "home" / "Docs");

    // A relative override stays relative, and models_dir and logs_dir move along with data_dir.
    d.override_data_dir("rel/data");
    EXPECT_EQ(d.data_dir, "rel/data");
    EXPECT_EQ(d.models_dir, fs::path("rel/data") / "models");
    EXPECT_EQ(d.logs_dir, fs::path("rel/data") / "logs");
    EXPECT_EQ(d.at("vector_db_dir"), d.vector_db_dir);
}

TEST(IndexerFolders, LoggingCreatesTheFolderAndAppends) {
    testsupport::TempDir tmp;
    fs::path logs = tmp / "a" / "b" / "logs";
    // Two runs on one folder show that the second appends: a log opened afresh would hold one
    // starting line, not the two counted below.
    for (int run = 0; run < 2; ++run) {
        auto& root = tallowmere::_setup_logging(logs);
        tallowmere::indexer_log().info("run " + std::to_string(run));
        logging::get_logger("Zandrel.Memory").info("from the memory library");
        logging::get_logger("Zandrel.Memory").debug("dropped");
        // The root logger is shared by the whole process. A handler kept from the first run could
        // write the second run's lines twice and spoil the count.
        root.clear_handlers();
        root.set_level(logging::WARNING);
    }
    std::string text = testsupport::read_text(logs / "memory_indexer.log");
    // MULTILINE lets ^ and $ match at each line of the text; without it the second run's starting
    // line, in the middle of the file, would not be found.
    regex::Regex line("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} \\[INFO\\] ===== Memory indexer starting =====$",
                      regex::MULTILINE);
    EXPECT_EQ(line.finditer(text).size(), 2u) << text;
    EXPECT_NE(text.find("[INFO] Log: " + (logs / "memory_indexer.log").string() + "\n"), std::string::npos);
    EXPECT_NE(text.find("[INFO] run 1\n"), std::string::npos);
    EXPECT_NE(text.find("[INFO] from the memory library\n"), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST(IndexerRun, WithoutNowItSleepsUpToSixHoursBeforeChoosingAModel) {
    testsupport::TempDir tmp;
    tallowmere::IndexerDirs dirs;
    dirs.app_dir = tmp / "install";
    dirs.override_data_dir(tmp / "data");
    // Both embedding files are missing on purpose: the run gets through the sleep and the model
    // choice and then ends with 1, needing no model or server.
    dirs.embedding_model = tmp / "missing.onnx";
    dirs.embedding_tokenizer = tmp / "missing.json";
    std::vector<double> slept;
    tallowmere::RunEnvironment env;
    env.resolve_dirs = [&] { return dirs; };
    // The replacement notes the seconds and returns at once, so the test can check the length
    // without waiting.
    env.sleep = [&](double s) { slept.push_back(s); };
    int code = tallowmere::run_indexer({}, env);
    logging::get_logger().clear_handlers();
    logging::get_logger().set_level(logging::WARNING);
    EXPECT_EQ(code, 1);  // embedding files missing
    ASSERT_EQ(slept.size(), 1u);
    EXPECT_GE(slept[0], 0.0);
    // 21600 seconds are six hours, which is also the 360 minutes allowed for the figure in the log
    // line below.
    EXPECT_LE(slept[0], 21600.0);
    std::string text = testsupport::read_text(tmp / "data" / "logs" / "memory_indexer.log");
    // The second group takes the whole line after the sleep message, so the match also proves the
    // order: the model is looked for directly after the sleep.
    auto m = regex::Regex("Sleeping (\\d+) minutes before running \\(random kick-off\\)\\.\\n(.*)\\n").search(text);
    ASSERT_TRUE(m) << text;
    EXPECT_LE(std::stoi(m->str(1)), 360);
    EXPECT_NE(m->str(2).find("No LLM model installed yet"), std::string::npos);
}

}  // namespace
