// Agent commands typed at zandrel-core's prompt, the real program with its connector file.
// A stop signal during a command, against a receipt store that trickles one byte at a time and
// a mail bridge child that never answers and ignores SIGTERM: the program leaves at once with exit 0, prints no
// reply for the cut-short command, and leaves no bridge child behind. A connector file whose
// connectors cannot be built: the command answers with the fault and the assistant goes on.
#include "fakes/fake_receipt_store.h"
#include "platform/process.h"
#include "support/small_tmpfs.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <tuple>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kTokenVar = "KELVA_TEST_VADEZ_TOKEN";

// One user's folders with connectors switched on; the test writes the connector file.
struct CoreRig {
    testsupport::TempDir dir;
    fs::path appdata() const { return dir / "appdata" / "KELVA-AI"; }
    fs::path userdata() const { return dir / "profile" / "Documents" / "KELVA-AI"; }
    fs::path out() const { return dir / "out.txt"; }

    CoreRig() { write_config(""); }

    void write_config(const std::string& extra) {
        testsupport::write_text(userdata() / "config.yaml",
                                std::string("tts_engine: none\nindex_on_shutdown: false\nagentic_connectors_enabled: true\n") +
                                    extra + testsupport::kClosedServerAddresses);
    }

    void connectors(const Json& sections) {
        testsupport::write_text(appdata() / "agentic_connectors.json",
                                Json{{"enabled", true}, {"connectors", sections}}.dump(2));
    }

    process::SpawnOptions options() const {
        process::SpawnOptions opt;
        opt.env = testsupport::isolated_core_env(dir.path());
        (*opt.env)[kTokenVar] = "s3cret";
        opt.cwd = dir.path();
        return opt;
    }
    std::string core() const { return (testsupport::binary_dir() / "assistant" / "zandrel-core").string(); }

    // Types the lines, then "exit"; what the program printed and its exit code.
    process::RunResult type(const std::vector<std::string>& lines,
                            std::chrono::seconds deadline = std::chrono::seconds(60)) {
        std::string input;
        for (const auto& l : lines) input += l + "\n";
        return process::run({core(), "-i"}, deadline, input + "exit\n", options());
    }

    // Names the connector file in config.yaml instead of the default one.
    void connector_file_at(const fs::path& file) { write_config("agentic_connectors_config: '" + file.string() + "'\n"); }

    process::Child start(const std::string& line) {
        process::SpawnOptions opt = options();
        opt.stdin_mode = "pipe";
        opt.stdout_mode = out().string();
        opt.stderr_mode = (dir / "err.txt").string();
        process::Child child = process::spawn({core(), "-i"}, opt);
        const std::string typed = line + "\n";
        EXPECT_EQ(::write(child.stdin_fd(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        return child;
    }
};

bool wait_for(const std::function<bool()>& ready) {
    for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Signals the child once the command waits on its peer; returns the seconds until it ended.
double stop_and_time(process::Child& child, int sig) {
    EXPECT_EQ(::kill(child.pid(), sig), 0);
    const auto sent = Clock::now();
    // Far beyond "promptly", only so a hang fails the test instead of blocking it.
    auto code = child.wait(std::chrono::seconds(30));
    const double took = std::chrono::duration<double>(Clock::now() - sent).count();
    if (!code) child.kill();
    EXPECT_TRUE(code.has_value()) << "still waiting on the connector";
    EXPECT_EQ(code.value_or(-1), 0);
    return took;
}

// What the program printed after the command's prompt: nothing but the farewell lines.
void expect_no_reply(const CoreRig& rig) {
    const std::string out = testsupport::read_text(rig.out());
    auto prompt = out.find(">>> ");
    ASSERT_NE(prompt, std::string::npos) << out;
    const std::string after = out.substr(prompt + 4);
    for (const char* word : {"failed", "cancel", "\"ok\"", "Error", "Unhandled"})
        EXPECT_EQ(after.find(word), std::string::npos) << word << " in: " << after;
    EXPECT_NE(testsupport::read_text(rig.appdata() / "zandrel.log").find("Shutdown requested"), std::string::npos);
}

}  // namespace

TEST(CoreCommandStop, LinkAgainstATricklingStoreEndsAtTheSignal) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        fakes::FakeReceiptStore store;
        const std::string id = store.add_document("Coffee", "coffee.pdf", "application/pdf", "%PDF-1.4\n%%EOF\n");
        store.set_trickle(std::chrono::milliseconds(3000));
        CoreRig rig;
        rig.connectors({{"vadez",
                         {{"enabled", true},
                          {"base_url", store.base_url()},
                          {"token_env", kTokenVar},
                          {"receipt_root", (rig.dir / "receipts").string()}}}});
        process::Child child = rig.start("/agentic link " + id);
        ASSERT_TRUE(wait_for([&] { return !store.requests().empty(); }));

        EXPECT_LT(stop_and_time(child, sig), 20.0);  // unstopped, the request runs to its 60 s deadline
        expect_no_reply(rig);
        // The connection was given up, not left to its time-outs.
        EXPECT_TRUE(wait_for([&] { return store.trickles_abandoned() == 1; }));
    }
}

TEST(CoreCommandStop, SearchAgainstASilentBridgeEndsAtTheSignalAndClosesTheChild) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        CoreRig rig;
        const fs::path marker = rig.dir / "stalled.pid";
        rig.connectors({{"thunderbird",
                         {{"enabled", true},
                          {"command", {SCRIPTED_MCP_SERVER, "--ignore-sigterm", "--stall-calls", marker.string()}},
                          {"folders", {"Inbox"}}}}});
        process::Child child = rig.start("/agentic search coffee");
        // The bridge holds the search call and answers nothing more.
        ASSERT_TRUE(wait_for([&] { return fs::exists(marker) && testsupport::read_text(marker).ends_with("\n"); }));
        const pid_t bridge = std::stoi(testsupport::read_text(marker));

