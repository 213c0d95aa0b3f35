// The connector configuration loader over real files in a fresh folder.
#include "agentic/connectors/connector_config.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

using namespace agentic::connectors;

namespace {

// Checks the connector configuration loader by writing JSON text to disk and reading it back
// through load_connector_config. The fixture's load yields the parsed config, and refusal builds
// on it to turn a ConnectorConfigError into its message, so a test can compare outcomes as plain
// strings. The tests cover a missing file, unreadable content, rule violations, accepted values
// with their conversions, and a file that is really a pipe with a slow writer.
class ConnectorConfigTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;

    // Each call writes the same file name, so a test may load many texts in a row and each result
    // belongs to the text just passed in.
    ConnectorConfig load(const std::string& text) {
        testsupport::write_text(dir / "agentic_connectors.json", text);
        return load_connector_config(dir / "agentic_connectors.json");
    }

    // Only ConnectorConfigError becomes a string; an exception of another type escapes and fails
    // the test. When nothing is thrown, the fixed "(accepted)" matches no expected message, so a
    // wrongly accepted text shows up in the comparison.
    std::string refusal(const std::string& text) {
        try {
            load(text);
        } catch (const ConnectorConfigError& e) {
            return e.what();
        }
        return "(accepted)";
    }
};

// A bare key and value without braces, to be spliced into a thunderbird object. Both paths are
// absolute because the loader refuses a relative executable or script.
const std::string kTb = R"("command": ["/usr/bin/node", "/opt/bridge/server.js"])";

}  // namespace

TEST_F(ConnectorConfigTest, MissingFileIsDisabled) {
    // The parent folder is missing too. Absence counts as "switched off" with usable defaults,
    // unlike an existing path that cannot be read, which throws.
    ConnectorConfig c = load_connector_config(dir / "nowhere" / "agentic_connectors.json");
    EXPECT_FALSE(c.enabled);
    EXPECT_FALSE(c.thunderbird.enabled);
    EXPECT_EQ(c.thunderbird.max_results, 20);
    EXPECT_EQ(c.thunderbird.allowed_tools, _DEFAULT_THUNDERBIRD_TOOLS);
    EXPECT_EQ(c.vadez.scopes, _ALLOWED_VADEZ_SCOPES);
}

TEST_F(ConnectorConfigTest, DamagedFilesAreReadErrors) {
    // rfind with position 0 is a starts-with test, so the detail after the prefix is left open.
    EXPECT_EQ(refusal("   ").rfind("cannot read connector config: ", 0), 0u);
    EXPECT_EQ(refusal("{\"enabled\": tru").rfind("cannot read connector config: ", 0), 0u);
    // The bytes 0xff and 0xfe occur in no valid UTF-8 text. The full message is compared, which
    // shows the encoding is reported rather than a JSON syntax error.
    EXPECT_EQ(refusal(std::string("{\"enabled\": \"\xff\xfe\"}")),
              "cannot read connector config: the file is not valid UTF-8 text");
    // Valid JSON with the wrong root type gets its own message, without the "cannot read" prefix.
    EXPECT_EQ(refusal("[]"), "connector config must be a JSON object");
    EXPECT_EQ(refusal("null"), "connector config must be a JSON object");
    // A directory exists at this path, so the missing-file default must not apply.
    std::filesystem::create_directory(dir / "folder.json");
    EXPECT_THROW(load_connector_config(dir / "folder.json"), ConnectorConfigError);
    // A byte-order mark is skipped.
    EXPECT_TRUE(load("\xEF\xBB\xBF{\"enabled\": true}").enabled);
}

