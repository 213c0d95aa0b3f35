// Rewrites one kind of store file over and over until it is killed: the child that the
// leftover-temporary tests kill with SIGKILL while a temporary sibling is being written.
//   store_writer tokens <home_api data folder>          issues device tokens
//   store_writer conversation <home_api data folder>    appends large messages to one conversation
//   store_writer receipts <base url> <token> <receipt folder> <document id>...
//                                                       keeps stable copies of the documents, in turn
#include "agentic/connectors/vadez_client.h"
#include "home_api/stores.h"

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

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "tokens") return write_tokens(args[1]);
    if (args.size() == 2 && args[0] == "conversation") return write_conversation(args[1]);
    if (args.size() >= 5 && args[0] == "receipts")
        return write_receipts(args[1], args[2], args[3], std::vector<std::string>(args.begin() + 4, args.end()));
    return 2;
}
