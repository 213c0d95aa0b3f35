// The distiller against the real inference server (random-weight test model; a grammar
// makes its reply one known insight). Fails with the helper's message when the server or
// the model was not built by scripts/fetch-third-party.sh.
#include "memory/biography_distiller.h"
#include "memtest_util.h"
#include "support/llama_server.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(DistillerWithLlamaServer, DistilsALogIntoTheBiography) {
    testsupport::LlamaServer server({"--grammar", "root ::= \"- Enjoys green tea in the garden\""});
    testsupport::TempDir tmp;
    testsupport::write_text(tmp / "conversations" / "2026-12-20_training.jsonl",
                            memtest::log_line("20261220_190000", {{"user", "I love green tea in my garden."},
                                                                  {"assistant", "That sounds relaxing."}}));
    zandrel_memory::BiographyDistiller d({.conversations_dir = tmp / "conversations",
                                          .archive_dir = tmp / "conversations" / "archive",
                                          .bio_file = tmp / "memory" / "user_biography.md",
                                          .state_file = tmp / "memory" / "processed_files.json",
                                          .llama_base_url = server.base_url()});
    ASSERT_TRUE(d.run(120.0));
    EXPECT_NE(testsupport::read_text(tmp / "memory" / "user_biography.md").find("- Enjoys green tea in the garden\n"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(tmp / "conversations" / "archive" / "2026-12-20_training.jsonl"));
}

}  // namespace
