// Receipt records, the storage extension rule, the Vadez client against a loopback fake of
// the store's API, and the local receipt store on real files.
#include "agentic/connectors/local_receipt_store.h"
#include "agentic/connectors/vadez_client.h"
#include "fakes/fake_receipt_store.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "error_text.h"

#include <gtest/gtest.h>

using namespace agentic::connectors;
using namespace agentic::connectors::vadez;
using testsupport::TempDir;

namespace {

// Holds a fake store and a client that talks to it with a token the fake accepts. The client is
// declared last because its constructor arguments need the folder and the running store, and so
// that the rig lets go of it before either of them.
struct Rig {
    TempDir dir;
    fakes::FakeReceiptStore store;
    std::shared_ptr<VadezClient> client;
    explicit Rig(VadezClientOptions o = {}) {
        // Keeps the stable copies inside the temporary directory unless a test names its own root.
        if (!o.receipt_root) o.receipt_root = dir / "receipts";
        // The extra slash on the base URL must not show up in requests; the search test expects
        // targets with a single leading slash.
        client = std::make_shared<VadezClient>(store.base_url() + "/", [] { return std::string("s3cret"); }, o);
    }
};

}  // namespace

TEST(Receipts, ExtensionRuleTable) {
    // A known MIME type decides before the name does, so image/jpeg with x.png gives .jpg. Case,
    // surrounding spaces and anything after a semicolon are ignored. An unknown type such as
    // x/unknown falls back to the name, but application/octet-stream is known and gives .bin even
    // for r.pdf.
    struct Case {
        const char *mime, *name, *ext;
    } cases[] = {
        {"application/pdf", "", ".pdf"},        {" Application/PDF ; q=1", "", ".pdf"},
        {"image/jpeg", "x.png", ".jpg"},         {"IMAGE/JPEG", "", ".jpg"},
        {"", "Scan.JPEG", ".jpeg"},              {"", "old.JPE", ".jpg"},
        {"", "page.HTM", ".html"},               {"text/html", "", ".html"},
        {"", "archive.tar.gz", ".gz"},           {"", "name.", ".bin"},
        {"", ".hidden", ".bin"},                 {"", "plain", ".bin"},
        {"", "", ".bin"},                        {"", "a.abcdefgh", ".abcdefgh"},
        {"", "a.abcdefghi", ".bin"},             {"", "a.ab_c", ".bin"},
        {"x/unknown", "notes.Txt", ".txt"},      {"application/octet-stream", "r.pdf", ".bin"},
        {"", "dir.pdf/file", ".bin"},            {"", "C:\\scans\\r.PNG", ".png"},
    };
    // From a name only the last suffix counts, lower-cased, with either slash ending a directory.
    // It may have up to eight letters or digits: abcdefgh passes, while abcdefghi and ab_c give
    // .bin. A leading dot, as in .hidden, starts no suffix.
    for (const auto& c : cases) EXPECT_EQ(_extension_for(c.mime, c.name), c.ext) << c.mime << " " << c.name;
    // Stable copies keep to what the ledger links.
    EXPECT_EQ(stable_extension_for("text/html"), ".bin");
    // The general rule gives .gz for this name; the stable rule is narrower and turns it into
    // .bin.
    EXPECT_EQ(stable_extension_for("", "a.gz"), ".bin");
    EXPECT_EQ(stable_extension_for("application/pdf"), ".pdf");
    EXPECT_TRUE(_doc_id_ok("42"));
    // An id is one or more digits and nothing else. The sign, the leading space and the trailing
    // newline are there because a lenient number parser could accept them.
    for (const char* bad : {"", "4a", "-4", " 42", "42\n"}) EXPECT_FALSE(_doc_id_ok(bad)) << bad;
}

