/*
 * Turns the argument vector into either a filled BootArgs or a ready-to-print usage error, and
 * supplies the help text. Nothing is printed and no default tier is chosen here: an absent tier
 * stays empty for the caller to settle.
 */
#include "bootstrapper/boot_cli.h"

#include "bootstrapper/model_choice.h"

namespace boot {

std::string usage_text() {
    return "usage: KELVA-AI [-h] [-v] [--model-tier {large,small,dual}]\n\n"
           "Prepares the local servers and starts the assistant.\n\n"
           "options:\n"
           "  -h, --help            show this help message and exit\n"
           "  -v, --version         show the version and exit\n"
           "  --model-tier {large,small,dual}\n"
           "                        model tier (default: large with at least 32 GiB of RAM, else small)\n";
}

ParsedArgs parse_args(const std::vector<std::string>& argv) {
    ParsedArgs out;
    BootArgs a;
    auto fail = [&](const std::string& why) {
        out.err = "usage: KELVA-AI [-h] [-v] [--model-tier {large,small,dual}]\nKELVA-AI: error: " + why + "\n";
        return out;
    };
    // Starts at 1 because argv[0] is the program name. A repeated option overwrites the earlier
    // value.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            a.help = true;
        } else if (arg == "-v" || arg == "--version") {
            a.version = true;
        } else if (arg == "--model-tier" || arg.starts_with("--model-tier=")) {
            std::string value;
            if (arg == "--model-tier") {
                if (i + 1 >= argv.size()) return fail("argument --model-tier: expected one argument");
                // Steps past the value so the loop does not read it as an option.
                value = argv[++i];
            } else {
                // The prefix is 13 characters, so "--model-tier=dual" yields "dual"; nothing after
                // the sign yields an empty value, which parse_tier rejects.
                value = arg.substr(std::string("--model-tier=").size());
            }
            a.tier = parse_tier(value);
            if (!a.tier)
                return fail("argument --model-tier: invalid choice: '" + value + "' (choose from 'large', 'small', 'dual')");
        } else {
            return fail("unrecognized arguments: " + arg);
        }
    }
    // Set only once the whole list has passed, so "-h --bogus" is a usage error, not help.
    out.args = a;
    return out;
}

}  // namespace boot
