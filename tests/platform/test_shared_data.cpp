// Readers of the shared data folder: the models listing, the pinned small model and the
// build's back end, on real files in a fresh folder.
#include "platform/shared_data.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using testsupport::write_text;

TEST(SharedData, ListsGgufFilesDirectlyInTheFolderByLowerCaseName) {
    testsupport::TempDir tmp;
    fs::path m = tmp / "models";
    // Only the files ending in .gguf, in either case, may be listed. The order ignores case, so A
    // comes before b, and "Meta-Llama-3-x" before "Meta-Llama-3.1-x" because "-" sorts before ".".
    for (const char* n : {"b.gguf", "A.GGUF", "c.txt", "Meta-Llama-3.1-x.gguf", "Meta-Llama-3-x.gguf"}) write_text(m / n, "x");
    fs::create_directories(m / "folder.gguf");
    write_text(m / "sub" / "deep.gguf", "x");
    std::vector<std::string> names;
    for (const auto& p : shared_data::list_gguf_models(m)) names.push_back(p.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"A.GGUF", "b.gguf", "Meta-Llama-3-x.gguf", "Meta-Llama-3.1-x.gguf"}));
    EXPECT_TRUE(shared_data::list_gguf_models(tmp / "missing").empty());
}

TEST(SharedData, ReadsThePinnedSmallModelStem) {
    // No marker means no file is written. White space and a .gguf ending in either case are cut
    // off; a name with a slash, a backslash or ".." gives no stem, so it cannot lead out of the
    // folder.
    struct Case {
        std::optional<std::string> marker;
        std::optional<std::string> stem;
    } cases[] = {
        {"phi-mini\n", "phi-mini"},
        {"  phi-mini.GGUF \r\n", "phi-mini"},
        {"   \n", std::nullopt},
        {"../../etc/passwd", std::nullopt},
        {"sub\\x", std::nullopt},
        {"..", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so the marker of the case before cannot be read.
        testsupport::TempDir tmp;
        fs::create_directories(tmp / "models");
        if (c.marker) write_text(tmp / "models" / "active_small.txt", *c.marker);
        EXPECT_EQ(shared_data::read_active_small(tmp / "models"), c.stem) << c.marker.value_or("(no file)");
    }
}

TEST(SharedData, TellsTheBuildBackEndFromItsLibraries) {
    testsupport::TempDir tmp;
    EXPECT_EQ(shared_data::llama_build_backend(tmp.path()), shared_data::LlamaBackend::Cpu);
    // Empty files are enough, since the file names decide. They add up: at the last check both
    // libraries are there, and Cuda wins over Vulkan.
    write_text(tmp / "libggml-vulkan.so", "");
    EXPECT_EQ(shared_data::llama_build_backend(tmp.path()), shared_data::LlamaBackend::Vulkan);
    write_text(tmp / "libcudart.so.12", "");
    EXPECT_EQ(shared_data::llama_build_backend(tmp.path()), shared_data::LlamaBackend::Cuda);
}

TEST(SharedData, ModelFileNameIsTheLastPathComponent) {
    EXPECT_EQ(shared_data::model_file_name("/srv/models/x.gguf"), "x.gguf");
    // Backslashes separate folders here too, on whatever platform the test runs.
    EXPECT_EQ(shared_data::model_file_name("C:\\ProgramData\\m\\x.gguf"), "x.gguf");
    EXPECT_EQ(shared_data::model_file_name("x.gguf"), "x.gguf");
    EXPECT_EQ(shared_data::model_file_name(""), "");
}

}  // namespace