TEST(VadezClient, ConstructionChecks) {
    TempDir dir;
    auto token = [] { return std::string("t"); };
    for (long long bad : {0LL, -1LL}) {
        EXPECT_EQ(error_of<agentic::ValueError>([&] { VadezClient("http://127.0.0.1:1", token, {.receipt_root = dir / "r", .max_download_bytes = bad}); }),
                  "max_download_bytes must be positive");
        // The limit is checked before the folder is made, so a refused construction leaves nothing
        // on disk.
        EXPECT_FALSE(std::filesystem::exists(dir / "r"));
    }
    VadezClient plain("http://127.0.0.1:1/", token, {.receipt_root = dir / "r"});
    // Without a policy the response limit is 64 MiB, 64 * 1024 * 1024 = 67108864 bytes. The
    // trailing slash of the base URL is dropped when the download address is built.
    EXPECT_EQ(plain.http()->policy().max_response_bytes(), 67108864);
    EXPECT_EQ(plain.download_uri("7"), "http://127.0.0.1:1/download/7");
    EXPECT_THROW(plain.download_uri("7a"), agentic::ValueError);
    // The refusal of this host comes after the receipt folder is created, as the next line shows,
    // whereas a bad download limit is refused before it.
    EXPECT_THROW(VadezClient("http://example.com:8000", token, {.receipt_root = dir / "r2"}), LocalHttpError);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "r2"));
    {
        // An empty LOCALAPPDATA counts as not set, so the default folder is derived from
        // USERPROFILE.
        testsupport::ScopedEnv a("LOCALAPPDATA", ""), b("USERPROFILE", (dir / "profile").string());
        EXPECT_EQ(_default_receipt_root(), dir / "profile/KELVA/receipts");
    }
}

TEST(VadezClient, SearchGetAndRecords) {
    Rig rig;
    rig.store.add_document("Coffee shop", "coffee.pdf", "application/pdf", "%PDF-1", {{"tags", nullptr}, {"secret_ocr", "x"}});
    rig.store.add_document("Bakery", "", "image/png", "png", {{"sha256", ""}, {"original_blob", "abc"}});
    auto found = rig.client->search("coffee shop", 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, "412");
    EXPECT_EQ(found[0].source, "vadez");
    // Metadata is filtered by key, not by value: tags stays although it is null, and secret_ocr is
    // left out.
    EXPECT_EQ(found[0].metadata, Json::parse(R"({"tags": null})"));
    auto seen = rig.store.requests();
    // The page size is held between 1 and 200: the 0 asked for above goes out as 1, and the 500
    // below as 200. The space in the query is sent as a plus sign.
    EXPECT_EQ(seen.back().target, "/api/documents/?q=coffee+shop&page_size=1");
    EXPECT_EQ(seen.back().headers["authorization"], "Token s3cret");
    EXPECT_EQ(seen.back().headers["user-agent"], "KELVA-Agentic/1.0");
    rig.client->search("", 500);
    EXPECT_EQ(rig.store.requests().back().target, "/api/documents/?q=&page_size=200");

    ReceiptRecord bakery = rig.client->get("413");
    // Empty strings count as missing here. The empty sha256 gives way to original_blob, and the
    // empty file name below gives way to the title.
    EXPECT_EQ(bakery.sha256, "abc");
    EXPECT_EQ(bakery.original_name, "Bakery");
    std::size_t before = rig.store.requests().size();
    for (const char* bad : {"12a", " 12", "-3", ""})
        EXPECT_EQ(error_of<agentic::ValueError>([&] { rig.client->get(bad); }), "Vadez document ids must be numeric");
    // An unchanged count shows that bad ids are refused before a request is made, so they never
    // become part of a request path.
    EXPECT_EQ(rig.store.requests().size(), before);
    EXPECT_EQ(error_of<LocalHttpError>([&] { rig.client->get("999"); }), "HTTP 404");
}

TEST(VadezClient, StableCopiesAreNamedByDigestAndWrittenOnce) {
    Rig rig;
    std::string id = rig.store.add_document("Receipt", "r.PDF", "application/pdf", "%PDF-receipt");
    std::string path = rig.client->stable_uri(id);
    std::string digest = crypto::sha256_hex("%PDF-receipt");
    // The client returns a resolved path, so the expected one starts from the resolved temporary
    // directory; on a system where that directory is reached through a symbolic link the plain
    // path would not match. The .PDF suffix ends up in lower case.
    EXPECT_EQ(path, (std::filesystem::weakly_canonical(rig.dir.path()) / "receipts" / (digest + ".pdf")).string());
    EXPECT_EQ(testsupport::read_text(path), "%PDF-receipt");
    auto before = std::filesystem::last_write_time(path);
    std::size_t requests = rig.store.requests().size();
    EXPECT_EQ(rig.client->stable_uri(rig.client->get(id)), path);
    EXPECT_EQ(rig.store.requests().size(), requests + 2);  // the record, then the download
    // The bytes were fetched again, but a copy with that digest already existed and was left
    // untouched.
    EXPECT_EQ(std::filesystem::last_write_time(path), before);
    std::filesystem::remove(path);
    // Since the name depends only on the content and its type, a deleted copy comes back under the
    // same path, and links to it hold again.
    EXPECT_EQ(rig.client->stable_uri(id), path);
    EXPECT_TRUE(std::filesystem::exists(path));

    // A type outside the receipt list is stored as .bin, so the ledger can link it.
    std::string html = rig.store.add_document("Page", "p.html", "text/html", "<p>");
    EXPECT_TRUE(text::ends_with(rig.client->stable_uri(html), ".bin"));
    std::string empty = rig.store.add_document("Empty", "e.pdf", "application/pdf", "");
    EXPECT_EQ(error_of<LocalHttpError>([&] { rig.client->stable_uri(empty); }), "Vadez returned an empty download");
}

