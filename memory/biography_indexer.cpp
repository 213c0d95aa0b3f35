#include "memory/biography_indexer.h"

#include "memory/vector_store.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/logging.h"
#include "platform/text.h"

#include <cctype>
#include <cstring>
#include <map>
#include <optional>

namespace zandrel_memory {

namespace {

logging::Logger& log() { return logging::get_logger("Zandrel.Memory"); }

// The date of a dated heading line, no value for any other line.
std::optional<std::string> heading_date(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && line[i] == '#') ++i;
    if (i == 0 || i > 6 || i >= line.size() || (line[i] != ' ' && line[i] != '\t')) return std::nullopt;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (line.size() - i < 10) return std::nullopt;
    std::string_view d = line.substr(i, 10);
    for (std::size_t k = 0; k < 10; ++k) {
        bool dash = k == 4 || k == 7;
        if (dash ? d[k] != '-' : !std::isdigit(static_cast<unsigned char>(d[k]))) return std::nullopt;
    }
    if (line.size() > i + 10 && std::isdigit(static_cast<unsigned char>(line[i + 10]))) return std::nullopt;
    return std::string(d);
}

}  // namespace

std::vector<BioChunk> split_biography(std::string_view bio) {
    std::vector<BioChunk> order;
    std::map<std::string, std::size_t> index;
    std::optional<std::string> current;
    std::string body;
    auto flush = [&] {
        if (!current) return;
        std::string content = text::strip(body);
        body.clear();
        if (content.empty()) return;
        auto it = index.find(*current);
        if (it == index.end()) {
            index[*current] = order.size();
            order.push_back({*current, content});
        } else {
            order[it->second].content += "\n" + content;
        }
    };
    std::size_t pos = 0;
    while (pos <= bio.size()) {
        std::size_t nl = bio.find('\n', pos);
        std::string_view line = bio.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto d = heading_date(line)) {
            flush();
            current = *d;
        } else if (current) {
            body.append(line);
            body.push_back('\n');
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    flush();
    return order;
}

BiographyIndexer::BiographyIndexer(const BiographyIndexerOptions& options)
    : bio_file_(options.bio_file), vector_db_dir_(options.vector_db_dir), embedder_(options.embedder) {}

int BiographyIndexer::run() {
    auto bio = fs_util::try_read_file(bio_file_);
    if (!bio || text::strip(*bio).empty()) {
        log().info("Biography missing or empty - nothing to embed.");
        return 0;
    }
    auto chunks = split_biography(*bio);

    VectorStore store(vector_db_dir_);
    try {
        store.load();
    } catch (const StoreError& e) {
        log().warning(std::string("Vector store unreadable (") + e.what() + "); rebuilding it from the biography.");
        store.vectors = npy::Matrix();
        store.chunks.clear();
    }
    // Vectors of another model width cannot be mixed with new ones: embed everything again.
    if (store.vectors.rows > 0 && embedder_.dimension() != 0 && store.vectors.cols != embedder_.dimension()) {
        log().info("Stored vectors have another width than the embedding model; re-embedding every chunk.");
        store.vectors = npy::Matrix();
        store.chunks.clear();
    }
    std::map<std::string, std::size_t> stored;
    for (std::size_t i = 0; i < store.chunks.size(); ++i) stored[store.chunks[i].date] = i;

    std::vector<std::string> md5s;
    std::vector<std::size_t> to_embed;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        md5s.push_back(crypto::md5_hex(chunks[i].content));
        auto it = stored.find(chunks[i].date);
        if (it == stored.end() || store.chunks[it->second].md5 != md5s.back() ||
            store.vectors.cols == 0)
            to_embed.push_back(i);
    }
    bool removed = store.chunks.size() + to_embed.size() != chunks.size() ||
                   [&] {
                       for (const auto& c : store.chunks) {
                           bool present = false;
                           for (const auto& b : chunks) present = present || b.date == c.date;
                           if (!present) return true;
                       }
                       return false;
                   }();
    if (to_embed.empty() && !removed) {
        log().info("Vector store up to date - nothing to embed.");
        return 0;
    }

    std::vector<std::string> texts;
    for (std::size_t i : to_embed) texts.push_back(chunks[i].content);
    npy::Matrix fresh = embedder_.embed(texts);
    std::size_t width = fresh.rows ? fresh.cols : store.vectors.cols;

    npy::Matrix next(chunks.size(), width);
    std::vector<StoredChunk> next_chunks;
    std::size_t f = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const float* src = nullptr;
        if (f < to_embed.size() && to_embed[f] == i) {
            src = fresh.row(f++);
        } else {
            const auto& old = store.vectors;
            if (old.cols != width) throw StoreError("stored vectors have a different width than the embedder");
            src = old.row(stored[chunks[i].date]);
        }
        std::memcpy(next.row(i), src, width * sizeof(float));
        next_chunks.push_back({chunks[i].date, md5s[i], chunks[i].content});
    }
    store.vectors = std::move(next);
    store.chunks = std::move(next_chunks);
    store.save();
    log().info(text::format("Embedded %zu chunk(s) into %s", to_embed.size(), vector_db_dir_.string().c_str()));
    return static_cast<int>(to_embed.size());
}

}  // namespace zandrel_memory
