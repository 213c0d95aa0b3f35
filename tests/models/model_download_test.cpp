/*
 * Runs the resumable model download against a fake file server that can cut, stall, slow down or
 * misreport a transfer. Bytes collect in a partial file beside the destination, with a JSON
 * sidecar that records the address, digest and size they belong to. A finished partial is checked
 * and becomes the installed model, while a broken one may stay for the next call to resume. Most
 * tests set up the server and the files on disk, make a call, and then compare the error text, the
 * log lines, the requests seen and what is left on disk. The formatting and parsing helpers are
 * checked first through plain tables.
 */
#include "models/zandrel_model_download.h"

#include "fakes/file_server.h"
#include "platform/crypto.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <regex>
#include <stop_token>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace md = zandrel_model_download;
using fakes::FileServer;
using testsupport::bytes_read_so_far;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Collects the log and debug lines of a download. The callbacks it hands out point back at this
// object, so it must stay in place and outlive the calls that use them.
struct Logs {
    std::vector<std::string> lines;
    std::vector<std::string> debug;
    md::LogFn log() {
        return [this](const std::string& s) { lines.push_back(s); };
    }
    md::LogFn dbg() {
        return [this](const std::string& s) { debug.push_back(s); };
    }
    bool has(const std::string& s) const { return std::find(lines.begin(), lines.end(), s) != lines.end(); }
    bool any_starts(const std::string& p) const {
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(p, 0) == 0; });
    }
};

// The suffix is added to the full name, so custom.gguf gives custom.gguf.download and not
// custom.download.
fs::path partial_of(const fs::path& dest) { return fs::path(dest.string() + ".download"); }
fs::path sidecar_of(const fs::path& dest) { return fs::path(dest.string() + ".download.json"); }

// Spells the sidecar exactly as the download writes it, spacing included, because some tests
// compare the file text. The size is pasted in as raw JSON, so it may be a number or null. Nothing
// is escaped, so the address and digest must not contain quotes.
std::string sidecar(const std::string& url, const std::string& sha, const std::string& size) {
    return "{\"url\": \"" + url + "\", \"sha256\": \"" + sha + "\", \"size\": " + size + "}";
}

// Runs a download expected to fail and returns the error.
md::ModelDownloadError expect_failure(const std::function<void()>& call) {
    // Only the download's own error type counts as the expected failure. Another exception passes
    // through and fails the test.
    try {
        call();
    } catch (const md::ModelDownloadError& e) {
        return e;
    }
    // Records the failure without ending the test, so an error object still has to be returned.
    ADD_FAILURE() << "download did not fail";
    return md::ModelDownloadError("none");
}

}  // namespace

// The unit is chosen before rounding, so 1048575 is still below 1024 KB and prints as 1024.0 KB.
// Plain bytes are cut, not rounded, and TB is the last unit, which is why 10 * 1024^5 becomes
// 10240.0 TB. Numeric text is accepted; negative and other values give "?".
TEST(FormatBytes, Table) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {nullptr, "?"},       {-1, "?"},           {"abc", "?"},          {0, "0 B"},
        {1023.9, "1023 B"},   {1024, "1.0 KB"},    {1536, "1.5 KB"},      {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},  {"2048", "2.0 KB"},  {10.0 * std::pow(1024.0, 5), "10240.0 TB"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(md::format_bytes(in), want) << in.dump();
}

TEST(FormatEta, Table) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {nullptr, "?"}, {-1, "?"},        {"soon", "?"},      {-0.5, "0s"},       {59.9, "59s"},  {0, "0s"},
        {60, "1m00s"},  {192, "3m12s"},   {3599, "59m59s"},   {3600, "1h00m"},    {3725, "1h02m"}, {90061, "25h01m"},
        {"120", "2m00s"}, {"1.5", "?"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(md::format_eta(in), want) << in.dump();
}

