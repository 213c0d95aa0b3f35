/*
 * Answers a query with the best-matching dated biography chunks, ranked by similarity blended with
 * age. load_store turns the loaded matrix into the unit-length rows_ and fills days_ with one
 * entry per chunk; compute uses one row number to index rows_, days_, recency_ and store_.chunks,
 * so these must stay parallel. get_relevant_context puts an LRU cache in front of compute, and
 * trigger_reindex_if_needed empties that cache and reloads. mu_ is held through a whole lookup,
 * computation or reload; load_store and compute take no lock themselves and rely on their caller.
 */
#include "memory/zandrel_memory.h"

#include "platform/clock.h"
#include "platform/json_text.h"
#include "platform/logging.h"
#include "platform/text.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <new>
#include <numeric>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace zandrel_memory {

namespace fs = std::filesystem;

namespace {

logging::Logger& log() { return logging::get_logger("Zandrel.Memory"); }

// Days since 1970-01-01 of a "YYYY-MM-DD" date (civil calendar), no value when malformed.
std::optional<long> day_number(std::string_view d) {
    if (d.size() < 10) return std::nullopt;
    int y = 0, m = 0, day = 0;
    if (std::sscanf(std::string(d.substr(0, 10)).c_str(), "%4d-%2d-%2d", &y, &m, &day) != 3) return std::nullopt;
    if (m < 1 || m > 12 || day < 1 || day > 31) return std::nullopt;
    // The year is shifted to start in March, so the leap day falls at its end and one formula
    // covers the month lengths. 1970-01-01 becomes y 1969, era 4, yoe 369, doy 306 and doe 135080;
    // 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Four independent 4-wide sums: the scan over many stored vectors stays close to the
// memory bandwidth without depending on compiler flags.
typedef float v4f __attribute__((vector_size(16)));

// Loads through memcpy because p need not lie on a 16-byte boundary, which a direct v4f load would
// require.
inline v4f load4(const float* p) {
    v4f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

float dot(const float* a, const float* b, std::size_t n) {
    v4f s0 = {}, s1 = {}, s2 = {}, s3 = {};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 += load4(a + i) * load4(b + i);
        s1 += load4(a + i + 4) * load4(b + i + 4);
        s2 += load4(a + i + 8) * load4(b + i + 8);
        s3 += load4(a + i + 12) * load4(b + i + 12);
    }
    v4f s = (s0 + s1) + (s2 + s3);
    float r = (s[0] + s[1]) + (s[2] + s[3]);
    // The last n % 16 elements: with n = 20 the vector loop covers 0 to 15 and this one 16 to 19.
    for (; i < n; ++i) r += a[i] * b[i];
    return r;
}

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Copies m into a block on 2 MiB boundaries, advised for huge pages before it is first
// touched, each row scaled to unit length.
float* unit_rows_copy(const npy::Matrix& m) {
    std::size_t bytes = m.rows * m.cols * sizeof(float);
    // aligned_alloc wants a size that is a multiple of the alignment: 1000 rows of 384 floats are
    // 1536000 bytes, rounded up to 2097152.
    std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    auto* out = static_cast<float*>(std::aligned_alloc(kHugePage, rounded));
    if (!out) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(out, rounded, MADV_HUGEPAGE);  // advice only: without it the scan is slower, not wrong
#endif
    for (std::size_t r = 0; r < m.rows; ++r) {
        const float* v = m.row(r);
        float* o = out + r * m.cols;
        double n = std::sqrt(static_cast<double>(dot(v, v, m.cols)));
        // A row of zeros has no direction; it is copied as it is, so its similarity comes out as 0
        // instead of NaN.
        for (std::size_t c = 0; c < m.cols; ++c) o[c] = n > 0 ? static_cast<float>(v[c] / n) : v[c];
    }
    return out;
}

}  // namespace

// The block comes from aligned_alloc, so it goes back through free; delete[] would not match.
void ZandrelMemory::Rows::Free::operator()(float* p) const { std::free(p); }

ZandrelMemory::ZandrelMemory(const ZandrelMemoryOptions& o)
    : store_(o.db_dir), top_k_(o.top_k), recency_weight_(o.recency_weight) {
    fs::create_directories(o.db_dir);
    fs::create_directories(o.models_dir);
    fs::path model = o.embedding_model_path.empty() ? o.models_dir / "all-MiniLM-L6-v2" / "model.onnx"
                                                    : fs::path(o.embedding_model_path);
    fs::path tokenizer = o.embedding_tokenizer_path.empty() ? model.parent_path() / "tokenizer.json"
                                                            : fs::path(o.embedding_tokenizer_path);
    if (fs::is_regular_file(model) && fs::is_regular_file(tokenizer)) {
        embedder_ = std::make_unique<MiniLMEmbedder>(model, tokenizer);
    } else {
        log().info("Embedding model or tokenizer not found (" + model.string() + ") - biography recall disabled.");
    }
    load_store();
}

ZandrelMemory::~ZandrelMemory() = default;

void ZandrelMemory::load_store() {
    // Read before the store: if the registry changes during the load, the next
    // trigger_reindex_if_needed sees a difference and loads again.
    registry_seen_ = store_.read_registry_bytes();
    store_.load();
    // Releases the old block before the new copy is made, so the two are not held at once.
    rows_ = Rows();
    if (!store_.vectors.data.empty()) rows_.data.reset(unit_rows_copy(store_.vectors));
    rows_.rows = store_.vectors.rows;
    rows_.cols = store_.vectors.cols;
    store_.vectors = npy::Matrix();
    // Makes compute rebuild recency_, whose entries belong to the previous set of chunks.
    recency_day_ = LONG_MIN;
    days_.clear();
    for (const auto& c : store_.chunks) days_.push_back(day_number(c.date).value_or(LONG_MIN));
}

std::size_t ZandrelMemory::vector_count() const {
    std::lock_guard lk(mu_);
    return rows_.rows;
}

std::size_t ZandrelMemory::computations() const {
    std::lock_guard lk(mu_);
    return computations_;
}

void ZandrelMemory::trigger_reindex_if_needed() {
    std::lock_guard lk(mu_);
    if (store_.read_registry_bytes() == registry_seen_) return;
    lru_.clear();
    cache_.clear();
    load_store();
    log().info("Vector registry changed - reloaded vector DB.");
}

std::string ZandrelMemory::get_relevant_context(std::string_view query, std::optional<int> top_k, int max_tokens,
                                                std::optional<int> max_days, double min_similarity) {
    // The default is resolved before the key is built, so a call without top_k and one that passes
    // the default share a cache entry.
    int k = top_k.value_or(top_k_);
    std::string key = std::string(query) + '\x1f' + std::to_string(k) + '\x1f' + std::to_string(max_tokens) + '\x1f' +
                      (max_days ? std::to_string(*max_days) : "-") + '\x1f' + json_text::float_repr(min_similarity);
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
        // splice relinks the node without copying it, so the iterator kept in cache_ stays valid.
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->second;
    }
    std::string result = compute(query, k, max_tokens, max_days, min_similarity);
    ++computations_;
    lru_.emplace_front(key, result);
    cache_[key] = lru_.begin();
    if (lru_.size() > CACHE_SIZE) {
        // The map entry goes first, because its key is read from the list node that pop_back
        // destroys.
        cache_.erase(lru_.back().first);
        lru_.pop_back();
    }
    return result;
}