TEST(VadezClient, DownloadAboveTheClientLimitIsRefused) {
    TempDir dir;
    fakes::FakeReceiptStore store;
    // The 300 bytes fit the transport's limit of 400 but exceed the client's own 200, so the
    // refusal must come from the download check and not from the HTTP layer.
    std::string id = store.add_document("Big", "b.pdf", "application/pdf", std::string(300, 'x'));
    VadezClient client(store.base_url(), [] { return std::string("s3cret"); },
                       {.policy = local_http::LocalHttpPolicy({.max_response_bytes = 400}), .receipt_root = dir / "r",
                        .max_download_bytes = 200});
    EXPECT_EQ(error_of<LocalHttpError>([&] { client.stable_uri(id); }), "Vadez download is too large");
    // The refusal comes before anything is written, or at least leaves no partial file behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "r"));
}

TEST(VadezClient, UploadsAndRefusedAnswers) {
    Rig rig;
    auto file = rig.dir / "scan.pdf";
    testsupport::write_text(file, "%PDF-scan");
    ReceiptRecord r = rig.client->upload(file, Json{{"source_mtime", 1700000000}, {"title", "ignored"}});
    EXPECT_EQ(r.id, "412");
    auto seen = rig.store.requests().back();
    // Only source_mtime is sent as a form field, as text; the title in the same object is not
    // passed on.
    EXPECT_EQ(seen.fields, (std::map<std::string, std::string>{{"source_mtime", "1700000000"}}));
    EXPECT_EQ(seen.file_name, "scan.pdf");
    EXPECT_EQ(seen.file_type, "application/pdf");
    EXPECT_EQ(seen.file_content, "%PDF-scan");
    // Keeps the whole header, multipart boundary included, for comparison with the next upload.
    std::string boundary = seen.headers["content-type"];
    // An empty source_mtime is treated as not given: the upload goes ahead without the field,
    // unlike the values refused further down.
    rig.client->upload(file, Json{{"source_mtime", ""}});
    EXPECT_TRUE(rig.store.requests().back().fields.empty());
    // Each upload makes a new boundary, so two uploads of the same file still differ in this
    // header.
    EXPECT_NE(rig.store.requests().back().headers["content-type"], boundary);

    // Zero, negative numbers, fractions and words are refused whether they come as numbers or as
    // text.
    for (Json bad : {Json(0), Json("0"), Json(-5), Json("1.5"), Json(1.5), Json("soon")})
        EXPECT_EQ(error_of<agentic::ValueError>([&] { rig.client->upload(file, Json{{"source_mtime", bad}}); }),
                  "source_mtime must be a positive Unix-second integer")
            << bad.dump();
    // A directory is reported as a missing receipt, just as a path that does not exist would be:
    // only a file can be uploaded.
    EXPECT_EQ(error_of<FileNotFoundError>([&] { rig.client->upload(rig.dir.path()); }),
              "receipt not found: " + rig.dir.path().string());
    // A reply counts only if it yields a usable id. An empty or zero id is refused, and so is a
    // bare 17, quoted or not, even though it looks like one.
    for (const char* answer : {"", "{}", R"({"id": ""})", R"({"id": 0})", "17", "\"17\"", "<html>ok</html>", "abc"}) {
        rig.store.set_upload_answer(std::string(answer), "text/plain");
        EXPECT_EQ(error_of<RuntimeError>([&] { rig.client->upload(file); }), "Vadez did not return a document id") << answer;
    }
}

