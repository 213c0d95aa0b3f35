// A second program distilling into the same memory folder, the way tallowmere and the
// assistant's shutdown run do: one BiographyDistiller run over the folders given.
//   distiller_program <conversations_dir> <archive_dir> <bio_file> <state_file> <llm_base_url> [budget_secs]
// Prints "result <0|1> aborted <0|1>" and exits 0; 2 on a usage error.
#include "memory/biography_distiller.h"

#include <cstdio>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: %s conversations archive bio state url [budget]\n", argv[0]);
        return 2;
    }
    zandrel_memory::BiographyDistiller d(
        {.conversations_dir = argv[1], .archive_dir = argv[2], .bio_file = argv[3], .state_file = argv[4],
         .llama_base_url = argv[5]});
    std::optional<double> budget;
    if (argc == 7) budget = std::stod(argv[6]);
    const bool result = d.run(budget);
    std::printf("result %d aborted %d\n", result ? 1 : 0, d.aborted ? 1 : 0);
    return 0;
}
