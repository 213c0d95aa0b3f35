// tallowmere's figures: one whole run over 365 daily conversation logs against the scripted
// LLM server (it answers at once, so the time is the indexer's own: folders, log, model
// choice, reuse probe, distillation batches, archive, embedding), and the re-embedding of a
// biography of 1,000 dated sections pinned to one core. Embeddings use the committed test
// embedder (the real sentence model is not installable here).
#include "fakes/fake_llm_server.h"
#include "indexer/indexer_run.h"
#include "memory/biography_indexer.h"
#include "platform/clock.h"
#include "platform/fs_util.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <ctime>

namespace {

namespace fs = std::filesystem;

fs::path memory_data() { return fs::path(ZANDREL_SOURCE_DIR) / "tests" / "data" / "memory"; }

// Steps back in units of 86,400 seconds from the current moment and prints the result in local
// time, so 1 means yesterday. The longest format used here, %Y-%m-%d, needs 11 of the 32 bytes
// with its terminator.
std::string day_text(int days_ago, const char* fmt) {
    std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days_ago) * 86400;
    char buf[32];
    std::strftime(buf, sizeof buf, fmt, std::localtime(&t));
    return buf;
}

// Counts down, so the oldest section comes first and yesterday's last: biography(3) writes the
// sections of three, two and one days ago, in that order.
std::string biography(int sections) {
    std::string bio = "# User Biography\n";
    for (int i = sections; i >= 1; --i)
        bio += "\n## " + day_text(i, "%Y-%m-%d") + "\n- Walked " + std::to_string(i) +
               " km along the river\n- Asked about the weather in Madrid and the price of bike tires\n";
    return bio;
}

// A day of conversation: six turns, as the conversation core logs them.
std::string conversation_log(int day) {
    // The context array is left open while it grows, and each logged line closes its own copy with
    // "]}". Turn 0 therefore logs 3 messages and turn 5 logs 13: the system prompt and six pairs.
    std::string out, context = "[{\"role\": \"system\", \"content\": \"You are a helpful assistant.\"}";
    for (int turn = 0; turn < 6; ++turn) {
        context += ", {\"role\": \"user\", \"content\": \"Day " + std::to_string(day) + " question " +
                   std::to_string(turn) + ": what should I cook with lentils and spinach tonight?\"}";
        context += ", {\"role\": \"assistant\", \"content\": \"A lentil and spinach curry with rice works well; "
                   "fry onion, garlic and cumin first.\"}";
        // The turn number is the last digit of the time, 190000 to 190005. The time keeps its six
        // digits only up to ten turns.
        out += "{\"timestamp\": \"" + day_text(day, "%Y%m%d") + "_19000" + std::to_string(turn) +
               "\", \"context\": " + context + "]}\n";
    }
    return out;
}

// The folders of a run with its home, shared data and install folders under root.
tallowmere::IndexerDirs layout(const fs::path& root) {
    // The four variables have to be set before the folders are resolved, so that a path derived
    // from them falls under root and not in the user's real home.
    testsupport::ScopedEnv home("HOME", root.string());
    testsupport::ScopedEnv profile("USERPROFILE", root.string());
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", (root / ".config").string());
    testsupport::ScopedEnv data("PROGRAMDATA", (root / "data").string());
    auto d = tallowmere::_resolve_dirs_for(root / "install");
    // copy_file creates no folders and fails on an existing target, so root must be new for each
    // call. Only the model's folder is made here; the tokenizer's must be the same one or exist
    // already.
    fs::create_directories(d.embedding_model.parent_path());
    fs::copy_file(memory_data() / "model.onnx", d.embedding_model);
    fs::copy_file(memory_data() / "tokenizer.json", d.embedding_tokenizer);
    return d;
}

// Standard error off while the run logs its lines there.
struct QuietStderr {
    // Member initializers run before the constructor body, so this keeps the real standard error
    // before descriptor 2 is redirected.
    int saved = ::dup(2);
    QuietStderr() {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(null);
    }
    ~QuietStderr() {
        ::dup2(saved, 2);
        ::close(saved);
    }
};

void BM_IndexerRun365DailyLogs(benchmark::State& state) {
    fakes::FakeLlmServer llm;
    llm.set_default(fakes::FakeLlmReply::text("- Cooks lentil curry\n- Likes spinach"));
    std::size_t requests = 0;
    for (auto _ : state) {
        // Building the folders, 365 logs and the biography is kept out of the measured time.
        state.PauseTiming();
        testsupport::TempDir tmp;
        auto dirs = layout(tmp.path());
        // The file in the models folder and the id the fake server reports both end in
        // phi-mini.gguf; change them together.
        testsupport::write_text(dirs.models_dir / "phi-mini.gguf", "GGUF");
        llm.set_model_id("/models/phi-mini.gguf");
        for (int day = 365; day >= 1; --day)
            testsupport::write_text(dirs.conversations_dir / (day_text(day, "%Y-%m-%d") + "_training.jsonl"),
                                  conversation_log(day));
        testsupport::write_text(dirs.bio_file, biography(365));
        tallowmere::RunEnvironment env;
        // The lambda holds dirs by reference, which is sound because env and dirs live in the same
        // iteration. The fixed 16 GiB keeps the machine's own memory out of the run.
        env.resolve_dirs = [&] { return dirs; };
        env.ram_gib = [] { return 16.0; };
        env.warm_ports = {llm.port()};
        // The server outlives the iterations and its request count keeps growing, so one run's
        // share is the difference between two readings.
        std::size_t before = llm.request_count();
        state.ResumeTiming();
        int code;
        {
            QuietStderr quiet;
            code = tallowmere::run_indexer({.now = true, .data_dir = ""}, env);
        }
        state.PauseTiming();
        // Clears the logger between runs, so that handlers of this run do not carry over to the
        // next one, which has other folders.
        logging::get_logger().clear_handlers();
        requests = llm.request_count() - before;
        if (code != 0) state.SkipWithError("run failed");
        state.ResumeTiming();
    }
    state.counters["logs"] = 365;
    // This is the count of the last run, not a sum over the three.
    state.counters["llm_requests"] = static_cast<double>(requests);
}
BENCHMARK(BM_IndexerRun365DailyLogs)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReembedBiography1000Sections(benchmark::State& state) {
    cpu_set_t one;
    CPU_ZERO(&one);
    // The mask is set before the embedder is built because threads started later inherit it from
    // this one.
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
    testsupport::TempDir tmp;
    testsupport::write_text(tmp / "user_biography.md", biography(1000));
    zandrel_memory::MiniLMEmbedder embedder(memory_data() / "model.onnx", memory_data() / "tokenizer.json");
    int n = 0;
    for (auto _ : state) {
        // A new store folder for each pass (vector_db_0, vector_db_1 and so on) means no pass
        // finds the vectors of an earlier one. The embedder is shared, so loading the model is not
        // timed.
        fs::path store = tmp / ("vector_db_" + std::to_string(n++));
        zandrel_memory::BiographyIndexer indexer(
            {.bio_file = tmp / "user_biography.md", .vector_db_dir = store, .embedder = embedder});
        if (indexer.run() != 1000) state.SkipWithError("not every section was embedded");
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    // A rate counter is divided by the elapsed time, here real time: 4 passes in 2 seconds give
    // 2,000 sections per second.
    state.counters["sections_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReembedBiography1000Sections)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
