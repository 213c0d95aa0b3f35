// Conversation-memory figures: full-text ingest and search (with the sqlite3 command-line
// tool on the same file and query as the reference), vector recall over 100,000 stored
// vectors, and tokenizer throughput. Generated data lives in a temporary folder that is
// removed at the end of each benchmark.
#include "memory/biography_indexer.h"
#include "memory/vector_store.h"
#include "memory/wordpiece_tokenizer.h"
#include "memory/zandrel_fts.h"
#include "memory/zandrel_memory.h"
#include "platform/clock.h"
#include "platform/fs_util.h"
#include "platform/process.h"
#include "platform/text.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using zandrel_memory::ZandrelFTS;

fs::path data_dir() { return fs::path(ZANDREL_SOURCE_DIR) / "tests" / "data" / "memory"; }

// The folder is made when the object is constructed. The destructor passes an error code to
// remove_all, because an exception leaving a destructor would end the program.
struct TempFolder {
    fs::path path = fs_util::make_temp_dir("zandrel-bench-memory-");
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Words have 3 to 9 lowercase letters. Repeats are not filtered out, so n is the number of entries
// and not of distinct words.
std::vector<std::string> make_vocabulary(std::size_t n, std::mt19937& rng) {
    std::vector<std::string> words;
    std::uniform_int_distribution<int> len(3, 9), letter(0, 25);
    while (words.size() < n) {
        std::string w;
        for (int i = len(rng); i > 0; --i) w += static_cast<char>('a' + letter(rng));
        words.push_back(w);
    }
    return words;
}

// The word count is drawn once, with both limits included. The vocabulary must not be empty, since
// size() - 1 would wrap to a huge index.
std::string sentence(const std::vector<std::string>& vocab, std::mt19937& rng, int min_words, int max_words) {
    std::uniform_int_distribution<int> n(min_words, max_words);
    std::uniform_int_distribution<std::size_t> pick(0, vocab.size() - 1);
    std::string s;
    for (int i = n(rng); i > 0; --i) {
        if (!s.empty()) s += ' ';
        s += vocab[pick(rng)];
    }
    return s;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

// The second field of statm is the resident size in pages. With 4,096-byte pages the factor is 4,
// so 2,560 pages give 10,240 KiB. An unreadable file gives 0.
long rss_kib() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, rss = 0;
    f >> pages >> rss;
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

// 365 daily logs, 1,000,000 messages in all. Each line holds the history as the conversation
// core logs it after compaction: the system prompt, up to 12 earlier messages, the new turn.
void write_logs(const fs::path& dir, const std::vector<std::string>& vocab, std::mt19937& rng) {
    fs::create_directories(dir);
    const int days = 365, turns = 500000;
    for (int d = 0; d < days; ++d) {
        // Spreads the remainder over the first days: 500,000 / 365 is 1,369 with 315 left over, so
        // 315 days have 1,370 turns and the other 50 have 1,369. At two messages a turn that makes
        // exactly 1,000,000, the number the ingest report is checked against.
        int day_turns = turns / days + (d < turns % days ? 1 : 0);
        std::time_t t = 1735689600 + static_cast<std::time_t>(d) * 86400;  // 2025-01-01 onwards
        char date[16], stamp[16];
        // UTC is used for both forms of the date, so file names and timestamps do not depend on
        // the machine's time zone.
        std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&t));
        std::strftime(stamp, sizeof stamp, "%Y%m%d", std::gmtime(&t));
        std::string out;
        std::vector<std::string> history;
        for (int k = 0; k < day_turns; ++k) {
            history.push_back("{\"role\": \"user\", \"content\": \"" + sentence(vocab, rng, 6, 16) + "\"}");
            history.push_back("{\"role\": \"assistant\", \"content\": \"" + sentence(vocab, rng, 10, 30) + "\"}");
            // Drops the oldest pair once the new turn brings the history to 16, leaving 12 earlier
            // messages and the 2 new ones. Successive lines thus repeat most of their messages,
            // and ingest has to count each message once to reach the expected total.
            if (history.size() > 14) history.erase(history.begin(), history.begin() + 2);
            // With at most 1,370 turns a day, the number runs from 100000 to 101369: six digits,
            // rising and distinct within the day.
            out += "{\"timestamp\": \"" + std::string(stamp) + "_" + std::to_string(100000 + k % 90000) +
                   "\", \"context\": [{\"role\": \"system\", \"content\": \"You are a helpful assistant.\"}";
            for (const auto& m : history) out += ", " + m;
            out += "]}\n";
        }
        fs_util::write_file(dir / (std::string(date) + "_training.jsonl"), out);
    }
}