// Only a real range with a known total yields a number. The unit may be in either case and text
// may follow the total, but a leading space or a missing space after the unit gives nothing.
TEST(ContentRangeTotal, Table) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::int64_t>>> cases = {
        {"bytes 0-99/1000", 1000},
        {"BYTES  100-199/2000", 2000},
        {"bytes 0-99/1000; extra", 1000},
        {"bytes */1000", std::nullopt},
        {"bytes 0-99/*", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
        {" bytes 0-99/1000", std::nullopt},
        {"bytes0-99/1000", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(md::_content_range_total(in), want) << in.value_or("<none>");
}

// Numbers lose their fraction, but text must be a whole number once trimmed, so 1000.9 is accepted
// and "4.2" is not. What cannot be read becomes an unknown size, which is different from a size of
// 0.
TEST(ExpectedSize, NormalisedFromNumbersAndTexts) {
    EXPECT_EQ(md::_normalise_size(1000), 1000);
    EXPECT_EQ(md::_normalise_size(1000.9), 1000);
    EXPECT_EQ(md::_normalise_size(" 42 "), 42);
    EXPECT_EQ(md::_normalise_size("4.2"), std::nullopt);
    EXPECT_EQ(md::_normalise_size(""), std::nullopt);
    EXPECT_EQ(md::_normalise_size(nullptr), std::nullopt);
    EXPECT_EQ(md::_normalise_size("many"), std::nullopt);
}

// Each test gets a fresh server, folder and log. The order of the fields matters, since the digest
// is computed from the content and the destination lies in the temporary folder.
class Download : public ::testing::Test {
protected:
    FileServer server;
    TempDir tmp;
    Logs logs;
    // The odd 517 bytes on top of 3 MiB make the last block a short one. The length is 3146245
    // bytes.
    std::string content = FileServer::pattern(3 * 1024 * 1024 + 517);
    std::string sha = crypto::sha256_hex(content);
    // The models folder is not created here. The download has to make it, and tests that place
    // files there first create it themselves.
    fs::path dest = tmp / "models" / "custom.gguf";

    // Calls the download with the fixture's destination and logs. An empty digest means none is
    // expected and a null size means the size is unknown. Tests that need a stop token call the
    // download directly.
    md::ModelDownloadResult run(const std::string& url, Json size, std::string digest = "",
                                double interval = md::PROGRESS_INTERVAL, md::TransferTimeouts t = {}) {
        return md::download_model_file(url, dest, digest, size, logs.log(), logs.dbg(), interval, t);
    }
    std::string installed() const { return testsupport::read_text(dest); }
    void expect_no_leftovers() const {
        EXPECT_FALSE(fs::exists(partial_of(dest)));
        EXPECT_FALSE(fs::exists(sidecar_of(dest)));
    }
};

TEST_F(Download, FreshTransferIsVerifiedAndInstalled) {
    server.add_file("/m.gguf", content);
    // The digest is passed with spaces around it and must still match after trimming.
    auto r = run(server.url("/m.gguf"), static_cast<std::int64_t>(content.size()), "  " + crypto::sha256_hex(content) + " ");
    EXPECT_EQ(installed(), content);
    EXPECT_EQ(r.size, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(r.sha256, sha);
    EXPECT_EQ(r.resumed_from, 0);
    // A real transfer reports at least a millisecond, while an install without a transfer reports
    // exactly 0.
    EXPECT_GE(r.elapsed, 0.001);
    expect_no_leftovers();

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers["user-agent"], "KELVA-AI-model-downloader");
    // A compressed body would make byte counts and resume offsets refer to something other than
    // the file itself.
    EXPECT_EQ(seen[0].headers["accept-encoding"], "identity");
    // With nothing on disk there is nothing to resume, so no range may be asked for.
    EXPECT_EQ(seen[0].headers.count("range"), 0u);

    EXPECT_TRUE(logs.has("Custom model: downloading custom.gguf (3.0 MB)..."));
    EXPECT_TRUE(logs.any_starts("Custom model: installed custom.gguf (" + std::to_string(content.size()) +
                                " bytes, sha256 " + sha.substr(0, 12) + "..., "));
    ASSERT_EQ(logs.debug.size(), 1u);
    EXPECT_TRUE(logs.debug[0].rfind("Custom model: download of custom.gguf took ", 0) == 0);
    EXPECT_TRUE(logs.debug[0].find("(resumed from 0 B).") != std::string::npos);
}

TEST_F(Download, CutConnectionKeepsPartialAndNextCallResumes) {
    const std::uint64_t cut = 1024 * 1024 + 300;
    FileServer::Behaviour drop;
    drop.drop_after = cut;
    server.add_file("/m.gguf", content, drop);
    const std::string url = server.url("/m.gguf");
    const auto size = static_cast<std::int64_t>(content.size());

    auto err = expect_failure([&] { run(url, size, sha); });
    EXPECT_EQ(std::string(err.what()).rfind("transfer interrupted: ", 0), 0u) << err.what();
    EXPECT_TRUE(err.partial_kept);
    EXPECT_FALSE(fs::exists(dest));
    // Whatever arrived before the cut is on disk, in order, and nothing else.
    std::string partial = testsupport::read_text(partial_of(dest));
    // Bytes still in flight when the connection drops may be lost, so the partial can be shorter
    // than the cut but not longer.
    EXPECT_LE(partial.size(), cut);
    EXPECT_GT(partial.size(), 0u);
    EXPECT_EQ(partial, content.substr(0, partial.size()));
    // The sidecar must already be complete when the transfer breaks, since the next call relies on
    // it to accept the partial.
    EXPECT_EQ(testsupport::read_text(sidecar_of(dest)), sidecar(url, sha, std::to_string(size)));

    // Default behaviour makes the server send the whole file properly from here on.
    server.set_behaviour("/m.gguf", {});
    server.clear_requests();
    logs.lines.clear();
    auto r = run(url, size, sha);
    EXPECT_EQ(installed(), content);
    EXPECT_EQ(r.resumed_from, static_cast<std::int64_t>(partial.size()));
    EXPECT_EQ(r.sha256, sha);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The range starts at the partial's length, which is the offset of the first missing byte, and
    // is left open at the end.
    EXPECT_EQ(seen[0].headers["range"], "bytes=" + std::to_string(partial.size()) + "-");
    EXPECT_TRUE(logs.any_starts("Custom model: resuming custom.gguf at "));
    expect_no_leftovers();
}

TEST_F(Download, WrongAnnouncedLengthIsNeverSuccess) {
    // The server announces more than it sends and closes: a short body, never installed.
    FileServer::Behaviour longer;
    longer.announce_length = content.size() + 1000;
    server.add_file("/m.gguf", content, longer);
    // Neither size nor digest is given, so the server's announced length is the only thing that
    // can show the body is short.
    auto err = expect_failure([&] { run(server.url("/m.gguf"), nullptr); });
    EXPECT_EQ(std::string(err.what()).rfind("transfer interrupted: ", 0), 0u) << err.what();
    EXPECT_TRUE(err.partial_kept);
    EXPECT_FALSE(fs::exists(dest));
    // With the size unknown, the second sidecar write carries the server's total.
    EXPECT_EQ(testsupport::read_text(sidecar_of(dest)),
              sidecar(server.url("/m.gguf"), "", std::to_string(content.size() + 1000)));
}

TEST_F(Download, ServerSizeDifferentFromExpectedIsRefused) {
    server.add_file("/m.gguf", content);
    // The mismatch is found from the announced length of 3146245, so the refusal comes with no
    // partial left to resume.
    auto err = expect_failure([&] { run(server.url("/m.gguf"), 1234, sha); });
    EXPECT_STREQ(err.what(), ("portal size 1234 does not match server size " + std::to_string(content.size()) +
                              "; refusing a possibly-changed file.")
                                 .c_str());
    EXPECT_FALSE(err.partial_kept);
    EXPECT_FALSE(fs::exists(dest));
    expect_no_leftovers();
}

TEST_F(Download, BodyEndingShortOfTheTotalIsIncompleteAndResumable) {
    // No Content-Length: the connection close looks like a normal end, the size check catches it.
    FileServer::Behaviour b;
    b.no_length = true;
    b.drop_after = 100000;
    server.add_file("/m.gguf", content, b);
    const std::string url = server.url("/m.gguf");
    const auto size = static_cast<std::int64_t>(content.size());
    auto err = expect_failure([&] { run(url, size, sha); });
    EXPECT_STREQ(err.what(), ("incomplete download: got 100000 bytes, expected " + std::to_string(size)).c_str());
    EXPECT_TRUE(err.partial_kept);
    EXPECT_FALSE(fs::exists(dest));
    // The close ends this body in the normal way, so the count is exact here, unlike after a cut
    // in a body of known length.
    EXPECT_EQ(fs::file_size(partial_of(dest)), 100000u);

    server.set_behaviour("/m.gguf", {});
    auto r = run(url, size, sha);
    EXPECT_EQ(r.resumed_from, 100000);
    EXPECT_EQ(installed(), content);
}

TEST_F(Download, DigestMismatchDiscardsEverything) {
    server.add_file("/m.gguf", content);
    // A well-formed digest that cannot match. All bytes have arrived by then, so resuming could
    // not repair the file and the partial has to go.
    const std::string wrong(64, 'a');
    auto err = expect_failure([&] { run(server.url("/m.gguf"), static_cast<std::int64_t>(content.size()), wrong); });
    EXPECT_STREQ(err.what(), ("sha256 mismatch (expected " + wrong + ", got " + sha + "); partial discarded").c_str());
    EXPECT_FALSE(err.partial_kept);
    EXPECT_TRUE(logs.has("Custom model: sha256 mismatch for custom.gguf; discarding the partial."));
    EXPECT_FALSE(fs::exists(dest));
    expect_no_leftovers();
}

TEST_F(Download, RangeAnsweredWith200RestartsInsteadOfAppending) {
    FileServer::Behaviour b;
    b.ignore_range = true;
    server.add_file("/m.gguf", content, b);
    const std::string url = server.url("/m.gguf");
    fs::create_directories(dest.parent_path());
    testsupport::write_text(partial_of(dest), content.substr(0, 5000));
    // The address and digest match and the size is open, so the partial qualifies for resuming and
    // a range is really sent.
    testsupport::write_text(sidecar_of(dest), sidecar(url, sha, "null"));

    auto r = run(url, static_cast<std::int64_t>(content.size()), sha);
    EXPECT_TRUE(logs.has("Custom model: server does not support resume; restarting from zero."));
    // The 200 answer carries the file from its first byte. Appending it to the 5000 bytes on disk
    // would corrupt the result, so the count starts again at 0.
    EXPECT_EQ(r.resumed_from, 0);
    EXPECT_EQ(installed(), content);
    EXPECT_EQ(server.requests().at(0).headers["range"], "bytes=5000-");
}

TEST_F(Download, RangeRejectedWith416RestartsOnceThenFails) {
    const std::string url = server.url("/m.gguf");
    FileServer::Behaviour once;
    once.range_status = 416;
    // Only the first ranged request is refused, so the restart can succeed.
    once.range_status_times = 1;
    server.add_file("/m.gguf", content, once);
    fs::create_directories(dest.parent_path());
    // A complete partial file with the size unknown is resumed at its length.
    testsupport::write_text(partial_of(dest), content);
    testsupport::write_text(sidecar_of(dest), sidecar(url, sha, "null"));
    auto r = run(url, nullptr, sha);
    EXPECT_TRUE(logs.has("Custom model: server rejected resume range; discarding the partial and restarting."));
    EXPECT_EQ(r.resumed_from, 0);
    EXPECT_EQ(installed(), content);
    ASSERT_EQ(server.requests().size(), 2u);
    // The second request must come without a range, otherwise it would ask again for what was just
    // refused.
    EXPECT_EQ(server.requests()[1].headers.count("range"), 0u);

    // A server that answers 416 even without a range gets no second restart.
    FileServer::Behaviour always;
    always.status = 416;
    server.set_behaviour("/m.gguf", always);
    server.clear_requests();
    fs::remove(dest);
    testsupport::write_text(partial_of(dest), content.substr(0, 10));
    // No digest is expected in this call, so the matching address is enough to make the ten bytes
    // resumable.
    testsupport::write_text(sidecar_of(dest), sidecar(url, "", "null"));
    auto err = expect_failure([&] { run(url, nullptr); });
    EXPECT_EQ(std::string(err.what()).rfind("HTTP error: 416", 0), 0u) << err.what();
    // One request with the range and one without. A third would mean the restart can loop.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(err.partial_kept);
    expect_no_leftovers();
}

TEST_F(Download, ErrorStatusKeepsOnlyAPartialThatHoldsBytes) {
    FileServer::Behaviour b;
    b.status = 503;
    server.add_file("/m.gguf", content, b);
    const std::string url = server.url("/m.gguf");
    auto err = expect_failure([&] { run(url, static_cast<std::int64_t>(content.size()), sha); });
    EXPECT_EQ(std::string(err.what()).rfind("HTTP error: 503", 0), 0u) << err.what();
    // No body bytes were stored, so there is nothing worth keeping and the caller must not be told
    // otherwise.
    EXPECT_FALSE(err.partial_kept);
    expect_no_leftovers();

    fs::create_directories(dest.parent_path());
    testsupport::write_text(partial_of(dest), content.substr(0, 777));
    testsupport::write_text(sidecar_of(dest), sidecar(url, sha, "null"));
    err = expect_failure([&] { run(url, static_cast<std::int64_t>(content.size()), sha); });
    // The same status now meets 777 bytes from an earlier run. An error answer says nothing
    // against them, so they stay together with their sidecar.
    EXPECT_TRUE(err.partial_kept);
    EXPECT_EQ(fs::file_size(partial_of(dest)), 777u);
    EXPECT_TRUE(fs::exists(sidecar_of(dest)));
}

TEST_F(Download, RequestFailureBeforeAnyResponse) {
    std::string dead_url;
    {
        // The server is gone at the end of this block, so its address is well-formed but nobody
        // answers there.
        FileServer gone;
        dead_url = gone.url("/m.gguf");
    }
    auto err = expect_failure([&] { run(dead_url, 10, sha); });
    EXPECT_EQ(std::string(err.what()).rfind("request failed: ", 0), 0u) << err.what();
    EXPECT_FALSE(err.partial_kept);
    expect_no_leftovers();
}

TEST_F(Download, StalledServerEndsAsInterruptedWithPartialKept) {
    FileServer::Behaviour b;
    // The server falls silent after 200000 bytes, so the read timeout has to end the wait.
    b.stall_after = 200000;
    server.add_file("/m.gguf", content, b);
    md::TransferTimeouts quick;
    // Short enough to keep the test quick, long enough that a busy machine's pause before the
    // stall point is not taken for the stall.
    quick.read = std::chrono::seconds(2);
    auto err = expect_failure([&] { run(server.url("/m.gguf"), static_cast<std::int64_t>(content.size()), sha,
                                        md::PROGRESS_INTERVAL, quick); });
    EXPECT_EQ(std::string(err.what()).rfind("transfer interrupted: ", 0), 0u) << err.what();
    EXPECT_TRUE(err.partial_kept);
    // Everything sent before the silence must have reached the disk, not just sat in a buffer.
    EXPECT_EQ(fs::file_size(partial_of(dest)), 200000u);
}

// A stop ends a transfer from a stalled or a slow server at once (the read wait is the long
// production one): what arrived stays for the next call, which resumes it; a call made once the
// stop is requested sends nothing and installs nothing.
TEST_F(Download, AStopEndsTheTransferAtOnceAndKeepsThePartialForResuming) {
    FileServer::Behaviour stalled, slow;
    stalled.stall_after = 300000;
    slow.pace = std::chrono::milliseconds(500);  // 256 KiB a pause: the whole file takes seconds
    const struct {
        const char* name;
        FileServer::Behaviour behaviour;
    } cases[] = {{"stalled", stalled}, {"slow", slow}};
    const auto size = static_cast<std::int64_t>(content.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each round without files from the previous one.
        fs::remove_all(tmp / "models");
        server.add_file("/m.gguf", content, c.behaviour);
        const std::string url = server.url("/m.gguf");
        std::stop_source stop;
        // Stops once bytes of the body are on disk.
        std::thread stopper([&] {
            std::error_code ec;
            // Polls for about a minute at most (6000 waits of 10 ms), so the thread ends even if
            // the bytes never arrive.
            for (int i = 0; i < 6000 && !stop.stop_requested(); ++i) {
                // The partial may not exist yet. The call then returns the largest possible value,
                // which would pass the size test, so the error code has to be checked as well.
                if (fs::file_size(partial_of(dest), ec) >= 200000 && !ec) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            stop.request_stop();
        });
        // The read timeout is left at its default, so a quick end can be credited to the stop and
        // not to a timeout.
        auto err = expect_failure([&] { md::download_model_file(url, dest, sha, size, logs.log(), logs.dbg(),
                                                                 md::PROGRESS_INTERVAL, {}, stop.get_token()); });
        stopper.join();
        EXPECT_STREQ(err.what(), "download stopped");
        EXPECT_TRUE(err.partial_kept);
        EXPECT_FALSE(fs::exists(dest));
        const std::string partial = testsupport::read_text(partial_of(dest));
        // The stop was requested only after this many bytes were seen on disk. The file must also
        // be short of the full length, or the stop came too late to prove anything.
        EXPECT_GE(partial.size(), 200000u);
        EXPECT_LT(partial.size(), content.size());
        EXPECT_EQ(partial, content.substr(0, partial.size()));

        // Stopped before it begins: no request, the partial as it was.
        server.clear_requests();
        // A stop request cannot be taken back, so the same token is already stopped when this call
        // starts.
        err = expect_failure([&] { md::download_model_file(url, dest, sha, size, logs.log(), logs.dbg(),
                                                            md::PROGRESS_INTERVAL, {}, stop.get_token()); });
        EXPECT_TRUE(err.partial_kept);
        EXPECT_EQ(server.requests().size(), 0u);
        EXPECT_EQ(testsupport::read_text(partial_of(dest)), partial);
        EXPECT_FALSE(fs::exists(dest));

        server.set_behaviour("/m.gguf", {});
        // Run without a stop token, the call picks up exactly where the stopped transfer left off.
        auto r = run(url, size, sha);
        EXPECT_EQ(r.resumed_from, static_cast<std::int64_t>(partial.size()));
        EXPECT_EQ(installed(), content);
        expect_no_leftovers();
    }
}

// A stop while a large partial on disk is being hashed (complete: verified before the install;
// short: the digest of a resumed transfer) ends the call at once, the partial kept and nothing
// installed; hashing a file with the stop requested gives no digest. The partial is sparse, so
// only the bytes read show whether the hashing went on after the stop.
TEST_F(Download, AStopWhileHashingAPartialOnDiskEndsAtOnce) {
    if (!bytes_read_so_far()) GTEST_SKIP() << "this system does not count the bytes a process reads";
    // 1 GiB takes long enough to hash that reading on after the stop would show clearly in the
    // byte count.
    const std::uint64_t large = 1ull << 30;
    const std::string url = server.url("/m.gguf");
    server.add_file("/m.gguf", content);
    const struct {
        const char* name;
        // Decides the path taken. Equal to the partial's length, it leads to verification; one
        // byte more makes the partial look short, so its digest must be computed before resuming.
        std::uint64_t expected_size;
        const char* announcement;
    } cases[] = {{"complete", large, "Custom model: verifying already-downloaded custom.gguf..."},
                 {"resumed", large + 1, "Custom model: resuming custom.gguf at "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(dest.parent_path());
        { std::ofstream(partial_of(dest)); }
        // Growing an empty file leaves a hole that reads as zeros, so the gigabyte need not be
        // written.
        fs::resize_file(partial_of(dest), large);
        testsupport::write_text(sidecar_of(dest), sidecar(url, sha, std::to_string(c.expected_size)));
        std::stop_source stop;
        // The stop comes with the announcement, just before the hashing begins.
        md::LogFn log = [&](const std::string& line) {
            logs.lines.push_back(line);
            // Requesting the stop from inside the log callback fixes its timing, with no second
            // thread and no race.
            if (line.rfind(c.announcement, 0) == 0) stop.request_stop();
        };
        server.clear_requests();
        // The counter covers the whole process, so only the difference from this point is
        // meaningful.
        const std::uint64_t before = *bytes_read_so_far();
        auto err = expect_failure([&] {
            md::download_model_file(url, dest, sha, static_cast<std::int64_t>(c.expected_size), log, logs.dbg(),
                                    md::PROGRESS_INTERVAL, {}, stop.get_token());
        });
        // Up to 256 MiB is allowed for a block in progress and unrelated reads. Hashing to the end
        // would need the full 1 GiB.
        EXPECT_LT(*bytes_read_so_far() - before, large / 4);
        EXPECT_TRUE(stop.stop_requested());
        EXPECT_STREQ(err.what(), "download stopped");
        EXPECT_TRUE(err.partial_kept);
        EXPECT_EQ(fs::file_size(partial_of(dest)), large);
        EXPECT_FALSE(fs::exists(dest));
        // The hashing comes before the request, so a stop during it must leave the server unasked.
        EXPECT_EQ(server.requests().size(), 0u);

        EXPECT_FALSE(md::sha256_file_unless_stopped(partial_of(dest), stop.get_token()));
        EXPECT_LT(*bytes_read_so_far() - before, large / 4);
        // Only the partial goes. The sidecar stays because the check after the loop hashes it.
        fs::remove(partial_of(dest));
    }
    // A default token can never be stopped, so the digest must be present and equal to one
    // computed from the text in memory.
    EXPECT_EQ(md::sha256_file_unless_stopped(tmp / "models" / "custom.gguf.download.json", {}),
              crypto::sha256_hex(testsupport::read_text(sidecar_of(dest))));
}

TEST_F(Download, CompletePartialIsVerifiedAndInstalledWithoutRequest) {
    const std::string url = server.url("/m.gguf");
    server.add_file("/m.gguf", content);
    fs::create_directories(dest.parent_path());
    testsupport::write_text(partial_of(dest), content);
    testsupport::write_text(sidecar_of(dest), sidecar(url, sha, std::to_string(content.size())));
    auto r = run(url, static_cast<std::int64_t>(content.size()), sha);
    EXPECT_EQ(server.requests().size(), 0u);
    // Nothing was transferred, so the time is exactly 0 and the whole size counts as resumed.
    EXPECT_EQ(r.elapsed, 0.0);
    EXPECT_EQ(r.resumed_from, r.size);
    EXPECT_EQ(installed(), content);
    EXPECT_TRUE(logs.has("Custom model: verifying already-downloaded custom.gguf..."));
    EXPECT_TRUE(logs.has("Custom model: installed custom.gguf (" + std::to_string(content.size()) + " bytes, sha256 " +
                         sha.substr(0, 12) + "...)."));
    expect_no_leftovers();

    // The same situation with a corrupted partial: verification fails and a full transfer follows.
    fs::remove(dest);
    std::string bad = content;
    // Changes one byte but not the length, so the size check passes and only the digest can reveal
    // it.
    bad[100] ^= 0x55;
    testsupport::write_text(partial_of(dest), bad);
    testsupport::write_text(sidecar_of(dest), sidecar(url, sha, std::to_string(content.size())));
    logs.lines.clear();
    r = run(url, static_cast<std::int64_t>(content.size()), sha);
    EXPECT_TRUE(logs.has("Custom model: partial custom.gguf failed sha256 verification; restarting the download."));
    EXPECT_EQ(r.resumed_from, 0);
    EXPECT_EQ(installed(), content);
    // The requests were not cleared in between, so this also confirms that the first call made
    // none.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].headers.count("range"), 0u);
}

TEST_F(Download, PartialsOfAnotherReleaseAreDiscarded) {
    const std::string url = server.url("/m.gguf");
    server.add_file("/m.gguf", content);
    fs::create_directories(dest.parent_path());
    const auto size = static_cast<std::int64_t>(content.size());
    struct Case {
        std::string name;
        std::string partial;
        // Text for the sidecar, or nothing when the partial is to stand there without one.
        std::optional<std::string> meta;
        std::string digest;
        // Says whether the partial may be used. Its 1000 bytes are then the expected resume
        // offset.
        bool resumed;
        std::string line;  // the discard line, when one is logged
    };
    const std::string other_sha(64, 'b');
    // A partial is accepted when the address matches and, if the call expects a digest, the digest
    // matches too. A null size in the sidecar does not prevent resuming. The last case has a
    // different digest on record but expects none, so it resumes.
    const std::vector<Case> cases = {
        {"one byte too long", content + "x", sidecar(url, sha, "null"), sha, false,
         "Custom model: partial custom.gguf is larger than the portal size; discarding it."},
        {"other url", content.substr(0, 1000), sidecar(url + "?v=2", sha, "null"), sha, false, ""},
        {"other digest", content.substr(0, 1000), sidecar(url, other_sha, "null"), sha, false, ""},
        {"no sidecar", content.substr(0, 1000), std::nullopt, sha, false, ""},
        {"sidecar not an object", content.substr(0, 1000), "[1, 2]", sha, false, ""},
        {"empty partial", "", sidecar(url, sha, "null"), sha, false, ""},
        {"no digest expected: only the url counts", content.substr(0, 1000), sidecar(url, other_sha, "null"), "",
         true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dest);
        testsupport::write_text(partial_of(dest), c.partial);
        if (c.meta) testsupport::write_text(sidecar_of(dest), *c.meta);
        else fs::remove(sidecar_of(dest));
        server.clear_requests();
        logs.lines.clear();
        // Whatever is done with the partial, the call itself must succeed, so a discarded one
        // costs a full transfer but not an error.
        auto r = run(url, size, c.digest);
        EXPECT_EQ(installed(), content);
        EXPECT_EQ(r.resumed_from, c.resumed ? 1000 : 0);
        auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].headers.count("range"), c.resumed ? 1u : 0u);
        if (!c.line.empty()) EXPECT_TRUE(logs.has(c.line));
        else EXPECT_FALSE(logs.any_starts("Custom model: partial"));
        expect_no_leftovers();
    }
}

// Things planted at the partial file's and the sidecar's names (with a sidecar of the same
// release beside a planted partial, so that it would be resumed): none is written through,
// the installed model is a regular file with the served bytes, and the file outside stays as
// it was. A partial this user's own earlier run left is still resumed.
TEST_F(Download, ThingsPlantedAtTheFixedNamesAreNeverWrittenThrough) {
    const std::string url = server.url("/m.gguf");
    server.add_file("/m.gguf", content);
    const auto size = static_cast<std::int64_t>(content.size());
    const fs::path models = dest.parent_path();
    const fs::path outside = tmp / "outside" / "notes.txt";
    // The bytes are a true beginning of the model, so a planted file that was wrongly accepted
    // would be resumed and the file outside would grow.
    const std::string notes = content.substr(0, 4096);  // a start the download would go on from
    enum class Plant { Link, DanglingLink, LinkToDevFull, HardLink, OwnLeftover, OtherAccountsLeftover };
    struct Case {
        std::string name;
        bool at_sidecar;  // else at the partial file's name
        Plant plant;
        std::int64_t resumed_from;
    };
    const std::vector<Case> cases = {
        {"partial: link to a file outside", false, Plant::Link, 0},
        {"partial: dangling link", false, Plant::DanglingLink, 0},
        {"partial: link to /dev/full", false, Plant::LinkToDevFull, 0},
        {"partial: hard link to a file outside", false, Plant::HardLink, 0},
        {"partial: this user's leftover is resumed", false, Plant::OwnLeftover, 4096},
        {"partial: another account's leftover", false, Plant::OtherAccountsLeftover, 0},
        {"sidecar: link to a file outside", true, Plant::Link, 0},
        {"sidecar: dangling link", true, Plant::DanglingLink, 0},
        {"sidecar: link to /dev/full", true, Plant::LinkToDevFull, 0},
        {"sidecar: hard link to a file outside", true, Plant::HardLink, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changing a file's owner needs root, so other users skip this one case and run the rest.
        if (c.plant == Plant::OtherAccountsLeftover && ::geteuid() != 0) continue;  // needs chown
        fs::remove_all(models);
        // Removing the models folder deletes a link but not what it points to, so the outside
        // folder is cleared separately.
        fs::remove_all(outside.parent_path());
        fs::create_directories(models);
        fs::create_directories(outside.parent_path());
        const fs::path at = c.at_sidecar ? sidecar_of(dest) : partial_of(dest);
        // The dangling link needs a target that does not exist.
        if (c.plant != Plant::DanglingLink) testsupport::write_text(outside, notes);
        switch (c.plant) {
            case Plant::Link:
            case Plant::DanglingLink: fs::create_symlink(outside, at); break;
            // Writes to this device fail with a no-space error, so a download that wrote through
            // the link would fail visibly.
            case Plant::LinkToDevFull: fs::create_symlink("/dev/full", at); break;
            // A hard link looks like an ordinary file of this user. What sets it apart is a link
            // count of 2.
            case Plant::HardLink: fs::create_hard_link(outside, at); break;
            case Plant::OwnLeftover: testsupport::write_text(at, notes); break;
            case Plant::OtherAccountsLeftover:
                testsupport::write_text(at, notes);
                ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
                break;
        }
        if (!c.at_sidecar) testsupport::write_text(sidecar_of(dest), sidecar(url, sha, std::to_string(size)));
        server.clear_requests();

        md::ModelDownloadResult r;
        try {
            r = run(url, size, sha);
        } catch (const std::exception& e) {
            // Records the failure and moves on, so one bad case does not hide the results of the
            // others.
            ADD_FAILURE() << "download failed: " << e.what();
            continue;
        }
        EXPECT_EQ(r.resumed_from, c.resumed_from);
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].headers.count("range"), c.resumed_from > 0 ? 1u : 0u);
        // Looks at the name itself without following a link. A link to a regular file would
        // otherwise pass.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest)));
        // A count of 1 shows that the installed file does not share its storage with the file
        // outside.
        EXPECT_EQ(fs::hard_link_count(dest), 1u);
        EXPECT_TRUE(installed() == content);  // no dump of megabytes on a failure
        if (c.plant == Plant::DanglingLink) {
            // Writing through a dangling link would have created its target, so the outside file
            // must still be absent.
            EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
        } else {
            EXPECT_TRUE(testsupport::read_text(outside) == notes);
        }
        // Asks about the name itself, since a dangling link left behind would look absent to a
        // check that follows links.
        EXPECT_FALSE(fs::exists(fs::symlink_status(partial_of(dest))));
        EXPECT_FALSE(fs::exists(fs::symlink_status(sidecar_of(dest))));
    }
}

// A partial file another run is still writing (it holds its lock) is not waited for, since
// that run may go on for hours and a wait could not be stopped: the download fails at once,
// naming it, asks the server nothing and leaves that run's file as it is.
TEST_F(Download, APartialAnotherRunIsWritingIsLeftToIt) {
    const std::string url = server.url("/m.gguf");
    server.add_file("/m.gguf", content);
    const auto size = static_cast<std::int64_t>(content.size());
    fs::create_directories(dest.parent_path());
    const std::string start = content.substr(0, 4096);
    testsupport::write_text(partial_of(dest), start);
    testsupport::write_text(sidecar_of(dest), sidecar(url, sha, std::to_string(size)));
    // The other run's hold: a lock on an open file of its own.
    const int other = ::open(partial_of(dest).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // This lock belongs to the open file and not to the process, so it conflicts with a second
    // open of the same file even here. That lets one process play both runs.
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    server.clear_requests();
    const md::ModelDownloadError e = expect_failure([&] { run(url, size, sha); });
    ::close(other);
    EXPECT_EQ(std::string(e.what()), partial_of(dest).string() + " is being written by another run of the program");
    EXPECT_TRUE(e.partial_kept);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(dest));
    // The bytes are compared as well, since truncating the file before trying the lock would
    // destroy the other run's work.
    EXPECT_TRUE(testsupport::read_text(partial_of(dest)) == start);
    EXPECT_TRUE(fs::exists(sidecar_of(dest)));

    // Once it let go, the next call resumes that file.
    const auto r = run(url, size, sha);
    EXPECT_EQ(r.resumed_from, 4096);
    EXPECT_TRUE(installed() == content);
    expect_no_leftovers();
}

TEST_F(Download, ResumeProgressLinesFollowThePercentSteps) {
    const std::string url = server.url("/m.gguf");
    server.add_file("/m.gguf", content);
    fs::create_directories(dest.parent_path());
    // 47 percent lies between two multiples of 5, so the first line and the first step after it
    // can be told apart.
    const std::size_t at = content.size() * 47 / 100;
    testsupport::write_text(partial_of(dest), content.substr(0, at));
    testsupport::write_text(sidecar_of(dest), sidecar(url, sha, "null"));
    // With such a long interval, elapsed time does not make a line due, which leaves the percent
    // steps to be tested alone.
    run(url, static_cast<std::int64_t>(content.size()), sha, 1e9);

    // The rate and the remaining time vary from run to run, so just the percentage is captured.
    std::regex line(R"(Custom model: (\d+\.\d)% \(.* / 3\.0 MB, .*/s, ETA .*\))");
    std::vector<double> percents;
    for (const auto& l : logs.lines) {
        std::smatch m;
        if (std::regex_match(l, m, line)) percents.push_back(std::stod(m[1]));
    }
    ASSERT_FALSE(percents.empty());
    // The first line reflects the resumed bytes and comes before the step at 50, so progress does
    // not start again from 0.
    EXPECT_GE(percents.front(), 47.0);
    EXPECT_LT(percents.front(), 50.0);
    // Each later line is due only once the next multiple of 5 has been reached.
    for (std::size_t i = 1; i < percents.size(); ++i) {
        // Dividing by 5 and rounding down numbers the steps: 47.0 is in step 9 and 50.2 in step
        // 10. Two lines within one step would fail.
        EXPECT_GT(std::floor(percents[i] / 5.0), std::floor(percents[i - 1] / 5.0)) << percents[i];
    }
    EXPECT_EQ(percents.back(), 100.0);
}

TEST_F(Download, WithoutAnyTotalOnlyTheDigestIsChecked) {
    FileServer::Behaviour b;
    // A chunked body announces no length, so with a null size there is no total from either side.
    b.chunked = true;
    server.add_file("/m.gguf", content, b);
    auto r = run(server.url("/m.gguf"), nullptr, sha, 0.0);
    EXPECT_EQ(installed(), content);
    EXPECT_TRUE(logs.has("Custom model: downloading custom.gguf..."));
    // Without a total there can be no percentage or remaining time. The decimal is optional
    // because plain byte counts are printed without one.
    std::regex line(R"(Custom model: \d+(\.\d)? [KM]?B downloaded \(.*/s\))");
    auto n = std::count_if(logs.lines.begin(), logs.lines.end(),
                           [&](const std::string& l) { return std::regex_match(l, line); });
    EXPECT_GT(n, 0);
    EXPECT_EQ(r.size, static_cast<std::int64_t>(content.size()));

    // The same chunked body with a wrong digest is discarded.
    fs::remove(dest);
    // With no size to compare, the digest is the one check left, and a mismatch must still prevent
    // the install.
    auto err = expect_failure([&] { run(server.url("/m.gguf"), nullptr, std::string(64, 'c'), 0.0); });
    EXPECT_FALSE(err.partial_kept);
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Download, ExpectedSizeZero) {
    server.add_file("/empty.gguf", "");
    // Zero is a real expected size here. Treating it like an unknown size would let the next two
    // downloads through.
    auto r = run(server.url("/empty.gguf"), 0);
    EXPECT_EQ(r.size, 0);
    EXPECT_TRUE(fs::exists(dest));
    EXPECT_EQ(fs::file_size(dest), 0u);

    fs::remove(dest);
    server.add_file("/some.gguf", "abc");
    auto err = expect_failure([&] { run(server.url("/some.gguf"), 0); });
    EXPECT_STREQ(err.what(), "portal size 0 does not match server size 3; refusing a possibly-changed file.");

    FileServer::Behaviour b;
    // Without an announced length the mismatch cannot be seen in advance, so it shows up after the
    // body as 3 bytes against 0.
    b.no_length = true;
    server.add_file("/nolen.gguf", "abc", b);
    err = expect_failure([&] { run(server.url("/nolen.gguf"), 0); });
    EXPECT_STREQ(err.what(), "incomplete download: got 3 bytes, expected 0");
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Download, AddressRulesHoldForTheFirstAddressAndEveryHop) {
    server.add_file("/m.gguf", content);
    server.add_redirect("/go", server.url("/m.gguf"));
    // A redirect on the same scheme is followed.
    auto r = run(server.url("/go"), static_cast<std::int64_t>(content.size()), sha);
    EXPECT_EQ(installed(), content);
    // Removed so that the checks below cannot be misled by the model installed just now.
    fs::remove(dest);

    struct Case {
        std::string name;
        std::string url;
        std::string digest;
        // A part of the error text, enough to show that the intended rule caused the refusal and
        // not some other failure.
        std::string reason;
    };
    server.add_redirect("/to-ftp", "ftp://127.0.0.1/m.gguf");
    // Plain http without a digest works with the local test server in other tests, so this hop to
    // a remote host checks that the exception does not extend to redirects.
    server.add_redirect("/to-remote", "http://192.0.2.1/m.gguf");
    server.add_redirect("/to-creds", "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/m.gguf");
    const std::vector<Case> cases = {
        {"plain http without digest", "http://192.0.2.1/m.gguf", "", "plain http without a sha256 digest is refused"},
        {"credentials", "http://u:p@127.0.0.1:" + std::to_string(server.port()) + "/m.gguf", sha, "credentials"},
        {"other scheme", "file:///etc/passwd", sha, "only http and https"},
        {"redirect to ftp", server.url("/to-ftp"), sha, "ftp://127.0.0.1/m.gguf refused"},
        {"redirect with credentials", server.url("/to-creds"), sha, "credentials"},
        {"redirect to remote plain http without digest", server.url("/to-remote"), "", "plain http without a sha256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        auto err = expect_failure([&] { run(c.url, nullptr, c.digest); });
        // Refusals are reported like a request that could not be made, whether the first address
        // or a later hop was at fault.
        EXPECT_EQ(std::string(err.what()).rfind("request failed: ", 0), 0u) << err.what();
        EXPECT_NE(std::string(err.what()).find(c.reason), std::string::npos) << err.what();
        EXPECT_FALSE(fs::exists(dest));
        // The refused address itself was never requested.
        EXPECT_EQ(server.request_count("/m.gguf"), 0u);
        expect_no_leftovers();
    }
}

TEST_F(Download, ResultRecordKeys) {
    md::ModelDownloadResult r{5, std::string(64, 'a'), 0.5, 2};
    // Compares the text, so the order of the keys is checked along with their names and values.
    EXPECT_EQ(r.to_json().dump(),
              R"({"size":5,"sha256":")" + std::string(64, 'a') + R"(","elapsed":0.5,"resumed_from":2})");
}

// A name must be a single plain file name, and a refused one gives no path at all instead of a
// corrected one. Dots inside a name are fine. Backslashes and drive prefixes are refused too,
// although POSIX allows them in names.
TEST(ModelDestination, HostileNamesNeverLeaveTheModelsFolder) {
    TempDir t;
    const fs::path models = t / "models";
    EXPECT_EQ(md::model_destination(models, "custom.q4km.gguf"), models / "custom.q4km.gguf");
    // The name with the zero byte needs its length of 7 spelled out. Built from the literal alone
    // it would end at the zero and become a plain "x".
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../evil.gguf", "/etc/passwd", "a/b.gguf", "..\\evil.gguf",
                                  "C:evil.gguf", std::string("x\0.gguf", 7), "line\nbreak.gguf"}) {
        EXPECT_EQ(md::model_destination(models, bad), std::nullopt) << bad;
    }
}