TEST(VadezClient, GarbageAndUnauthorisedAnswers) {
    Rig rig;
    // Text that is not JSON surfaces as a ValueError from both calls, separate from the
    // LocalHttpError used for a bad status.
    rig.store.set_garbage("<html>not json</html>");
    EXPECT_THROW(rig.client->search("x"), agentic::ValueError);
    EXPECT_THROW(rig.client->get("1"), agentic::ValueError);
    // Ends the canned reply, so that the next request meets the fake's own token check.
    rig.store.set_garbage(std::nullopt);
    VadezClient wrong(rig.store.base_url(), [] { return std::string("nope"); }, {.receipt_root = rig.dir / "receipts"});
    EXPECT_EQ(error_of<LocalHttpError>([&] { wrong.search("x"); }), "HTTP 401");
}

TEST(LocalVadezStore, UploadGetSearchAndStableCopies) {
    TempDir dir;
    LocalVadezStore store(dir / "store");
    // Opening a store on a new folder writes an empty index straight away.
    EXPECT_EQ(testsupport::read_text(dir / "store/index.json"), "{}");
    auto pdf = dir / "receipt.PDF";
    testsupport::write_text(pdf, "%PDF");
    ReceiptRecord a = store.upload(pdf);
    EXPECT_EQ(a.mime_type, "application/pdf");
    EXPECT_EQ(a.title, "receipt");
    EXPECT_EQ(a.original_name, "receipt.PDF");
    EXPECT_EQ(a.id.size(), 12u);
    // The copy is named by the digest of its content, with the suffix in lower case even though
    // the source ends in .PDF.
    std::string stored = (dir / "store/documents" / (crypto::sha256_hex("%PDF") + ".pdf")).string();
    EXPECT_EQ(store.stable_uri(a.id), stored);
    EXPECT_EQ(store.stable_uri(a), stored);
    // Uploading the same file again makes a new record with its own id, but both records share one
    // copy on disk.
    ReceiptRecord b = store.upload(pdf);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "store/documents"), {}), 1);

    auto plain = dir / "NOTE";
    testsupport::write_text(plain, "note");
    // An id and a title in the metadata replace the generated ones; other keys, such as tag, are
    // kept as metadata. The file name has no suffix, so the type falls back to
    // application/octet-stream.
    ReceiptRecord c = store.upload(plain, Json{{"id", "zz1"}, {"title", "Coffee Beans"}, {"tag", "x"}});
    EXPECT_EQ(c.mime_type, "application/octet-stream");
    EXPECT_EQ(c.metadata["tag"], "x");
    ReceiptRecord back = store.get("zz1");
    EXPECT_EQ(back.title, c.title);
    EXPECT_EQ(back.sha256, c.sha256);
    // Converting to nlohmann::json sorts the keys, so the comparison ignores any change of order
    // from the trip through the index.
    EXPECT_EQ(nlohmann::json(back.metadata), nlohmann::json(c.metadata));
    // A taken id is refused rather than overwritten, and the earlier record keeps its title.
    EXPECT_EQ(error_of<agentic::ValueError>([&] { store.upload(plain, Json{{"id", "zz1"}}); }),
              "document id already stored: zz1");
    EXPECT_EQ(store.get("zz1").title, "Coffee Beans");

    EXPECT_EQ(store.search("COFFEE").size(), 1u);
    EXPECT_TRUE(store.search("x").empty());  // metadata is not searched
    // A query of blanks matches every record, here the two copies of the receipt and the note. A
    // limit of 0 is raised to 1.
    EXPECT_EQ(store.search("   ", 20).size(), 3u);
    EXPECT_EQ(store.search("", 0).size(), 1u);
    EXPECT_EQ(error_of<KeyError>([&] { store.get("nope"); }), "unknown document: nope");
    EXPECT_EQ(error_of<FileNotFoundError>([&] { store.upload(dir / "missing.pdf"); }),
              "receipt not found: " + (dir / "missing.pdf").string());
    // Removing the file leaves the record in the index, so the lookup still succeeds and the error
    // is about the copy, not the id.
    std::filesystem::remove(stored);
    EXPECT_EQ(error_of<FileNotFoundError>([&] { store.stable_uri(a.id); }), "stable receipt is missing for " + a.id);

    // A second store on the same folder reads the records back from disk, including the two whose
    // copy was just removed.
    LocalVadezStore again(dir / "store");
    EXPECT_EQ(again.search("").size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(dir / "store/index.json.tmp"));
}