// Doubles single quotes, as an SQL string literal requires: it's becomes 'it''s'.
std::string sql_quote(const std::string& s) { return "'" + text::replace_all(s, "'", "''") + "'"; }

void BM_FtsIngestAndSearch(benchmark::State& state) {
    for (auto _ : state) {
        TempFolder tmp;
        // The fixed seed repeats the same data on each run. One generator feeds the vocabulary,
        // the logs and then the queries, so an extra draw in an earlier step changes everything
        // after it.
        std::mt19937 rng(42);
        auto vocab = make_vocabulary(5000, rng);
        write_logs(tmp.path / "conversations", vocab, rng);

        ZandrelFTS fts(tmp.path / "memory" / "state.db");
        std::string report;
        double t0 = clock_util::monotonic();
        fts.ingest_conversations(tmp.path / "conversations", [&](const std::string& s) { report = s; });
        double ingest_s = clock_util::monotonic() - t0;
        // Compares the last progress message word for word, so a change to its wording or to the
        // generated counts must be made here too.
        if (report != "FTS: Indexed 1000000 messages from 365 new file(s).") state.SkipWithError(report.c_str());

        std::vector<std::string> queries;
        std::uniform_int_distribution<int> two(0, 1);
        // The upper limit is itself drawn as 1 or 2, so about three queries in four have one word
        // and the rest two.
        for (int i = 0; i < 1000; ++i) queries.push_back(sentence(vocab, rng, 1, 1 + two(rng)));
        std::vector<double> ours;
        std::size_t found = 0;
        for (const auto& q : queries) {
            double s = clock_util::monotonic();
            found += fts.search(q, 5).size();
            ours.push_back((clock_util::monotonic() - s) * 1000.0);
        }

        // The same FTS5 statement, query text inlined, in the command-line tool on the same file.
        std::string script = ".timer on\n.output /dev/null\n";
        for (const auto& q : queries)
            script +=
                "SELECT m.id, m.session_date, m.role, m.content, m.session_timestamp, "
                "snippet(messages_fts, 0, '>>>', '<<<', '...', 40) FROM messages_fts JOIN messages m ON m.id = "
                "messages_fts.rowid WHERE messages_fts MATCH " +
                sql_quote(ZandrelFTS::to_fts5_query(q)) + " ORDER BY rank LIMIT 5;\n";
        // The tool opens the database file that the ingest above has just filled, so this must
        // come after it and before the temporary folder goes.
        auto r = process::run({"sqlite3", (tmp.path / "memory" / "state.db").string()}, std::chrono::minutes(10), script);
        std::vector<double> cli;
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            double real = 0, user = 0, sys = 0;
            // Lines that do not yield all three numbers are ignored. The tool's figure is CPU
            // time, user plus system (0.002 s and 0.001 s make 3 ms), while the searches above are
            // measured in elapsed time.
            if (std::sscanf(line.c_str(), "Run Time: real %lf user %lf sys %lf", &real, &user, &sys) == 3)
                cli.push_back((user + sys) * 1000.0);
        }
        state.counters["ingest_msgs_per_s"] = 1000000.0 / ingest_s;
        state.counters["ingest_s"] = ingest_s;
        state.counters["db_MiB"] = static_cast<double>(fs::file_size(tmp.path / "memory" / "state.db")) / 1048576.0;
        state.counters["search_p50_ms"] = percentile(ours, 0.50);
        state.counters["search_p99_ms"] = percentile(ours, 0.99);
        state.counters["hits_per_query"] = static_cast<double>(found) / 1000.0;
        // Shows how many queries the tool really timed. If it gave no timer lines this is 0, and
        // so are its percentiles.
        state.counters["cli_queries"] = static_cast<double>(cli.size());
        state.counters["cli_p50_ms"] = percentile(cli, 0.50);
        state.counters["cli_p99_ms"] = percentile(cli, 0.99);
        // The ratio is left out when the tool has no median or a median of 0, which would mean
        // dividing by zero.
        if (!cli.empty() && percentile(cli, 0.5) > 0)
            state.counters["p50_ratio_ours_to_cli"] = percentile(ours, 0.50) / percentile(cli, 0.50);
    }
}
// A single iteration, as one pass already generates and ingests the million messages and runs
// 1,000 queries.
BENCHMARK(BM_FtsIngestAndSearch)->Iterations(1)->Unit(benchmark::kSecond);