TEST_F(ConnectorConfigTest, RefusalsNameTheirPlace) {
    struct Case {
        std::string json, error;
    };
    // Order matters in some rows: with both a non-boolean enabled and a nested max_tokens, the
    // secret-like key is reported, so that scan comes before the type checks. Paths start at $ and
    // count array items from zero, hence $.extra[1]. Commands are checked even in a section that
    // is not enabled, while folders, book_path, base_url and token_env are demanded only from an
    // enabled one.
    const std::vector<Case> cases = {
        {R"({"connectors": {"api_key": 1}})", "secret-like key is not allowed in connector config: $.connectors.api_key"},
        {R"({"extra": [{}, {"password": 1}]})", "secret-like key is not allowed in connector config: $.extra[1].password"},
        {R"({"enabled": 1, "x": {"max_tokens": 1}})", "secret-like key is not allowed in connector config: $.x.max_tokens"},
        {R"({"TOKEN_ENV": "X"})", "secret-like key is not allowed in connector config: $.TOKEN_ENV"},
        {R"({"enabled": 1})", "$.enabled must be a boolean"},
        {R"({"connectors": []})", "$.connectors must be an object"},
        {R"({"connectors": {"thunderbird": {"allowed_tools": ["searchMessages", "sendMessage", "deleteMessage"]}}})",
         "thunderbird tool is not allowed: deleteMessage"},
        {R"({"connectors": {"thunderbird": {"enabled": true}}})", "$.connectors.thunderbird.folders is required"},
        {R"({"connectors": {"thunderbird": {"command": ["node", "/opt/server.js"]}}})",
         "$.connectors.thunderbird.command must use an absolute executable path"},
        {R"({"connectors": {"thunderbird": {"command": ["./node", "/opt/server.js"]}}})",
         "$.connectors.thunderbird.command must use an absolute executable path"},
        {R"({"connectors": {"thunderbird": {"command": ["no;de", "/opt/server.js"]}}})",
         "$.connectors.thunderbird.command has an unsafe executable name"},
        {R"({"connectors": {"thunderbird": {"command": ["/usr/bin/node", "server.js"]}}})",
         "$.connectors.thunderbird.command must include an absolute script/book path"},
        {R"({"connectors": {"thunderbird": {"max_results": 201}}})", "$.connectors.thunderbird.max_results must be between 1 and 200"},
        {R"({"connectors": {"thunderbird": {"max_results": false}}})", "$.connectors.thunderbird.max_results must be between 1 and 200"},
        {R"({"connectors": {"thunderbird": {"max_results": null}}})", "$.connectors.thunderbird.max_results must be an integer"},
        {R"({"connectors": {"thunderbird": {"max_results": "five"}}})", "$.connectors.thunderbird.max_results must be an integer"},
        {R"({"connectors": {"thunderbird": {"enabled": true, "all_folders": true, "read_only": false}}})",
         "thunderbird read_only must remain true"},
        {R"({"connectors": {"thunderbird": {"folders": ["a"], "enabled": true, "allowed_tools": ["\u0001x"]}}})",
         "$.connectors.thunderbird.allowed_tools contains control characters"},
        {R"({"connectors": {"gnucash": {"enabled": true}}})", "$.connectors.gnucash.book_path is required"},
        {R"({"connectors": {"gnucash": {"book_path": ""}}})", "$.connectors.gnucash.book_path contains an empty or non-string entry"},
        {R"({"connectors": {"gnucash": {"book_path": ["/a.gnucash", "/b.gnucash"]}}})", "$.connectors.gnucash.book_path must be a single path"},
        {R"({"connectors": {"gnucash": {"book_path": "book.gnucash"}}})", "$.connectors.gnucash.book_path must be an absolute path"},
        {R"({"connectors": {"gnucash": {"command": "gnucash-mcp"}}})", "$.connectors.gnucash.command must use an absolute executable path"},
        {R"({"connectors": {"vadez": {"scopes": ["documents:read", "documents:delete"]}}})", "vadez scope is not allowed: documents:delete"},
        {R"({"connectors": {"vadez": {"token_env": "vadez_token"}}})", "vadez.token_env must be an uppercase environment variable name"},
        {R"({"connectors": {"vadez": {"token_env": ""}}})", "$.connectors.vadez.token_env contains an empty or non-string entry"},
        {R"({"connectors": {"vadez": {"enabled": true, "base_url": "http://localhost:8000"}}})",
         "vadez.token_env is required when the connector is enabled"},
        {R"({"connectors": {"vadez": {"enabled": true, "token_env": "VADEZ_TOKEN"}}})", "$.connectors.vadez.base_url is required"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed JSON tells which row
    // failed.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.json), c.error) << c.json;
}

TEST_F(ConnectorConfigTest, AcceptedValuesAndDefaults) {
    ConnectorConfig c = load(R"({
      "enabled": true,
      "connectors": {
        "thunderbird": {"enabled": true, )" + kTb + R"(, "folders": [" Inbox ", "Receipts\tOld"], "max_results": "50"},
        "gnucash": {"command": ["/usr/local/bin/gnucash-mcp"], "book_path": "/home/u/books.gnucash", "allowed_tools": []},
        "vadez": {"base_url": ["http://localhost:8000", "ignored"], "token_env": " VADEZ_TOKEN ", "scopes": "documents:read"}
      }})");
    EXPECT_TRUE(c.enabled);
    // Outer spaces are trimmed, but the tab inside the second name, written as a JSON escape,
    // survives.
    EXPECT_EQ(c.thunderbird.folders, (std::vector<std::string>{"Inbox", "Receipts\tOld"}));
    // The quoted "50" is converted to a number, whereas "five" is refused in the table above.
    EXPECT_EQ(c.thunderbird.max_results, 50);
    EXPECT_EQ(c.thunderbird.command.size(), 2u);
    // An empty allowed_tools list means the full default list, not "no tools".
    EXPECT_EQ(c.gnucash.allowed_tools, _ALLOWED_GNUCASH_TOOLS);
    EXPECT_EQ(c.gnucash.book_path, "/home/u/books.gnucash");
    // From a list the first entry is used and the rest dropped; book_path differs and refuses two
    // entries.
    EXPECT_EQ(c.vadez.base_url, "http://localhost:8000");
    // Trimming comes before the uppercase name check, otherwise the padded value would be refused.
    EXPECT_EQ(c.vadez.token_env, "VADEZ_TOKEN");
    // A lone string is taken as a list of one.
    EXPECT_EQ(c.vadez.scopes, (std::vector<std::string>{"documents:read"}));

    // A disabled section ignores its folders; its range and read_only still parse.
    ConnectorConfig d = load(R"({"connectors": {"thunderbird": {"folders": 5, "read_only": false, "max_results": 20.9}}})");
    EXPECT_TRUE(d.thunderbird.folders.empty());
    // The value false gets through only because the section is disabled; an enabled one must keep
    // read_only true.
    EXPECT_FALSE(d.thunderbird.read_only);
    // The fraction is cut off, not rounded: 20.9 gives 20.
    EXPECT_EQ(d.thunderbird.max_results, 20);
    // A boolean counts as a number here: true is 1 and within 1 to 200, while false is 0 and
    // refused.
    EXPECT_EQ(load(R"({"connectors": {"thunderbird": {"max_results": true}}})").thunderbird.max_results, 1);
    // An empty command string means no command, whereas an empty book_path is an error.
    EXPECT_TRUE(load(R"({"connectors": {"thunderbird": {"command": ""}}})").thunderbird.command.empty());
    // With all_folders set, an enabled section no longer needs a folders list.
    EXPECT_TRUE(load(R"({"connectors": {"thunderbird": {"enabled": true, "all_folders": true}}})").thunderbird.all_folders);
    // Drive-letter paths count as absolute, with forward or backward slashes. The doubled
    // backslash is a JSON escape for a single one.
    EXPECT_EQ(load(R"({"connectors": {"gnucash": {"command": ["C:/Tools/gnucash-mcp.exe"], "book_path": "C:\\b.gnucash"}}})")
                  .gnucash.book_path,
              "C:\\b.gnucash");
    // token_env is accepted at any depth; a value holding a secret word is just a value.
    EXPECT_NO_THROW(load(R"({"x": {"token_env": "A"}, "note": "password"})"));
}

// A connector file given as a pipe whose writer is still at work is read to the end the
// writer sends, not cut short where the pipe is momentarily empty.
TEST_F(ConnectorConfigTest, APipeIsReadToItsEnd) {
    const std::filesystem::path pipe_path = dir / "agentic_connectors.json";
    ASSERT_EQ(::mkfifo(pipe_path.c_str(), 0600), 0) << std::strerror(errno);
    // The test's own writer end: the reader's open then finds a writer present and no bytes.
    const int writer = ::open(pipe_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    // A real thread is needed: a load on this thread would wait for bytes that are written only
    // further down, and a deferred task would not start before get().
    auto loaded = std::async(std::launch::async, [&] { return load_connector_config(pipe_path); });
    // Gives the reader the chance to find the pipe empty; the result does not hang on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string text = R"({"enabled": true, "connectors": {"thunderbird": {"enabled": true, "folders": ["Inbox"], )" + kTb + "}}}";
    // The text is far smaller than a pipe's buffer, so one write takes it whole.
    ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(writer);
    // The close above removes the last writer, which is what gives the reader its end of file;
    // until then it has to keep waiting for more.
    ASSERT_EQ(loaded.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ConnectorConfig c;
    // get() rethrows what the loader threw on the other thread, so a refusal surfaces here.
    ASSERT_NO_THROW(c = loaded.get());
    EXPECT_TRUE(c.enabled);
    EXPECT_TRUE(c.thunderbird.enabled);
    EXPECT_EQ(c.thunderbird.command.size(), 2u);
    EXPECT_EQ(c.thunderbird.folders, std::vector<std::string>{"Inbox"});
}