// A copier killed with SIGKILL while it writes a 4 MB stable copy leaves "<digest>.pdf.tmp"; the
// next client on the folder (the connector's start) removes such temporaries, and keeps the
// finished copies and every name that is not one of its temporaries.
TEST(VadezClient, CopiesKilledMidWriteAreSweptAtTheNextStart) {
    TempDir dir;
    fakes::FakeReceiptStore store;
    const auto root = dir / "receipts";
    std::vector<std::string> argv = {STORE_WRITER, "receipts", store.base_url(), "s3cret", root.string()};
    // Each document is filled with a different letter, so the three digests differ and the writer
    // has three separate copies to make. A body is 4 << 20 = 4194304 letters plus the five of the
    // prefix, which makes a write long enough to be interrupted.
    for (char c : std::string("abc"))
        argv.push_back(store.add_document("Receipt", "r.pdf", "application/pdf", "%PDF-" + std::string(4 << 20, c)));
    auto left = testsupport::kill_while_writing(argv, root, [](std::string_view n) { return n.ends_with(".pdf.tmp"); });
    // Must stop the test on failure, because left[0] is read below.
    ASSERT_EQ(left.size(), 1u);

    const std::string digest = crypto::sha256_hex("kept");
    // Each name misses the temporary's pattern in one way: a finished copy, no digest, something
    // after .tmp, a digest in upper case, and an extension of ten letters where eight is the most.
    const std::string kept[] = {digest + ".pdf", "notes.pdf.tmp", digest + ".pdf.tmp.bak", text::upper(digest) + ".pdf.tmp",
                                digest + ".toolongext.tmp"};
    for (const auto& name : kept) testsupport::write_text(root / name, "keep");
    // The sweep happens in the constructor, so the files to be kept have to be in place before
    // this line.
    VadezClient client(store.base_url(), [] { return std::string("s3cret"); }, {.receipt_root = root});
    EXPECT_FALSE(std::filesystem::exists(root / left[0]));
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(root / name)) << name;
}

TEST(LocalVadezStore, TheIndexTemporaryOfAKilledUploadIsSweptAtTheNextStart) {
    TempDir dir;
    testsupport::write_text(dir / "store/index.json.tmp", "{\"half\": ");
    // The sweep matches the index temporary by its exact name, so this longer one has to survive.
    testsupport::write_text(dir / "store/index.json.tmp-Ab12Cd", "not the store's");
    // A copy cut short by the kill, under the name the copy is made in.
    const std::string digest(64, 'a');
    // Sixty-four hex digits have the shape of a SHA-256 digest, and that shape marks the file as
    // the store's own. The notes file below has the same ending but no digest, so it stays.
    testsupport::write_text(dir / ("store/documents/" + digest + ".pdf.partial"), "%PDF-1.4 torn");
    testsupport::write_text(dir / "store/documents/notes.pdf.partial", "not the store's");
    LocalVadezStore store(dir / "store");
    EXPECT_FALSE(std::filesystem::exists(dir / "store/index.json.tmp"));
    EXPECT_TRUE(std::filesystem::exists(dir / "store/index.json.tmp-Ab12Cd"));
    EXPECT_FALSE(std::filesystem::exists(dir / ("store/documents/" + digest + ".pdf.partial")));
    EXPECT_TRUE(std::filesystem::exists(dir / "store/documents/notes.pdf.partial"));
    // An upload leaves only the whole copy under the digest's name.
    testsupport::write_text(dir / "scan.pdf", "%PDF-1.4 whole receipt");
    auto record = store.upload(dir / "scan.pdf", Json::object());
    std::vector<std::string> copies;
    // Collects every file whose name begins with the digest, so that a leftover .partial beside
    // the finished copy would make the comparison fail.
    for (const auto& e : std::filesystem::directory_iterator(dir / "store/documents"))
        if (e.path().filename().string().rfind(record.sha256, 0) == 0) copies.push_back(e.path().filename().string());
    EXPECT_EQ(copies, std::vector<std::string>{record.sha256 + ".pdf"});
    EXPECT_EQ(testsupport::read_text(dir / "store/documents" / (record.sha256 + ".pdf")), "%PDF-1.4 whole receipt");
}
