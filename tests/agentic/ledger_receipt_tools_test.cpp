// The seven ledger and receipt tools: their tool descriptions, argument reading, and the
// failure texts they return instead of raising; then the runtime's wiring end to end: a
// receipt from the loopback store is linked and attached to the scripted book through the
// broker, a second attach of it is refused, and the same receipt is booked once into a CSV
// ledger that Python's csv module reads.
#include "agentic/broker.h"
#include "agentic/connectors/ledger_tools.h"
#include "agentic/connectors/local_receipt_store.h"
#include "agentic/connectors/receipt_tools.h"
#include "agentic/connectors/runtime.h"
#include "fakes/fake_receipt_store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace agentic;
using namespace agentic::connectors;
using testsupport::TempDir;

namespace {

// The end-to-end test links its receipt to the first transaction and then tries the second, so two
// entries with different guids are needed.
const char* kBook = R"({"transactions": [
    {"guid": "0123456789abcdef0123456789abcdef", "date": "2024-03-01", "description": "Groceries"},
    {"guid": "fedcba9876543210", "date": "2024-03-02", "description": "Fuel"}]})";

}  // namespace

TEST(LedgerTools, SpecsOfTheSevenTools) {
    TempDir dir;
    auto store = std::make_shared<vadez::LocalVadezStore>(dir / "store");
    auto csv = std::make_shared<gnucash::GnuCashCsvLedger>(dir / "l.csv");
    // The tool is held by shared pointer, and an empty resource means that the tool names no
    // argument as its resource. In these four rows the two tools that write ask for confirmation
    // and the two others do not.
    struct Case {
        ToolPtr tool;
        const char *capability, *risk, *resource;
        bool confirm;
    } cases[] = {
        {gnucash::gnucash_add_transaction_tool(gnucash::add_to(csv)), "ledger.write", "medium", "receipt_id", true},
        {vadez::receipt_search_tool(store), "receipts.read", "low", "", false},
        {vadez::receipt_upload_tool(store, dir / "inbox"), "receipts.write", "medium", "path", true},
        {vadez::receipt_stable_uri_tool(store), "receipts.link", "low", "document_id", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.tool->spec().capability(), c.capability) << c.tool->spec().name();
        EXPECT_EQ(c.tool->spec().risk(), c.risk);
        EXPECT_EQ(c.tool->spec().resource_argument(), c.resource);
        EXPECT_EQ(c.tool->spec().requires_confirmation(), c.confirm);
    }
    // The schema is compared as dumped text, so the order of its keys counts as well as their
    // content. The id is absent from it, and date and receipt_source are optional.
    EXPECT_EQ(cases[0].tool->spec().parameters().dump(),
              R"({"type":"object","properties":{"date":{"type":"string"},"description":{"type":"string"},)"
              R"("splits":{"type":"array","items":{"type":"object"}},"receipt_id":{"type":"string"},)"
              R"("receipt_source":{"type":"string","enum":["vadez","paperless","lumfold"]}},)"
              R"("required":["description","splits","receipt_id"]})");
}

TEST(LedgerTools, AddTransactionReadsArgumentsAndReportsRefusals) {
    TempDir dir;
    auto json = std::make_shared<gnucash::JsonLedger>(dir / "l.json");
    auto tool = gnucash::gnucash_add_transaction_tool(gnucash::add_to(json));
    // The call leaves out receipt_id, which the schema lists as required, and still succeeds:
    // invoke() does not enforce the schema. The caller's id is ignored in favour of a fresh one,
    // and an empty date becomes today's.
    ToolResult r = tool->invoke({{"description", "Lunch"}, {"id", "mine"}, {"date", ""},
                                 {"splits", Json::parse(R"([{"value_cents": 5}, {"value_cents": -5}])")}},
                                nullptr);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.data["date"], gnucash::today_iso());
    EXPECT_EQ(r.data["receipt_source"], "paperless");
    EXPECT_NE(r.data["id"], "mine");
    // The reply lists its keys in this fixed order, with the id last, unlike the sorted keys of
    // the ledger file.
    std::vector<std::string> keys;
    for (auto& [k, v] : r.data.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"date", "description", "splits", "receipt_id", "receipt_source", "id"}));

    // The ledger's exception comes back as the error text of the result, so a caller of invoke()
    // has to look at success or error and not wait for a throw.
    ToolResult bad = tool->invoke({{"splits", Json::parse(R"([{"value_cents": 5}])")}}, nullptr);
    EXPECT_EQ(bad.error, gnucash::kUnbalancedMessage);
    EXPECT_EQ(tool->invoke({{"splits", 5}}, nullptr).error, "splits must be a list of mappings");
    // One entry means that neither refused call wrote anything.
    EXPECT_EQ(json->entries().size(), 1u);
}

