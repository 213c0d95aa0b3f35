// Rewrites one kind of store file over and over until it is killed: the child that the
// leftover-temporary tests kill with SIGKILL while a temporary sibling is being written.
//   store_writer tokens <home_api data folder>          issues device tokens
//   store_writer conversation <home_api data folder>    appends large messages to one conversation
//   store_writer receipts <base url> <token> <receipt folder> <document id>...
//                                                       keeps stable copies of the documents, in turn
// Or writes a vector store a number of times, as one of two programs embedding into it:
//   store_writer vectors <biography> <vector store folder> <model> <tokenizer> <tag> <rounds>
//                                                       each round adds a dated section "<tag> fact
//                                                       <n>" to its biography and embeds it, then
//                                                       reads the store back under its lock; exits
//                                                       1 when the store does not load whole
#include "agentic/connectors/vadez_client.h"
#include "home_api/stores.h"
#include "memory/biography_indexer.h"
#include "memory/minilm_embedder.h"
#include "memory/vector_store.h"
#include "platform/fs_util.h"
#include "platform/text.h"

#include <cstdio>

#include <string>
#include <vector>

namespace {

int write_tokens(const std::filesystem::path& data_dir) {
    zandrel_home_api::DeviceTokenStore store(data_dir);
    for (;;) store.issue("phone", "key");
}

int write_conversation(const std::filesystem::path& data_dir) {
    zandrel_home_api::ConversationStore store(data_dir);
    const std::string id = store.create("long talk")["id"];
    const std::string content(256 * 1024, 'x');
    for (;;) store.append_message(id, "user", content);
}

int write_receipts(const std::string& base_url, const std::string& token, const std::filesystem::path& root,
                   const std::vector<std::string>& ids) {
    agentic::connectors::vadez::VadezClient client(base_url, [token] { return token; }, {.receipt_root = root});
    // A copy that exists is never rewritten: remove it so the next round writes it again.
    for (;;) {
        for (const auto& id : ids) std::filesystem::remove(client.stable_uri(agentic::connectors::vadez::ReceiptRecord{.id = id}));
    }
}

int write_vectors(const std::vector<std::string>& a) {
    const std::filesystem::path bio = a[1], store_dir = a[2];
    zandrel_memory::MiniLMEmbedder embedder(a[3], a[4]);
    const std::string tag = a[5];
    const int rounds = std::stoi(a[6]);
    for (int n = 1; n <= rounds; ++n) {
        fs_util::append_file(bio, text::format("\n## 2026-%s-%02d\n- %s fact %d\n", tag == "A" ? "01" : "02", n,
                                               tag.c_str(), n));
        zandrel_memory::BiographyIndexer({.bio_file = bio, .vector_db_dir = store_dir, .embedder = embedder}).run();
        zandrel_memory::VectorStore store(store_dir);
        auto held = store.lock_for_writing();
        try {
            store.load();
        } catch (const zandrel_memory::StoreError& e) {
            std::fprintf(stderr, "round %d: %s\n", n, e.what());
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "tokens") return write_tokens(args[1]);
    if (args.size() == 2 && args[0] == "conversation") return write_conversation(args[1]);
    if (args.size() >= 5 && args[0] == "receipts")
        return write_receipts(args[1], args[2], args[3], std::vector<std::string>(args.begin() + 4, args.end()));
    if (args.size() == 7 && args[0] == "vectors") return write_vectors(args);
    return 2;
}
