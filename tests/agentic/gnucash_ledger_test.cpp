// The live ledger over a scripted gnucash-mcp child that keeps a small book: configuration
// checks, the child's environment, link validation, the calls it sends and the answers it
// takes as failures.
#include "agentic/connectors/gnucash_mcp.h"
#include "support/test_support.h"
#include "error_text.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace agentic::connectors;
using namespace agentic::connectors::gnucash;
using testsupport::TempDir;

namespace {

// Two guids of different length, 32 and 16 digits, both within the accepted range. Neither
// transaction has a doc_link, so the linked count starts at 0.
const char* kBook = R"({"transactions": [
    {"guid": "0123456789abcdef0123456789abcdef", "date": "2024-03-01", "description": "Groceries", "amount": "25.99"},
    {"guid": "fedcba9876543210", "date": "2024-03-02", "description": "Fuel", "amount": "40.00"}]})";

// Builds a ledger, its client and a book file in a temporary folder. The folder is declared first
// because the two paths are initialised from it, and so it is also destroyed last, after the
// client and ledger pointers. The constructor overwrites book_path and receipt_root, so a test can
// only vary the other fields.
struct BookRig {
    TempDir dir;
    std::filesystem::path book = dir / "book.json";
    std::filesystem::path receipts = dir / "receipts";
    std::shared_ptr<mcp::StdioMcpClient> client;
    std::shared_ptr<GnuCashMcpLedger> ledger;
    explicit BookRig(GnuCashMcpConfigFields f = {}) {
        testsupport::write_text(book, kBook);
        std::filesystem::create_directories(receipts);
        f.book_path = book.string();
        f.receipt_root = receipts;
        GnuCashMcpConfig config(f);
        // The child learns the book path through the environment derived from the config, so the
        // config has to exist first. Constructing the client does not start the child; a call
        // does.
        client = std::make_shared<mcp::StdioMcpClient>(
            std::vector<std::string>{SCRIPTED_GNUCASH_MCP},
            mcp::McpProcessPolicy({.extra_env = gnucash_mcp_environment(config)}));
        ledger = std::make_shared<GnuCashMcpLedger>(client, config);
    }
    // Reads the file afresh on each call, so it shows what the child actually wrote and not what
    // the ledger reported.
    Json book_json() const { return Json::parse(testsupport::read_text(book)); }
    // Returns the path as built, without resolving symlinks. The ledger answers with the resolved
    // form, so expected values go through weakly_canonical.
    std::string copy(const std::string& name, const std::string& data = "%PDF") {
        testsupport::write_text(receipts / name, data);
        return (receipts / name).string();
    }
};

}  // namespace

TEST(GnuCashMcpConfig, ChecksInOrderAndEnvironment) {
    // Rows that break two rules show which check comes first: the first row has neither a book nor
    // modules and gets the book error. The required tool must match in exact case, as
    // "Update_Transactions" does not count, while a destructive name is refused even in mixed case
    // and even when the required tool is present.
    struct Case {
        GnuCashMcpConfigFields f;
        const char* error;
    } cases[] = {
        {{.modules = {}}, "set exactly one of book_path or book_uri"},
        {{.book_path = "/b", .book_uri = "sqlite:///b"}, "set exactly one of book_path or book_uri"},
        {{.book_path = "/b", .modules = {}}, "at least one gnucash-mcp module is required"},
        {{.book_path = "/b", .allowed_tools = {"get_book_summary"}}, "update_transactions is required for receipt attachment"},
        {{.book_path = "/b", .allowed_tools = {"Update_Transactions"}}, "update_transactions is required for receipt attachment"},
        {{.book_path = "/b", .allowed_tools = {"update_transactions", "force_update"}}, "destructive gnucash-mcp tools are not allowed"},
        {{.book_path = "/b", .allowed_tools = {"update_transactions", "Restore_Backup"}}, "destructive gnucash-mcp tools are not allowed"},
    };
    for (auto& c : cases) EXPECT_EQ(error_of<agentic::ValueError>([&] { GnuCashMcpConfig{c.f}; }), c.error);
    auto env = gnucash_mcp_environment(GnuCashMcpConfig({.book_path = "/home/u/b.gnucash"}));
    // With no modules given, the default pair is joined by a comma. The order of the entries is
    // part of the comparison, and only the variable for the chosen kind of book is set.
    EXPECT_EQ(env, (std::vector<std::pair<std::string, std::string>>{{"GNUCASH_MCP_MODULES", "core,bookkeeper"},
                                                                     {"GNUCASH_BOOK_PATH", "/home/u/b.gnucash"}}));
    EXPECT_EQ(gnucash_mcp_environment(GnuCashMcpConfig({.book_uri = "x://b"})).back().first, "GNUCASH_BOOK_URI");
}

