/*
 * Describes a llama-server launch to ServerProcess, writes the chat templates that tests start it
 * with, and derives figures from its log. The template functions only write a file and return
 * arguments, so they are called before construction and their result is passed in as extra
 * arguments. The log readers first wait for the tasks begun so far to end, so that a count does
 * not miss a line still to be written.
 */
#include "support/llama_server.h"

#include "support/test_support.h"

#include <chrono>
#include <map>
#include <regex>
#include <thread>

namespace testsupport {

std::filesystem::path LlamaServer::binary_path() { return third_party_dir() / "bin" / "llama-server"; }
std::filesystem::path LlamaServer::model_path() { return third_party_dir() / "models" / "test-llm.gguf"; }

LlamaServer::LlamaServer(std::vector<std::string> extra_args)
    : ServerProcess({"llama-server", binary_path(), model_path(),
                     "scripts/fetch-third-party.sh (scripts/third_party/llama_server.sh)", "/health",
                     [extra_args](int port) {
                         // The extra arguments come last so that they can repeat a standard
                         // option: AlternatingLlamaSuite passes a second -c and relies on the
                         // later value winning.
                         std::vector<std::string> argv = {binary_path().string(), "--host", "127.0.0.1", "--port",
                                                          std::to_string(port), "--no-webui", "-m",
                                                          model_path().string(), "-c", "1024", "-t", "2", "-np", "1"};
                         argv.insert(argv.end(), extra_args.begin(), extra_args.end());
                         return argv;
                     }}) {}

namespace {

// The offset discounts a leading system message. With system, user, assistant, the user at index 1
// gives 1 - 1 = 0, which is even and must be a user; the assistant at index 2 gives 1, which must
// not be. Tool messages skip the check but still take up an index.
const char* const kAlternatingTemplate = R"({%- set offset = 1 if messages[0]['role'] == 'system' else 0 -%}
{%- for message in messages -%}
{%- if message['role'] == 'system' -%}
{%- if loop.index0 != 0 -%}{{ raise_exception('The system message must come first') }}{%- endif -%}
<|system|>{{ message['content'] }}
{% elif message['role'] == 'tool' -%}
<|tool|>{{ message['content'] }}
{% else -%}
{%- if (message['role'] == 'user') != ((loop.index0 - offset) % 2 == 0) -%}{{ raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}{%- endif -%}
<|{{ message['role'] }}|>{{ message['content'] }}
{% endif -%}
{%- endfor -%}
{%- if add_generation_prompt -%}<|assistant|>{%- endif -%})";

const char* const kToolsPreamble = R"({%- if tools -%}<|tools|>{{ tools | tojson }}
{% endif -%}
)";

}  // namespace

std::vector<std::string> LlamaServer::tools_template_args(const std::filesystem::path& dir) {
    const std::filesystem::path file = dir / "tools.jinja";
    // The preamble goes in front of the shared template, so the role checks stay the same; without
    // tools it renders nothing.
    write_text(file, std::string(kToolsPreamble) + kAlternatingTemplate);
    return {"--jinja", "--chat-template-file", file.string()};
}

namespace {

// The server's log once every task it began has ended: a task's end is logged by the
// server's own thread, maybe after its last reply was read.
std::string settled_log(const LlamaServer& server) {
    std::string log = server.output();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // More starts than stops means that a task is still running. At the deadline the log is
    // returned as it stands, without an error.
    while (count_of(log, "| processing task") > count_of(log, "| stop processing:") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = server.output();
    }
    return log;
}

}  // namespace

int LlamaServer::replies_cut_at_context_end() const {
    return static_cast<int>(count_of(settled_log(*this), "truncated = 1"));
}

// Joins two log lines by task number. In the example above the task held 300 tokens and generated
// 12, the last of which is not held, so the prompt had 300 - 12 + 1 = 289. The first pattern wants
// "eval time" straight after the bar and spaces, which keeps "prompt eval time" lines out.
std::vector<int> LlamaServer::prompt_tokens_of_tasks() const {
    // "| task 7 |        eval time = ... / 12 tokens (" then "| task 7 | stop processing: n_tokens = 300,"
    static const std::regex generated(R"(\| task (\d+) \|\s+eval time = [^/]*/\s*(\d+) tokens)");
    static const std::regex held(R"(\| task (\d+) \| stop processing: n_tokens = (\d+))");
    const std::string log = settled_log(*this);
    std::map<int, int> generated_by_task;
    for (std::sregex_iterator it(log.begin(), log.end(), generated), end; it != end; ++it)
        generated_by_task[std::stoi((*it)[1])] = std::stoi((*it)[2]);
    std::vector<int> out;
    // Results come in the order in which the tasks stopped; a task without a generation line is
    // left out.
    for (std::sregex_iterator it(log.begin(), log.end(), held), end; it != end; ++it) {
        auto g = generated_by_task.find(std::stoi((*it)[1]));
        // The last token generated is not held.
        if (g != generated_by_task.end()) out.push_back(std::stoi((*it)[2]) - g->second + 1);
    }
    return out;
}

std::vector<std::string> LlamaServer::alternating_template_args(const std::filesystem::path& dir) {
    const std::filesystem::path file = dir / "alternating.jinja";
    write_text(file, kAlternatingTemplate);
    return {"--jinja", "--chat-template-file", file.string()};
}

}  // namespace testsupport
