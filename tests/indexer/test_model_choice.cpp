// The choice of the distillation model by installed RAM, the pinned small model and the
// command line, on real model folders.
#include "indexer/indexer_run.h"
#include "branding/zandrel_branding.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using testsupport::write_text;

// One models folder and what must come of it. A marker is the text of active_small.txt, and
// without one the file is not written; an empty chosen means that no model may be returned; a
// ram_gib of 0.0 stands for unknown RAM.
struct Case {
    const char* what;
    std::vector<std::string> files;
    double ram_gib;
    std::optional<std::string> marker;
    std::optional<std::string> chosen;
    std::vector<std::string> lines;  // "LEVEL message" expected among the records
};

TEST(ModelChoice, PicksByRamPinAndName) {
    // The first two names part after "Llama-3", one with a full stop and one with a hyphen. The
    // hyphen has the lower character code, so L3 comes first and is chosen when both are present.
    const std::string L31 = "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf", L3 = "Meta-Llama-3-8B-Instruct-Q4_K_M.gguf",
                      KV = "kelva_v4_llama8b.q4km.gguf";
    const std::string small_ram_warning = "WARNING Large model present (" + L3 +
                                          ") but host has 31.9 GiB RAM (<32). Using a small model for distillation "
                                          "to avoid iGPU OOM.";
    // The limit is inclusive: 32.0 runs the large model, 31.9 does not. A pin names the file
    // without its extension and may end in a line break, so "z\n" selects z.gguf; substr cuts the
    // five characters of ".gguf" to build such a pin. A pin that is blank or names a missing file
    // falls back to the ordinary choice.
    const Case cases[] = {
        {"hyphen orders before full stop", {L31, L3}, 64, {}, L3, {"INFO Using LARGE model " + L3 + " (64.0 GiB RAM >= 32)."}},
        {"preferred large first", {L31, L3, KV}, 64, {}, KV, {}},
        {"exactly 32 GiB runs large", {L3, "phi.gguf"}, 32.0, {}, L3, {}},
        {"31.9 GiB goes small", {L3, "phi.gguf"}, 31.9, {}, "phi.gguf", {small_ram_warning, "INFO Using small model: phi.gguf"}},
        {"pinned small", {"a.gguf", "z.gguf"}, 8, "z\n", "z.gguf", {"INFO Using pinned small model: z.gguf"}},
        {"pin of a missing file", {"b.gguf", "A.gguf"}, 8, "gone", "A.gguf", {"INFO Using small model: A.gguf"}},
        {"pin of white space only", {"b.gguf", "A.gguf"}, 8, "  \n", "A.gguf", {}},
        {"pinned large does not pass the RAM guard", {L3, "phi.gguf"}, 16, L3.substr(0, L3.size() - 5), "phi.gguf",
         {"WARNING Pinned model " + L3 + " is a large model; ignoring the pin on this host."}},
        {"capital extension, large name in other case is small", {"meta-llama-3-8b-instruct-q4_k_m.GGUF"}, 8, {},
         "meta-llama-3-8b-instruct-q4_k_m.GGUF", {}},
        {"only large, RAM unknown", {L3}, 0.0, {}, {},
         {"ERROR Only large model installed but host can't run it; skipping distillation."}},
        {"no model", {}, 64, {}, {}, {}},
    };
    for (const auto& c : cases) {
        testsupport::TempDir tmp;
        fs::path models = tmp / "models";
        fs::create_directories(models);
        // Four letters of content are enough because the choice goes by file names; nothing here
        // loads a model.
        for (const auto& f : c.files) write_text(models / f, "GGUF");
        if (c.marker) write_text(models / "active_small.txt", *c.marker);
        testsupport::LogCapture cap("Tallowmere");
        // The RAM comes in through a function, so each case gives the same result whatever machine
        // runs it.
        auto got = tallowmere::find_installed_model(models, [&] { return c.ram_gib; });
        // Both sides are optional, so "nothing found" compares equal to "nothing expected", and
        // only the name counts, not the temporary folder.
        EXPECT_EQ(got ? std::optional<std::string>(got->filename().string()) : std::nullopt, c.chosen) << c.what;
        auto lines = cap.level_lines();
        // Each expected line must be among the records, but further ones are allowed; a case with
        // an empty list checks the choice alone. Only an empty folder must leave no record at all.
        for (const auto& l : c.lines)
            EXPECT_NE(std::find(lines.begin(), lines.end(), l), lines.end()) << c.what << ": " << l;
        if (c.files.empty()) {
            EXPECT_TRUE(lines.empty()) << c.what;
        }
    }
}

// The real reading has to be above zero, because 0.0 is treated like a host that can't run a large
// model.
TEST(ModelChoice, PhysicalRamIsReadFromTheSystem) { EXPECT_GT(tallowmere::_physical_ram_gib(), 0.0); }

// The first element is the program's name and is not parsed as an option. "--no" is accepted as a
// shortening of "--now", while "--now=1" is refused because that option takes no value.
TEST(CommandLine, ReadsTheTwoOptions) {
    struct Case {
        std::vector<std::string> argv;
        int status;
        bool now;
        std::string data_dir;
        std::string err;
    } cases[] = {
        {{"tallowmere"}, 0, false, "", ""},
        {{"tallowmere", "--now", "--data-dir", "rel/dir"}, 0, true, "rel/dir", ""},
        {{"tallowmere", "--data-dir=/x", "--no"}, 0, true, "/x", ""},
        {{"tallowmere", "--data-dir"}, 2, false, "", "argument --data-dir: expected one argument"},
        {{"tallowmere", "--now=1"}, 2, false, "", "ignored explicit argument '1'"},
        {{"tallowmere", "extra"}, 2, false, "", "unrecognized arguments: extra"},
    };
    for (const auto& c : cases) {
        auto r = tallowmere::parse_command_line(c.argv);
        // Options are present exactly when the status is 0 in these cases; a usage error gives 2
        // and a message instead.
        EXPECT_EQ(r.options.has_value(), c.status == 0) << c.argv.back();
        EXPECT_EQ(r.exit_status, c.status) << c.argv.back();
        if (r.options) {
            EXPECT_EQ(r.options->now, c.now);
            EXPECT_EQ(r.options->data_dir, c.data_dir);
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
    auto help = tallowmere::parse_command_line({"tallowmere", "--help"});
    // Help also ends with status 0 but carries no options, so a caller must look at the options,
    // not the status, to know whether to run.
    EXPECT_FALSE(help.options);
    EXPECT_EQ(help.exit_status, 0);
    // The folder as this machine resolves it, not the desktop platform's.
    const std::string folder = zandrel_branding::programdata_dir().string();
    EXPECT_NE(help.out.find("Override the shared data dir (default: " + folder + ")"), std::string::npos) << help.out;
    EXPECT_NE(folder.find("Morvane/KELVA-AI"), std::string::npos);
}

}  // namespace