TEST(GnuCashMcpLedger, ValidatesLinks) {
    BookRig rig;
    // The upper-case extension shows that the file type check ignores case; .bin passes as well,
    // while .gif below does not.
    std::string pdf = rig.copy("a.PDF"), bin = rig.copy("b.bin");
    rig.copy("c.gif");
    // A folder with an accepted extension: the path exists, but it has to be a regular file.
    std::filesystem::create_directories(rig.receipts / "d.pdf");
    // This name begins with the same text as the receipt folder, so a plain string prefix test
    // would wrongly take it as inside.
    std::filesystem::create_directories(rig.dir / "receipts-other");
    testsupport::write_text(rig.dir / "outside.pdf", "x");
    // The link lies inside the receipt folder but its target does not, so the path must be
    // resolved before the containment check.
    std::filesystem::create_symlink(rig.dir / "outside.pdf", rig.receipts / "link.pdf");
    std::filesystem::create_directories(rig.receipts / "blobs/sha256");
    rig.copy("blobs/sha256/e.pdf");
    const std::string root = std::filesystem::weakly_canonical(rig.receipts).string();

    // The second member is the normalised link when ok is true and the exact error message
    // otherwise.
    struct Case {
        std::string uri, result_or_error;
        bool ok;
    } cases[] = {
        {"  http://127.0.0.1:8000/download/12  ", "http://127.0.0.1:8000/download/12", true},
        {"HTTP://LOCALHOST:8000/download/12?x=1", "HTTP://LOCALHOST:8000/download/12?x=1", true},
        {"http://[::1]/api/documents/7/download", "http://[::1]/api/documents/7/download", true},
        {"http://[::1]/api/documents/7/", "receipt URL must be a Vadez document download", false},
        {"http://localhost/download/12/", "receipt URL must be a Vadez document download", false},
        {"http://127.0.0.2/download/1", "receipt URL must use a loopback host", false},
        {"http://example.com/download/1", "receipt URL must use a loopback host", false},
        {"http://user@localhost/download/1", "credentials in receipt URL are not allowed", false},
        {"http://:pw@localhost/download/1", "credentials in receipt URL are not allowed", false},
        {"http://user@example.com/download/1", "receipt URL must use a loopback host", false},
        {"", "receipt URI is empty or contains control characters", false},
        {"/x\t/y.pdf", "receipt URI is empty or contains control characters", false},
        {"file://" + pdf, "local receipt path must be absolute", false},
        {"a.pdf", "local receipt path must be absolute", false},
        {pdf, root + "/a.PDF", true},
        {bin, root + "/b.bin", true},
        {(rig.receipts / "c.gif").string(), "unsupported receipt file type", false},
        {(rig.receipts / "d.pdf").string(), "receipt file does not exist", false},
        {(rig.receipts / "../outside.pdf").string(), "local receipt path is outside the KELVA receipt directory", false},
        {(rig.receipts / "link.pdf").string(), "local receipt path is outside the KELVA receipt directory", false},
        {(rig.dir / "receipts-other/x.pdf").string(), "local receipt path is outside the KELVA receipt directory", false},
        {(rig.receipts / "blobs/sha256/e.pdf").string(), "raw Vadez CAS paths are not stable receipt links", false},
        {(rig.dir / "Blobs/SHA256/e.pdf").string(), "raw Vadez CAS paths are not stable receipt links", false},
    };
    // Several rows fix the order of the checks. A URL with both a user name and a foreign host
    // reports the host. The missing file in receipts-other reports its location, not its absence.
    // The mixed-case blobs path outside the root reports the blobs rule, which therefore runs
    // before containment and ignores case.
    for (const auto& c : cases) {
        if (c.ok) EXPECT_EQ(rig.ledger->validate_uri(c.uri), c.result_or_error) << c.uri;
        else EXPECT_EQ(error_of<agentic::ValueError>([&] { rig.ledger->validate_uri(c.uri); }), c.result_or_error) << c.uri;
    }
}