void BM_VectorRecall(benchmark::State& state) {
    TempFolder tmp;
    const std::size_t rows = 100000, cols = 384;
    {
        zandrel_memory::VectorStore store(tmp.path / "vector_db");
        store.vectors = npy::Matrix(rows, cols);
        std::mt19937 rng(7);
        std::normal_distribution<float> g;
        // The vectors are random and unrelated to the chunk texts, so this measures the cost of
        // recall and says nothing about its quality.
        for (auto& x : store.vectors.data) x = g(rng);
        std::time_t base = std::time(nullptr);
        for (std::size_t i = 0; i < rows; ++i) {
            // Dates go back over 3,650 days and then start again: rows 0 and 3650 both carry
            // today's date.
            std::time_t t = base - static_cast<std::time_t>(i % 3650) * 86400;
            char date[16];
            std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&t));
            // One chunk is added per matrix row, in row order, so chunk i belongs to vector i.
            store.chunks.push_back({date, "", "- fact number " + std::to_string(i) + " about the user"});
        }
        store.save();
    }
    // Read after the block above has destroyed the store that built the data, so that its copy is
    // not counted as held by the memory object opened next.
    long before = rss_kib();
    zandrel_memory::ZandrelMemory mem({.db_dir = tmp.path / "vector_db",
                                       .models_dir = tmp.path / "models",
                                       .embedding_model_path = (data_dir() / "model.onnx").string(),
                                       .embedding_tokenizer_path = (data_dir() / "tokenizer.json").string()});
    long held = rss_kib() - before;
    std::vector<double> lat;
    int i = 0;
    for (auto _ : state) {
        std::string q = "my dog likes the park " + std::to_string(i++);  // distinct: never cached
        // Each call is timed by itself as well, because percentiles need the single latencies and
        // not the loop's average.
        double s = clock_util::monotonic();
        benchmark::DoNotOptimize(mem.get_relevant_context(q, 5));
        lat.push_back((clock_util::monotonic() - s) * 1000.0);
    }
    state.counters["vectors"] = static_cast<double>(mem.vector_count());
    state.counters["p50_ms"] = percentile(lat, 0.5);
    state.counters["p99_ms"] = percentile(lat, 0.99);
    state.counters["rss_held_MiB"] = static_cast<double>(held) / 1024.0;
}
BENCHMARK(BM_VectorRecall)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The query embedding alone (part of every recall above).
void BM_QueryEmbedding(benchmark::State& state) {
    // The model is loaded once outside the loop, and the running number makes each text different.
    zandrel_memory::MiniLMEmbedder emb(data_dir() / "model.onnx", data_dir() / "tokenizer.json");
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(emb.embed_one("my dog likes the park " + std::to_string(i++)));
}
BENCHMARK(BM_QueryEmbedding)->Unit(benchmark::kMillisecond);

void BM_Tokenizer(benchmark::State& state) {
    zandrel_memory::WordPieceTokenizer tok(data_dir() / "tokenizer.json");
    std::mt19937 rng(3);
    // Mixes plain words with accents, capitals, an apostrophe, digits and a slash, so that the
    // tokenizer does not see plain lowercase ASCII alone.
    std::vector<std::string> vocab = {"the", "dog", "likes", "park", "my", "sister", "lives", "in", "Madrid",
                                      "café", "RÉSUMÉ", "unaffable", "playing", "don't", "2023", "robots",
                                      "hospital", "weather", "tomorrow", "prices", "bike", "tires", "235/70R16"};
    std::vector<std::string> sentences;
    std::uniform_int_distribution<std::size_t> pick(0, vocab.size() - 1);
    std::uniform_int_distribution<int> n(6, 24);
    for (int s = 0; s < 10000; ++s) {
        std::string t;
        // The first word gets no leading space, since t is still empty then.
        for (int k = n(rng); k > 0; --k) t += (t.empty() ? "" : " ") + vocab[pick(rng)];
        sentences.push_back(t + "?");
    }
    for (auto _ : state)
        for (const auto& s : sentences) benchmark::DoNotOptimize(tok.encode(s));
    // An item is a sentence of 6 to 24 words, so the reported rate is sentences per second and not
    // tokens.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sentences.size()));
}
BENCHMARK(BM_Tokenizer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