TEST(ReceiptTools, UploadReadsOnlyReceiptsInsideTheInbox) {
    TempDir dir;
    auto store = std::make_shared<vadez::LocalVadezStore>(dir / "store");
    auto inbox = dir / "inbox";
    std::filesystem::create_directories(inbox / "sub");
    testsupport::write_text(inbox / "sub/scan.pdf", "%PDF");
    testsupport::write_text(inbox / "notes.exe", "MZ");
    testsupport::write_text(dir / "secret.pdf", "private");
    // The link itself lies in the inbox but its target does not. It is refused further down
    // because the path is resolved before it is compared with the inbox; a comparison of the plain
    // text would let it through.
    std::filesystem::create_symlink(dir / "secret.pdf", inbox / "sneaky.pdf");
    auto tool = vadez::receipt_upload_tool(store, inbox);

    // A relative path is taken from the inbox, not from the working directory, and null metadata
    // counts as none given.
    ToolResult ok = tool->invoke({{"path", "sub/scan.pdf"}, {"metadata", nullptr}}, nullptr);
    ASSERT_TRUE(ok.success) << ok.error;
    EXPECT_EQ(ok.data["title"], "scan");
    // An absolute path is accepted as long as it leads into the inbox. The same file is sent again
    // under the id r2 and becomes a second document.
    EXPECT_TRUE(tool->invoke({{"path", (inbox / "sub/scan.pdf").string()}, {"metadata", {{"id", "r2"}}}}, nullptr).success);
    // The place is checked first: secret.pdf exists and has a supported type, yet the answer
    // speaks of the inbox alone. An empty path gets that answer too. The text for a missing file
    // holds the resolved path, so the expected value uses weakly_canonical, which matters where
    // the temporary folder is itself reached through a link.
    struct Case {
        std::string path, error;
    } cases[] = {
        {(dir / "secret.pdf").string(), "receipt file is outside the receipt inbox"},
        {"../secret.pdf", "receipt file is outside the receipt inbox"},
        {"sneaky.pdf", "receipt file is outside the receipt inbox"},
        {"", "receipt file is outside the receipt inbox"},
        {"notes.exe", "unsupported receipt file type"},
        {"missing.pdf", "receipt not found: " + (std::filesystem::weakly_canonical(inbox) / "missing.pdf").string()},
    };
    for (const auto& c : cases) EXPECT_EQ(tool->invoke({{"path", c.path}}, nullptr).error, c.error) << c.path;
    EXPECT_EQ(tool->invoke({{"path", "sub/scan.pdf"}, {"metadata", 5}}, nullptr).error, "metadata must be a mapping");
    // The empty query finds both accepted uploads; none of the refused calls left a document
    // behind.
    EXPECT_EQ(store->search("").size(), 2u);
}