TEST(GnuCashMcpLedger, CallsAndAnswers) {
    BookRig rig;
    EXPECT_EQ(rig.ledger->get_book_summary(), Json::parse(R"({"transactions": 2, "linked": 0})"));
    // The scripted child echoes the arguments it received under "seen", which reveals what the
    // ledger changed: the limit of 1000 is cut to 250, and further down 0 is raised to 1.
    Json found = rig.ledger->search_transactions("groc", "description", 1000);
    EXPECT_EQ(found["seen"], Json::parse(R"({"query": "groc", "field": "description", "limit": 250, "verbose": true})"));
    EXPECT_EQ(found["transactions"].size(), 1u);
    EXPECT_EQ(rig.ledger->search_transactions("", "memo", 0)["seen"]["limit"], 1);
    // Field names are matched in exact case, so the capital D is enough for a refusal.
    EXPECT_EQ(error_of<agentic::ValueError>([&] { rig.ledger->search_transactions("x", "Description"); }),
              "unsupported search field: Description");
    // Seven digits, 33 digits, a non-hex letter, and eight valid digits followed by a newline. The
    // last one would slip through a pattern whose end anchor tolerates a final newline.
    for (const char* bad : {"0123456", "0123456789abcdef0123456789abcdef0", "0123456g", "01234567\n"})
        EXPECT_EQ(error_of<agentic::ValueError>([&] { rig.ledger->get_transaction(bad); }),
                  "transaction guid must be 8-32 hexadecimal characters");
    EXPECT_EQ(rig.ledger->get_transaction("fedcba9876543210")["description"], "Fuel");
}

TEST(GnuCashMcpLedger, AttachWritesOneLinkAndRefusesWhatTheBookRefuses) {
    BookRig rig;
    std::string pdf = rig.copy("r.pdf");
    const std::string guid = "0123456789abcdef0123456789abcdef";
    Json out = rig.ledger->attach_receipt(guid, pdf, "412");
    std::string link = std::filesystem::weakly_canonical(pdf).string();
    EXPECT_EQ(out["assoc_uri"], link);
    EXPECT_EQ(out["source"], "vadez");
    EXPECT_EQ(out["receipt_id"], "412");
    EXPECT_EQ(out["result"], Json::parse(R"({"updated": 1})"));
    Json book = rig.book_json();
    EXPECT_EQ(book["transactions"][0]["doc_link"], link);
    ASSERT_EQ(book["updates"].size(), 1u);
    // The update travels as a tab-separated table with a header row and one data row. Sending
    // "abort" and force false leaves the book free to refuse the change, which the next two calls
    // rely on.
    EXPECT_EQ(book["updates"][0], (Json{{"updates", "guid\tlink\n" + guid + "\t" + link + "\n"}, {"on_error", "abort"}, {"force", false}}));

    // The same receipt again: the book answers with an error inside its JSON, which fails.
    EXPECT_EQ(error_of<RuntimeError>([&] { rig.ledger->attach_receipt("fedcba9876543210", pdf, "412"); }),
              "gnucash-mcp update_transactions failed: document already linked to " + guid);
    // Eight hex digits pass the ledger's own guid check, so this refusal comes from the book. The
    // receipt is a new file, so the duplicate rule does not answer first.
    EXPECT_EQ(error_of<RuntimeError>([&] { rig.ledger->attach_receipt("aaaaaaaa", rig.copy("s.pdf", "2"), "413"); }),
              "gnucash-mcp update_transactions failed: transaction not found: aaaaaaaa");
    // Refused input never reaches the book.
    EXPECT_THROW(rig.ledger->attach_receipt("bad", "also bad"), agentic::ValueError);
    EXPECT_THROW(rig.ledger->attach_receipt(guid, "http://example.com/download/1"), agentic::ValueError);
    // The child logs an update even when it refuses it: one success plus two refusals make 3, and
    // the two calls rejected by the ledger itself add none.
    EXPECT_EQ(rig.book_json()["updates"].size(), 3u);
}

TEST(GnuCashMcpLedger, AllowListAndADyingChild) {
    BookRig rig({.allowed_tools = {"update_transactions"}});
    // A tool absent from the allow list is refused in the ledger before the client is used, which
    // the missing pid confirms.
    EXPECT_EQ(error_of<agentic::ValueError>([&] { rig.ledger->get_book_summary(); }),
              "gnucash-mcp tool not allowed: get_book_summary");
    EXPECT_FALSE(rig.client->pid());  // nothing was started

    // The book is rewritten while no child is running, so the child started by the next call finds
    // the die_on entry and exits during that tool call.
    Json book = Json::parse(kBook);
    book["die_on"] = "update_transactions";
    testsupport::write_text(rig.book, book.dump());
    std::string error = error_of<RuntimeError>(
        [&] { rig.ledger->attach_receipt("fedcba9876543210", rig.copy("r.pdf")); });
    // Searching backwards from position 0 is a starts-with test. Only the prefix is fixed, because
    // the remaining text describes how the child's end was noticed.
    EXPECT_EQ(error.rfind("gnucash-mcp update_transactions failed: ", 0), 0u) << error;
    // Index 1 is the transaction named in the failed call; it must not be left with a link.
    EXPECT_FALSE(rig.book_json()["transactions"][1].contains("doc_link"));
}