std::string ZandrelMemory::compute(std::string_view query, int k, int max_tokens, std::optional<int> max_days,
                                   double min_similarity) {
    const Rows& vecs = rows_;
    if (!embedder_ || vecs.rows == 0 || store_.chunks.empty() || k <= 0 || max_tokens <= 0) return "";
    if (text::strip(query).empty()) return "";
    std::vector<float> q = embedder_->embed_one(std::string(query));
    if (q.size() != vecs.cols) {
        log().warning("Query embedding width does not match the vector store - re-index needed.");
        return "";
    }
    long today = day_number(clock_util::strftime_local("%Y-%m-%d")).value_or(0);

    if (recency_day_ != today) {
        recency_.resize(days_.size());
        for (std::size_t r = 0; r < days_.size(); ++r) {
            // A chunk without a date counts as age 0 and gets the full recency share, as does one
            // dated in the future; 30 days give 0.5, 60 days 0.25.
            double age = days_[r] == LONG_MIN ? 0.0 : static_cast<double>(std::max(0L, today - days_[r]));
            recency_[r] = std::exp2(-age / RECENCY_HALF_LIFE_DAYS);
        }
        recency_day_ = today;
    }

    // The k best so far, best first.
    struct Scored {
        std::size_t row;
        double score;
    };
    std::vector<Scored> best;
    best.reserve(std::min(static_cast<std::size_t>(k), vecs.rows) + 1);
    for (std::size_t r = 0; r < vecs.rows; ++r) {
        // The stored rows have unit length, so this is the cosine similarity as long as the query
        // embedding has unit length too.
        double sim = dot(vecs.row(r), q.data(), vecs.cols);
        if (sim < min_similarity) continue;
        // max_days does not apply to a chunk without a date.
        if (max_days && days_[r] != LONG_MIN && today - days_[r] > *max_days) continue;
        // With weight 0.15, similarity 0.60 at 30 days gives 0.51 + 0.075 = 0.585, while 0.55
        // dated today gives 0.4675 + 0.15 = 0.6175 and ranks higher.
        double score = (1.0 - recency_weight_) * sim + recency_weight_ * recency_[r];
        // Once k entries are held, a score equal to the worst does not get in, and upper_bound
        // puts a new entry after its equals, so ties go to the lower row.
        if (best.size() == static_cast<std::size_t>(k) && score <= best.back().score) continue;
        auto at = std::upper_bound(best.begin(), best.end(), score,
                                   [](double s, const Scored& e) { return s > e.score; });
        best.insert(at, {r, score});
        if (best.size() > static_cast<std::size_t>(k)) best.pop_back();
    }
    std::vector<std::string> parts;
    long used = 0;
    for (const auto& b : best) {
        const auto& c = store_.chunks[b.row];
        std::string entry = "[" + c.date + "] " + text::head(c.content, CHUNK_CHARS);
        // Rounded up: 401 characters cost 101 tokens.
        long cost = static_cast<long>(text::length(entry) + 3) / 4;
        if (used + cost > max_tokens) break;
        used += cost;
        parts.push_back(std::move(entry));
    }
    return text::join(parts, "\n\n");
}

}  // namespace zandrel_memory