TEST(ReceiptTools, SearchAndStableUriOverTheLocalStore) {
    TempDir dir;
    auto store = std::make_shared<vadez::LocalVadezStore>(dir / "store");
    testsupport::write_text(dir / "cafe.pdf", "%PDF");
    store->upload(dir / "cafe.pdf", Json{{"id", "c1"}});
    // The match ignores case, as CAFE finds cafe.pdf, and a limit given as text is read as a
    // number. Text that is no number, as below, is reported as an error and not replaced by a
    // default.
    ToolResult found = vadez::receipt_search_tool(store)->invoke({{"query", "CAFE"}, {"limit", "5"}}, nullptr);
    ASSERT_TRUE(found.success) << found.error;
    ASSERT_EQ(found.data.size(), 1u);
    // The search result does not show the stored file's original name.
    EXPECT_FALSE(found.data[0].contains("original_name"));
    EXPECT_EQ(vadez::receipt_search_tool(store)->invoke({{"limit", "many"}}, nullptr).error, "limit must be an integer");

    auto link = vadez::receipt_stable_uri_tool(store);
    ToolResult r = link->invoke({{"document_id", "c1"}}, nullptr);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.data["source"], "vadez-stable-copy");
    // An unknown id becomes an error text that names the id, as with the other tools' failures.
    EXPECT_EQ(link->invoke({{"document_id", "zz"}}, nullptr).error, "unknown document: zz");
}

