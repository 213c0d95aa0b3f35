// The receipt commands typed at zandrel-core's text prompt, end to end: the real program with
// its connector file, the loopback receipt store and a scripted gnucash-mcp child over a small
// book. A receipt is copied, written into one transaction's document link after "confirm",
// and the same receipt is refused the second time without any transaction linked twice.
#include "fakes/fake_receipt_store.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testsupport::TempDir;

namespace {

const std::string kGuidA = "0123456789abcdef0123456789abcdef";
const std::string kGuidB = "fedcba9876543210";
const std::string kTokenVar = "KELVA_TEST_VADEZ_TOKEN";
const std::string kReceipt = "%PDF-1.4\ncoffee beans 12.50\n%%EOF\n";

// One user's folders with connectors switched on, a book of two transactions, and the store.
struct ReceiptRig {
    TempDir dir;
    fakes::FakeReceiptStore store;  // answers only "Token s3cret"
    fs::path book = dir / "book.json";
    fs::path receipts = dir / "receipts";
    fs::path appdata() const { return dir / "appdata" / "KELVA-AI"; }
    fs::path userdata() const { return dir / "profile" / "Documents" / "KELVA-AI"; }

    explicit ReceiptRig(const Json& book_extra = Json::object()) {
        testsupport::write_text(userdata() / "config.yaml",
                                std::string("tts_engine: none\nindex_on_shutdown: false\nagentic_connectors_enabled: true\n") +
                                    testsupport::kClosedServerAddresses);
        Json shelf = {{"transactions",
                       {{{"guid", kGuidA}, {"date", "2026-03-01"}, {"description", "Coffee beans"}, {"amount", "12.50"}},
                        {{"guid", kGuidB}, {"date", "2026-03-02"}, {"description", "Fuel"}, {"amount", "40.00"}}}}};
        shelf.update(book_extra);
        testsupport::write_text(book, shelf.dump(2));
        // The connector file at its default place: the per-user application folder.
        Json connectors = {
            {"enabled", true},
            {"connectors",
             {{"gnucash",
               {{"enabled", true},
                {"command", {SCRIPTED_GNUCASH_MCP}},
                {"book_path", book.string()},
                {"receipt_root", receipts.string()}}},
              {"vadez",
               {{"enabled", true},
                {"base_url", store.base_url()},
                {"token_env", kTokenVar},
                {"receipt_root", receipts.string()}}}}}};
        testsupport::write_text(appdata() / "agentic_connectors.json", connectors.dump(2));
    }

    // Types the lines at the prompt; returns what each line printed, in order.
    std::vector<std::string> type(const std::vector<std::string>& lines, const std::string& token = "s3cret") {
        auto env = testsupport::isolated_core_env(dir.path());
        env[kTokenVar] = token;
        process::SpawnOptions opt;
        opt.env = env;
        opt.cwd = dir.path();
        std::string input;
        for (const auto& l : lines) input += l + "\n";
        auto r = process::run({(testsupport::binary_dir() / "assistant" / "zandrel-core").string(), "-i"},
                              std::chrono::seconds(60), input + "exit\n", opt);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Each prompt is followed by what its line printed; the text before the first is start-up.
        std::vector<std::string> parts = text::split(r.out, ">>> ");
        std::vector<std::string> replies;
        for (std::size_t i = 1; i <= lines.size() && i < parts.size(); ++i) replies.push_back(text::strip(parts[i]));
        EXPECT_EQ(replies.size(), lines.size()) << r.out;
        replies.resize(lines.size());
        return replies;
    }