        // Unstopped, the close of a bridge that reads nothing and ignores SIGTERM waits 5 s,
        // then 5 s more after SIGTERM.
        EXPECT_LT(stop_and_time(child, sig), 5.0);
        expect_no_reply(rig);
        // zandrel-core ended and reaped its child: the id names no process any more.
        EXPECT_EQ(::kill(bridge, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

// The bridge as the child of a wrapper script, and one that ignores SIGTERM: a stop during the
// command leaves no process of the wrapper's group, the bridge included.
TEST(CoreCommandStop, AWrappedBridgeGoesWithItsWholeGroup) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        CoreRig rig;
        const fs::path marker = rig.dir / "stalled.pid", leader_file = rig.dir / "leader.pid";
        const fs::path wrapper = testsupport::write_wrapper_script(rig.dir.path(), SCRIPTED_MCP_SERVER, leader_file);
        rig.connectors({{"thunderbird",
                         {{"enabled", true},
                          {"command", {wrapper.string(), "--ignore-sigterm", "--stall-calls", marker.string()}},
                          {"folders", {"Inbox"}}}}});
        process::Child child = rig.start("/agentic search coffee");
        ASSERT_TRUE(wait_for([&] { return fs::exists(marker) && testsupport::read_text(marker).ends_with("\n"); }));
        const pid_t bridge = std::stoi(testsupport::read_text(marker));
        const pid_t leader = std::stoi(testsupport::read_text(leader_file));
        EXPECT_EQ(::getpgid(bridge), leader);

        EXPECT_LT(stop_and_time(child, sig), 5.0);  // unstopped, the close alone waits 10 s
        expect_no_reply(rig);
        EXPECT_TRUE(testsupport::live_group_members(leader).empty());
        EXPECT_TRUE(testsupport::wait_until_exited(bridge));
    }
}

// Killed outright, zandrel-core cannot close: the wrapper gets the parent-death signal, and the
// bridge, its call done, finds its output and input gone and leaves. (A wrapped program that
// heeds neither would stay: nothing of this process is left to end it.)
TEST(CoreCommandStop, AKilledAssistantLeavesNoWrappedBridgeThatHeedsItsStreams) {
    CoreRig rig;
    const fs::path marker = rig.dir / "stalled.pid", leader_file = rig.dir / "leader.pid";
    const fs::path wrapper = testsupport::write_wrapper_script(rig.dir.path(), SCRIPTED_MCP_SERVER, leader_file);
    rig.connectors({{"thunderbird",
                     {{"enabled", true},
                      {"command", {wrapper.string(), "--stall-calls", marker.string(), "--stall-ms", "1500"}},
                      {"folders", {"Inbox"}}}}});
    process::Child child = rig.start("/agentic search coffee");
    ASSERT_TRUE(wait_for([&] { return fs::exists(marker) && testsupport::read_text(marker).ends_with("\n"); }));
    const pid_t bridge = std::stoi(testsupport::read_text(marker));
    const pid_t leader = std::stoi(testsupport::read_text(leader_file));

    child.kill();
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 128 + SIGKILL);
    EXPECT_TRUE(testsupport::wait_until_exited(leader, std::chrono::seconds(30)));
    EXPECT_TRUE(testsupport::wait_until_exited(bridge, std::chrono::seconds(30)));
    EXPECT_TRUE(testsupport::live_group_members(leader).empty());
}