TEST(ConnectorWiring, LinkAttachAndBookAReceiptEndToEnd) {
    TempDir dir;
    fakes::FakeReceiptStore store("tok-123");
    std::string id = store.add_document("Groceries", "groceries.pdf", "application/pdf", "%PDF-groceries");
    testsupport::write_text(dir / "book.json", kBook);
    // The configuration holds just the name of this variable. The value must equal the token given
    // to the fake store, and it has to be set before the runtime is built and used.
    testsupport::ScopedEnv token("KELVA_TEST_WIRING_TOKEN", "tok-123");

    ConnectorConfig c;
    c.enabled = true;
    c.gnucash.enabled = true;
    c.gnucash.command = {SCRIPTED_GNUCASH_MCP};
    c.gnucash.book_path = (dir / "book.json").string();
    // Both connectors get the same receipt root, so the copy made on the receipt side lies in the
    // folder that the ledger side is configured with.
    c.gnucash.receipt_root = (dir / "receipts").string();
    c.vadez.enabled = true;
    c.vadez.base_url = store.base_url();
    c.vadez.token_env = "KELVA_TEST_WIRING_TOKEN";
    c.vadez.receipt_root = (dir / "receipts").string();
    c.vadez.receipt_inbox = (dir / "inbox").string();
    ConnectorRuntime rt(c, dir / "state");
    // The names come back sorted. Six tools need five capabilities, because the book summary and
    // the transaction search share ledger.read.
    EXPECT_EQ(rt.tools().names(), (std::vector<std::string>{"gnucash_attach_receipt", "gnucash_get_book_summary",
                                                            "gnucash_search_transactions", "receipt_search",
                                                            "receipt_stable_uri", "receipt_upload"}));
    EXPECT_EQ(rt.capabilities(), (std::set<std::string>{"ledger.attach", "ledger.read", "receipts.link", "receipts.read",
                                                        "receipts.write"}));

    // What /agentic link and /agentic attach ... confirm do.
    ToolResult copy = rt.tools().get("receipt_stable_uri")->invoke({{"document_id", id}}, nullptr);
    ASSERT_TRUE(copy.success) << copy.error;
    // The uri is passed on to the attach call exactly as the link tool returned it; the test does
    // not build one itself.
    std::string uri = copy.data["uri"];
    // Just the guid varies between calls. The uri and receipt id stay the same, which is what
    // makes the second attach a duplicate.
    auto attach = [&](const std::string& guid) {
        return rt.tools().get("gnucash_attach_receipt")
            ->invoke({{"transaction_guid", guid}, {"uri", uri}, {"receipt_id", id}, {"source", "vadez"}}, nullptr);
    };
    ToolResult first = attach("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(first.success) << first.error;
    EXPECT_EQ(first.data["assoc_uri"], uri);
    // The book file is read back from disk, so the link is shown to have reached the book and not
    // merely the tool's reply.
    EXPECT_EQ(Json::parse(testsupport::read_text(dir / "book.json"))["transactions"][0]["doc_link"], uri);
    // The second transaction has no link yet, so the refusal is about the document: the error
    // names the first transaction as its holder.
    ToolResult again = attach("fedcba9876543210");
    EXPECT_FALSE(again.success);
    EXPECT_EQ(again.error, "gnucash-mcp update_transactions failed: document already linked to 0123456789abcdef0123456789abcdef");
    EXPECT_EQ(store.requests().front().headers.at("authorization"), "Token tok-123");

    // The same receipt booked into the CSV ledger: once only.
    auto csv = std::make_shared<gnucash::GnuCashCsvLedger>(dir / "ledger.csv");
    auto add = gnucash::gnucash_add_transaction_tool(gnucash::add_to(csv));
    // The two splits are 2599 and -2599 cents and sum to 0, so the entry passes the balance check
    // and the second call can fail just on the repeated receipt id. The JSON ledger, by contrast,
    // takes the same entry twice.
    Json args = {{"date", "2024-03-01"}, {"description", "Groceries"}, {"receipt_id", id}, {"receipt_source", "vadez"},
                 {"splits", Json::parse(R"([{"value_cents": 2599, "account": "Expenses:Food"},
                                             {"value_cents": -2599, "account": "Assets:Cash"}])")}};
    ASSERT_TRUE(add->invoke(args, nullptr).success);
    EXPECT_EQ(add->invoke(args, nullptr).error, "receipt already reconciled: " + id);
    // The runtime is closed while the fake store and the temporary folder still exist, as both
    // were declared before it.
    rt.close();
}

TEST(ConnectorWiring, ProvidedStoreAndLedgerClientAndScopes) {
    TempDir dir;
    auto local = std::make_shared<vadez::LocalVadezStore>(dir / "store");
    ConnectorConfig c;
    c.enabled = true;
    c.vadez.enabled = true;
    // With reading as the sole scope the upload tool is not registered, so the list below has two
    // receipt tools instead of three.
    c.vadez.scopes = {"documents:read"};
    c.gnucash.enabled = true;
    c.gnucash.book_path = "/b.gnucash";
    c.gnucash.allowed_tools = {"get_book_summary"};
    c.gnucash.command = {SCRIPTED_GNUCASH_MCP};
    // The second construction differs just in gnucash.enabled and succeeds, so this refusal comes
    // from the ledger settings and not from the store passed in.
    EXPECT_THROW(ConnectorRuntime(c, dir / "s", ProvidedClients{.thunderbird = nullptr, .gnucash = nullptr, .vadez = local}),
                 agentic::ValueError);
    c.gnucash.enabled = false;
    ConnectorRuntime rt(c, dir / "s", ProvidedClients{.thunderbird = nullptr, .gnucash = nullptr, .vadez = local});
    EXPECT_EQ(rt.tools().names(), (std::vector<std::string>{"receipt_search", "receipt_stable_uri"}));
    // The provided store takes the place of the HTTP one, so no base URL or token is configured
    // and no HTTP client exists.
    EXPECT_FALSE(rt.receipt_http());
}

TEST(ConnectorWiring, ReceiptInboxIsAnAbsoluteConfiguredFolder) {
    TempDir dir;
    // The folder is pasted into the JSON text unescaped, so a value with a quote or backslash
    // would break the file instead of testing the folder rule.
    auto write = [&](const std::string& inbox) {
        testsupport::write_text(dir / "c.json", R"({"enabled": true, "connectors": {"vadez": {"enabled": true,
            "base_url": "http://127.0.0.1:9", "token_env": "KELVA_T", "receipt_inbox": ")" + inbox + R"("}}})");
        return load_connector_config(dir / "c.json");
    };
    EXPECT_EQ(write("/home/u/Receipts inbox").vadez.receipt_inbox, "/home/u/Receipts inbox");
    // A relative folder is refused while the configuration is loaded, before a runtime could
    // resolve it against some working directory.
    EXPECT_THROW(write("inbox"), ConnectorConfigError);
    // Without a configured folder the inbox is a sibling of the default receipt root, not a folder
    // inside it.
    EXPECT_EQ(vadez::default_receipt_inbox().filename(), "inbox");
    EXPECT_EQ(vadez::default_receipt_inbox().parent_path(), vadez::_default_receipt_root().parent_path());
}