    Json book_json() const { return Json::parse(testsupport::read_text(book)); }
    std::vector<Json> audit() const {
        std::vector<Json> out;
        for (const auto& l : text::split(testsupport::read_text(appdata() / "agentic" / "audit.jsonl"), "\n"))
            if (!text::strip(l).empty()) out.push_back(Json::parse(l));
        return out;
    }
};

Json reply_json(const std::string& reply) {
    Json j = Json::parse(reply, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << reply;
    return j;
}

}  // namespace

TEST(ZandrelCoreReceipts, LinkAndConfirmedAttachBookOnceAndTheSameReceiptIsRefusedAfter) {
    ReceiptRig rig;
    const std::string id = rig.store.add_document("Coffee receipt", "coffee.pdf", "application/pdf", kReceipt);
    const fs::path copy = fs::weakly_canonical(rig.receipts) / (crypto::sha256_hex(kReceipt) + ".pdf");
    const std::string already = "GnuCash attach failed: gnucash-mcp update_transactions failed: document already linked to " + kGuidA;

    auto replies = rig.type({
        "/agentic link " + id,
        "/agentic attach " + id + " " + kGuidA,
        "/agentic attach " + id + " " + kGuidA + " confirm",
        "/agentic attach " + id + " " + kGuidB + " confirm",
        "/receipts attach " + id + " " + kGuidA + " CONFIRM",
    });

    // link: the stable copy, named by its digest, inside the receipt folder.
    EXPECT_EQ(reply_json(replies[0]), (Json{{"ok", true}, {"uri", copy.string()}, {"source", "vadez-stable-copy"}}));
    EXPECT_EQ(testsupport::read_text(copy), kReceipt);
    // attach without the word confirm writes nothing.
    EXPECT_EQ(replies[1],
              "Refusing to write GnuCash without explicit confirmation. Retry with: /agentic attach <document_id> "
              "<transaction_guid> confirm");
    // attach with confirm: one document link written through update_transactions.
    Json attached = {{"ok", true},
                     {"receipt_id", id},
                     {"uri", copy.string()},
                     {"result",
                      {{"transaction_guid", kGuidA},
                       {"assoc_uri", copy.string()},
                       {"receipt_id", id},
                       {"source", "vadez"},
                       {"result", {{"updated", 1}}}}}};
    EXPECT_EQ(reply_json(replies[2]), attached);
    // The same receipt again, to another transaction or to the same one: refused by the book.
    EXPECT_EQ(replies[3], already);
    EXPECT_EQ(replies[4], already);

    Json book = rig.book_json();
    EXPECT_EQ(book["transactions"][0].value("doc_link", ""), copy.string());
    EXPECT_FALSE(book["transactions"][1].contains("doc_link"));
    // Three writes reached the book (the unconfirmed attach sent none); only the first took.
    ASSERT_EQ(book["updates"].size(), 3u);
    EXPECT_EQ(book["updates"][0],
              (Json{{"updates", "guid\tlink\n" + kGuidA + "\t" + copy.string() + "\n"}, {"on_error", "abort"}, {"force", false}}));
    EXPECT_EQ(book["updates"][1]["updates"], "guid\tlink\n" + kGuidB + "\t" + copy.string() + "\n");
    // One copy, whatever the number of downloads; no temporary sibling left behind.
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(rig.receipts)) kept.push_back(e.path().filename());
    EXPECT_EQ(kept, std::vector<fs::path>{copy.filename()});

    // Every store request carried the token from the environment; the connector file holds none.
    for (const auto& seen : rig.store.requests()) EXPECT_EQ(seen.headers.at("authorization"), "Token s3cret") << seen.target;
    EXPECT_EQ(testsupport::read_text(rig.appdata() / "agentic_connectors.json").find("s3cret"), std::string::npos);

    // The user's consent is on record for each confirmed write, on its transaction.
    std::vector<std::string> approved;
    for (const auto& rec : rig.audit())
        if (rec["action"] == "tool.confirm" && rec["actor"] == "user" && rec["decision"] == "allow")
            approved.push_back(rec["resource"].get<std::string>());
    EXPECT_EQ(approved, (std::vector<std::string>{kGuidA, kGuidB, kGuidA}));
}

TEST(ZandrelCoreReceipts, FailuresAreRepliesAndLeaveTheBookAsItWas) {
    const std::string ledger_failed = "GnuCash attach failed: gnucash-mcp update_transactions failed: ";
    struct Case {
        const char* name;
        Json book_extra;
        std::string token;
        std::vector<std::string> lines;     // "{id}" stands for the stored receipt's id
        std::vector<std::string> expected;  // a reply, or its start when it ends in "..."
    } cases[] = {
        {"refused input",
         Json::object(),
         "s3cret",
         {"/agentic link abc", "/agentic link 999", "/agentic attach {id} xyz confirm",
          "/agentic attach {id} aaaaaaaa confirm"},
         {"Receipt link failed: Vadez document ids must be numeric", "Receipt link failed: HTTP 404",
          "GnuCash attach failed: transaction guid must be 8-32 hexadecimal characters",
          ledger_failed + "transaction not found: aaaaaaaa"}},
        {"wrong store token",
         Json::object(),
         "wrong",
         {"/agentic link {id}", "/agentic attach {id} " + kGuidA + " confirm"},
         {"Receipt link failed: HTTP 401", "Receipt link failed: HTTP 401"}},
        // The next command starts a new child, and the assistant and its prompt carry on.
        {"ledger child dies mid-write",
         Json{{"die_on", "update_transactions"}},
         "s3cret",
         {"/agentic attach {id} " + kGuidA + " confirm", "/agentic link {id}"},
         {ledger_failed + "...", "{\n  \"ok\": true,..."}},
    };
    for (const auto& c : cases) {
        ReceiptRig rig(c.book_extra);
        const std::string id = rig.store.add_document("Coffee receipt", "coffee.pdf", "application/pdf", kReceipt);
        std::vector<std::string> lines;
        for (auto l : c.lines) lines.push_back(text::replace_all(l, "{id}", id));
        auto replies = rig.type(lines, c.token);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const std::string& want = c.expected[i];
            if (text::ends_with(want, "..."))
                EXPECT_TRUE(text::starts_with(replies[i], want.substr(0, want.size() - 3))) << c.name << ": " << replies[i];
            else
                EXPECT_EQ(replies[i], want) << c.name;
        }
        Json book = rig.book_json();
        for (const auto& t : book["transactions"]) EXPECT_FALSE(t.contains("doc_link")) << c.name;
    }
}