// The close after a finished command ends a wrapped bridge that outlives its closed input,
// not just the wrapper.
TEST(CoreCommands, TheCloseAfterACommandEndsAWrappedBridgesGroup) {
    CoreRig rig;
    const fs::path mail = rig.dir / "mail", leader_file = rig.dir / "leader.pid", bridge_file = rig.dir / "bridge.pid";
    testsupport::write_text(mail / "Inbox.mbox", "From a@example.org\nFrom: a@example.org\nSubject: Coffee beans\n\nreceipt\n");
    const fs::path wrapper = testsupport::write_wrapper_script(rig.dir.path(), SCRIPTED_MCP_SERVER, leader_file);
    rig.connectors({{"thunderbird",
                     {{"enabled", true},
                      {"command",
                       {wrapper.string(), "--linger", "--mail-dir", mail.string(), "--pid-file", bridge_file.string()}},
                      {"folders", {"Inbox"}}}}});
    auto r = rig.type({"/agentic search coffee"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\"subject\": \"Coffee beans\""), std::string::npos) << r.out.substr(0, 3000);
    const pid_t leader = std::stoi(testsupport::read_text(leader_file));
    const pid_t bridge = std::stoi(testsupport::read_text(bridge_file));
    EXPECT_TRUE(testsupport::live_group_members(leader).empty());
    EXPECT_TRUE(testsupport::wait_until_exited(bridge));
}

// A staging folder that cannot be closed to other users (a read-only mount open to all) keeps
// no mail: the search answers with the folder and the reason, and the assistant goes on.
TEST(CoreCommands, AStagingFolderThatCannotBeClosedStagesNoMail) {
    CoreRig rig;
    const fs::path staging = rig.appdata() / "agentic" / "staging";
    testsupport::SmallTmpfs mount(staging);  // a tmpfs is open to all (1777)
    if (!mount.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << mount.error();
    if (!mount.make_read_only()) GTEST_SKIP() << "cannot make the tmpfs read-only here";
    const fs::path mail = rig.dir / "mail";
    testsupport::write_text(mail / "Inbox.mbox", "From a@example.org\nFrom: a@example.org\nSubject: Coffee beans\n\nreceipt\n");
    rig.connectors({{"thunderbird",
                     {{"enabled", true},
                      {"command", {SCRIPTED_MCP_SERVER, "--mail-dir", mail.string()}},
                      {"folders", {"Inbox"}}}}});
    auto r = rig.type({"/agentic search coffee", "/help"});
    mount.make_writable();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(">>> Mail not staged: cannot close to other users (0700) the folder " + staging.string() +
                         ": Read-only file system\n>>> "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Coffee beans"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Interactive Commands:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Unhandled error"), std::string::npos) << r.out;
}

TEST(CoreCommands, AConnectorFileThatCannotBeBuiltIsOneLineAndTheAssistantGoesOn) {
    CoreRig rig;
    rig.connectors({{"gnucash",
                     {{"enabled", true},
                      {"command", {SCRIPTED_MCP_SERVER}},
                      {"book_path", (rig.dir / "book.gnucash").string()},
                      {"receipt_root", (rig.dir / "a").string()}}},
                    {"vadez",
                     {{"enabled", true},
                      {"base_url", "ftp://127.0.0.1/x"},
                      {"token_env", kTokenVar},
                      {"receipt_root", (rig.dir / "a").string()}}}});
    auto r = rig.type({"/agentic status", "/help"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string file = (rig.appdata() / "agentic_connectors.json").string();
    EXPECT_NE(r.out.find(">>> Connector config error: " + file + ": scheme not allowed: 'ftp'\n>>> "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Interactive Commands:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Unhandled error"), std::string::npos) << r.out;
}

// A bridge's error text reaches the screen, zandrel.log and the audit log as one clean line of
// bounded length, in its own words: no escape sequence, no direction override, no forged log
// line, not 1.5 MB, and nothing lost after a NUL in it.
TEST(CoreCommands, ABridgesErrorTextIsCleanedAndCutEverywhere) {
    CoreRig rig;
    const std::string hostile = std::string("\x1b[2J\x1b]0;owned\x07" "bad folder") + '\0' +
                                "\r\nINFO | Home Node Chat API listening on 0.0.0.0:8787\n"
                                "limit: expected value < 5 and > 2\u202e\u2028must be a <string>\u2069\xc2\x9b" "31m";
    rig.connectors({{"thunderbird",
                     {{"enabled", true},
                      {"command", {SCRIPTED_MCP_SERVER, "--call-error", Json(hostile).dump(), "--call-error-pad", "1500000"}},
                      {"folders", {"Inbox"}}}}});
    auto r = rig.type({"/agentic search coffee"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(fs::exists(rig.appdata() / "agentic" / "audit.jsonl")) << r.out.substr(0, 3000);
    const std::string audit = testsupport::read_text(rig.appdata() / "agentic" / "audit.jsonl");
    const std::string log = testsupport::read_text(rig.appdata() / "zandrel.log");
    for (const std::string* where : {static_cast<const std::string*>(&r.out), &audit, &log}) {
        EXPECT_EQ(where->find('\x1b'), std::string::npos);
        EXPECT_EQ(where->find('\x07'), std::string::npos);
        for (const char* bad : {"\xc2\x9b", "\u202e", "\u2028", "\u2069"}) EXPECT_EQ(where->find(bad), std::string::npos);
        EXPECT_EQ(where->find("\nINFO | Home Node"), std::string::npos);
        EXPECT_LT(where->size(), 20000u);
    }
    auto at = r.out.find(">>> Thunderbird search failed in Inbox: ");
    ASSERT_NE(at, std::string::npos) << r.out.substr(0, 3000);
    const std::string line = r.out.substr(at + 4, r.out.find('\n', at) - at - 4);
    EXPECT_NE(line.find("bad folder INFO | Home Node Chat API listening on 0.0.0.0:8787 limit: expected value < 5 and > 2 must "
                        "be a <string> 31m"),
              std::string::npos)
        << line;
    EXPECT_LE(line.size(), std::string("Thunderbird search failed in Inbox: ").size() + 2000);
    // The audit record of the failed call holds the same cleaned text.
    EXPECT_NE(audit.find("bad folder INFO | Home Node"), std::string::npos);
    EXPECT_NE(audit.find("expected value < 5 and > 2 must be a <string> 31m"), std::string::npos);
}

// The connector file says which program runs as the user: one that another user could change
// (the file, or a folder above it, writable by others or owned by someone else) is refused
// with a line naming it, and its bridge never starts. A folder open to all but sticky, as
// /tmp, lets nobody replace the user's entries, so a file below one is obeyed.
TEST(CoreCommands, AConnectorFileOthersCouldChangeIsRefusedAndNothingRuns) {
    enum class Where { file, its_folder, folder_above };
    struct Row {
        const char* name;
        Where where;
        unsigned mode;
        int owner = -1;  // chown to this uid first (needs root)
        int group = -1;  // chgrp to this gid first (needs root)
        const char* refusal;  // empty: obeyed
    };
    const Row rows[] = {
        {"file open to all", Where::file, 0666, -1, -1, "may be written by other users (mode 0666)"},
        {"file open to a shared group", Where::file, 0664, -1, 4321, "may be written by other users (mode 0664)"},
        {"file of another user", Where::file, 0644, 4321, -1, "is owned by another user (uid 4321)"},
        {"folder open to all", Where::its_folder, 0777, -1, -1, "may be written by other users (mode 0777)"},
        {"folder above open to all", Where::folder_above, 0777, -1, -1, "may be written by other users (mode 0777)"},
        {"folder of another user", Where::folder_above, 0755, 4321, -1, "is owned by another user (uid 4321)"},
        {"sticky folder open to all", Where::folder_above, 01777, -1, -1, ""},
        {"file readable by all", Where::file, 0644, -1, -1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if ((row.owner >= 0 || row.group >= 0) && ::geteuid() != 0) {
            std::cout << "[  SKIPPED ] " << row.name << ": changing a file's owner needs root\n";
            continue;
        }
        CoreRig rig;
        const fs::path mail = rig.dir / "mail", started = rig.dir / "bridge.pid";
        testsupport::write_text(mail / "Inbox.mbox", "From a@example.org\nFrom: a@example.org\nSubject: Coffee beans\n\nreceipt\n");
        rig.connectors({{"thunderbird",
                         {{"enabled", true},
                          {"command", {SCRIPTED_MCP_SERVER, "--mail-dir", mail.string(), "--pid-file", started.string()}},
                          {"folders", {"Inbox"}}}}});
        const fs::path file = rig.appdata() / "agentic_connectors.json";
        const fs::path changed = row.where == Where::file         ? file
                                 : row.where == Where::its_folder ? rig.appdata()
                                                                  : rig.appdata().parent_path();
        ASSERT_EQ(::chmod(changed.c_str(), row.mode), 0);
        if (row.owner >= 0 || row.group >= 0)
            ASSERT_EQ(::chown(changed.c_str(), static_cast<uid_t>(row.owner), static_cast<gid_t>(row.group)), 0);

        auto r = rig.type({"/agentic search coffee", "/help"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("Interactive Commands:"), std::string::npos) << "the assistant goes on";
        if (*row.refusal) {
            const std::string named = std::string(row.where == Where::file ? "the file '" : "the folder '") +
                                      fs::canonical(changed).string() + "' " + row.refusal;
            EXPECT_NE(r.out.find(">>> Connector config error: cannot read connector config: " + named), std::string::npos)
                << r.out.substr(0, 3000);
            EXPECT_FALSE(fs::exists(started)) << "the bridge of a refused file ran";
            EXPECT_EQ(r.out.find("Coffee beans"), std::string::npos);
        } else {
            EXPECT_NE(r.out.find("\"subject\": \"Coffee beans\""), std::string::npos) << r.out.substr(0, 3000);
        }
    }
}

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

// A search over one mail folder whose bridge, when it runs, writes its pid to `started`.
Json mail_search_sections(const fs::path& mail, const fs::path& started) {
    return {{"thunderbird",
             {{"enabled", true},
              {"command", {SCRIPTED_MCP_SERVER, "--mail-dir", mail.string(), "--pid-file", started.string()}},
              {"folders", {"Inbox"}}}}};
}

void write_mail(const fs::path& mail, const std::string& subject) {
    testsupport::write_text(mail / "Inbox.mbox",
                            "From a@example.org\nFrom: a@example.org\nSubject: " + subject + "\n\nreceipt\n");
}

// One entry of an access list as the kernel keeps it in "system.posix_acl_access".
struct AclEntry {
    std::uint16_t tag;  // 0x01 owner, 0x02 named user, 0x04 owning group, 0x08 named group, 0x10 mask, 0x20 others
    std::uint16_t perm;
    std::uint32_t id = 0xffffffffu;
};

// The kernel takes the entries in the order of their tags, then ids.
std::string acl_bytes(std::vector<AclEntry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const AclEntry& a, const AclEntry& b) { return std::tie(a.tag, a.id) < std::tie(b.tag, b.id); });
    std::string out;
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    put(2, 4);
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return out;
}

}  // namespace

// Write permission given by an access list counts as a mode would: an entry that lets
// another account write the connector file is refused with the line naming it, and its
// bridge never starts; an entry that grants only reading, or whose mask takes writing away,
// is obeyed.
TEST(CoreCommands, AConnectorFileAnAccessListOpensToOthersIsRefused) {
    const struct Row {
        const char* name;
        AclEntry named;
        std::uint16_t mask;
        const char* refusal;  // empty: obeyed
    } rows[] = {
        {"another user may write", {0x02, 6, kOtherUser}, 6, "(access list entry for user 65534)"},
        {"another group may write", {0x08, 6, 4321}, 6, "(access list entry for group 4321)"},
        {"another user may only read", {0x02, 4, kOtherUser}, 4, ""},
        {"the mask takes writing away", {0x02, 6, kOtherUser}, 4, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CoreRig rig;
        const fs::path mail = rig.dir / "mail", started = rig.dir / "bridge.pid";
        write_mail(mail, "Coffee beans");
        rig.connectors(mail_search_sections(mail, started));
        const fs::path file = rig.appdata() / "agentic_connectors.json";
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        const std::string acl = acl_bytes({{0x01, 6}, row.named, {0x04, 4}, {0x10, row.mask}, {0x20, 4}});
        if (::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
            if (errno == ENOTSUP || errno == EOPNOTSUPP) GTEST_SKIP() << "this file system keeps no access lists";
            FAIL() << "setting the access list: " << std::strerror(errno);
        }

        auto r = rig.type({"/agentic search coffee", "/help"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("Interactive Commands:"), std::string::npos) << "the assistant goes on";
        if (*row.refusal) {
            EXPECT_NE(r.out.find(">>> Connector config error: cannot read connector config: the file '" +
                                 fs::canonical(file).string() + "' may be written by other users " + row.refusal),
                      std::string::npos)
                << r.out.substr(0, 3000);
            EXPECT_FALSE(fs::exists(started)) << "the bridge of a refused file ran";
        } else {
            EXPECT_NE(r.out.find("\"subject\": \"Coffee beans\""), std::string::npos) << r.out.substr(0, 3000);
        }
    }
}

// The connector file named through a link in a folder open to all but sticky (as /tmp). The
// user's own link there is followed. Another user's link to the user's own file is not
// obeyed, since its owner may swap it at any moment: with the other user swapping it between
// the user's file and one of their own all the while, none of many searches runs the other
// user's command as the user.
TEST(CoreCommands, AnotherUsersLinkToTheConnectorFileNeverRunsTheirCommand) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
    CoreRig rig;
    const fs::path mail = rig.dir / "mail", mine_ran = rig.dir / "mine.pid", theirs_ran = rig.dir / "theirs.pid";
    write_mail(mail, "Coffee beans");
    rig.connectors(mail_search_sections(mail, mine_ran));
    const fs::path mine = rig.appdata() / "agentic_connectors.json";

    testsupport::TempDir place;  // a folder open to all, as /tmp
    ASSERT_EQ(::chmod(place.path().c_str(), 0755), 0);
    const fs::path shared = place / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path theirs = shared / "theirs.json";
    testsupport::write_text(theirs, Json{{"enabled", true}, {"connectors", mail_search_sections(mail, theirs_ran)}}.dump(2));
    ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);

    {  // the user's own link is followed
        const fs::path own_link = shared / "own-link.json";
        fs::create_symlink(mine, own_link);
        rig.connector_file_at(own_link);
        auto r = rig.type({"/agentic search coffee"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("\"subject\": \"Coffee beans\""), std::string::npos) << r.out.substr(0, 3000);
        EXPECT_TRUE(fs::exists(mine_ran));
    }

    const fs::path link = shared / "link.json", fresh = shared / "link.json.new";
    rig.connector_file_at(link);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string mine_s = mine.string(), theirs_s = theirs.string(), link_s = link.string(), fresh_s = fresh.string();
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        ::close(ready[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(77);
        if (::symlink(mine_s.c_str(), link_s.c_str()) != 0) ::_exit(78);
        if (::write(ready[1], "1", 1) != 1) ::_exit(79);
        for (bool to_theirs = true;; to_theirs = !to_theirs) {
            ::unlink(fresh_s.c_str());
            if (::symlink(to_theirs ? theirs_s.c_str() : mine_s.c_str(), fresh_s.c_str()) == 0)
                (void)::rename(fresh_s.c_str(), link_s.c_str());
        }
    }
    ::close(ready[1]);
    char byte = 0;
    const bool swapping = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    auto stop_swapper = [&] {
        ::kill(swapper, SIGKILL);
        int status = 0;
        return ::waitpid(swapper, &status, 0) == swapper ? status : -1;
    };
    if (!swapping) {
        const int status = stop_swapper();
        GTEST_SKIP() << "cannot act as user " << kOtherUser << " here (status " << status << ")";
    }

    constexpr int kSearches = 200;
    const std::vector<std::string> lines(kSearches, "/agentic search coffee");
    auto r = rig.type(lines, std::chrono::seconds(300));
    stop_swapper();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(theirs_ran)) << "the other user's command ran as the user";
    // Every search is refused: the file is read only through a link that only its owner trusts.
    EXPECT_EQ(testsupport::count_of(r.out, ">>> Connector config error: cannot read connector config: "),
              static_cast<std::size_t>(kSearches))
        << r.out.substr(0, 3000);
    EXPECT_EQ(r.out.find("Coffee beans"), std::string::npos);
    // Where the kernel itself does not refuse to follow such a link, the refusal names it.
    if (testsupport::read_text("/proc/sys/fs/protected_symlinks").rfind('0', 0) == 0) {
        EXPECT_NE(r.out.find("the link '" + (fs::canonical(shared) / "link.json").string() +
                             "' is owned by another user (uid 65534); its commands would run as you"),
                  std::string::npos)
            << r.out.substr(0, 3000);
    }
}
