// zandrel-core with the home API enabled, driven with curl on loopback: pairing through the
// portal fake, chat (whole and streamed) against the real llama-server, the device's
// conversations, revocation, and the server's stop at shutdown; and typed turns and phone
// messages for the secondary LLM server while nothing listens there.
#include "fakes/fake_portal.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/llama_server.h"
#include "support/small_tmpfs.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

std::string curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-sS"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = process::run(argv, std::chrono::seconds(60));
    if (r.exit_code != 0) throw std::runtime_error("curl failed: " + r.err);
    return r.out;
}

// zandrel-core -i in a fresh home with this config.yaml, until the home API listens.
class RunningCore {
public:
    RunningCore(const std::string& config, std::map<std::string, std::string> extra_env = {},
                std::vector<std::string> args = {}) {
        docs_ = home_ / "profile" / "Documents" / "KELVA-AI";
        testsupport::write_text(docs_ / "config.yaml", config);
        std::map<std::string, std::string> env = {{"HOME", home_.path().string()},
                                                  {"APPDATA", (home_ / "appdata").string()},
                                                  {"USERPROFILE", (home_ / "profile").string()},
                                                  {"PROGRAMDATA", (home_ / "programdata").string()},
                                                  {"XDG_CONFIG_HOME", (home_ / "xdg").string()},
                                                  {"KELVA_NET_PROBE_ADDR", "127.0.0.1:9"},
                                                  {"ZANDREL_GEO_URL", "http://127.0.0.1:9"},
                                                  {"PATH", "/usr/bin:/bin"}};
        for (auto& [k, v] : extra_env) env[k] = v;
        env_ = env;
        args_ = std::move(args);
    }
    // Starts the program (through the launcher's words when given) and waits for the line
    // that says it listens on host; the port, or 0.
    int start(const std::vector<std::string>& launcher = {}, const std::string& host = "127.0.0.1") {
        process::SpawnOptions so;
        so.env = env_;
        so.cwd = home_.path();
        so.stdin_mode = "pipe";
        so.stdout_mode = (home_ / "stdout.txt").string();
        so.stderr_mode = (home_ / "stderr.txt").string();
        std::vector<std::string> argv = launcher;
        argv.push_back((testsupport::binary_dir() / "assistant" / "zandrel-core").string());
        argv.push_back("-i");
        argv.insert(argv.end(), args_.begin(), args_.end());
        core_ = process::spawn(argv, so);
        const std::string marker = "Home Node Chat API listening on " + host + ":";
        for (int i = 0; i < 600; ++i) {
            std::string text = log_text();
            auto at = text.find(marker);
            if (at != std::string::npos) return std::stoi(text.substr(at + marker.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }
    // Ends the text prompt; the exit status.
    int finish() {
        const std::string bye = "exit\n";
        if (::write(core_.stdin_fd(), bye.data(), bye.size()) != static_cast<ssize_t>(bye.size())) return -1;
        core_.close_stdin();
        return core_.wait(std::chrono::seconds(60)).value_or(-1);
    }
    // Runs the program to its end with this input.
    process::RunResult run(const std::string& input) {
        process::SpawnOptions so;
        so.env = env_;
        so.cwd = home_.path();
        return process::run({(testsupport::binary_dir() / "assistant" / "zandrel-core").string(), "-i"},
                            std::chrono::seconds(30), input, so);
    }
    // Types a line at the text prompt.
    bool type(const std::string& line) {
        const std::string l = line + "\n";
        return ::write(core_.stdin_fd(), l.data(), l.size()) == static_cast<ssize_t>(l.size());
    }
    std::string out_text() const {
        const fs::path out = home_ / "stdout.txt";
        return fs::exists(out) ? testsupport::read_text(out) : "";
    }
    std::string log_text() const {
        const fs::path log = home_ / "appdata" / "KELVA-AI" / "zandrel.log";
        return fs::exists(log) ? testsupport::read_text(log) : "";
    }
    const fs::path& docs() const { return docs_; }
    const fs::path& home() const { return home_.path(); }
    pid_t pid() { return core_.pid(); }

private:
    TempDir home_;
    fs::path docs_;
    std::map<std::string, std::string> env_;
    std::vector<std::string> args_;
    process::Child core_;
};

}  // namespace

TEST(HomeApiInCore, MasterTokenSourcesAndPortalBase) {
    fakes::FakePortal portal;
    // A configured token serves as master; the token file is left alone.
    {
        RunningCore core("home_api_port: 0\nhome_api_bind_host: 127.0.0.1\nhome_api_token: '  configured-master  '\n"
                         "home_api_portal_base: 'http://127.0.0.1:" +
                         std::to_string(portal.port()) + "///'\n");
        testsupport::write_text(core.docs() / "home_api" / "device_token", "file-token");
        testsupport::write_text(core.docs() / "portal" / "credential", "cred");
        int port = core.start();
        ASSERT_NE(port, 0) << core.log_text();
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        EXPECT_NE(curl({"-H", "Authorization: Bearer configured-master", base + "/v1/admin/tokens"}).find("\"tokens\""),
                  std::string::npos);
        EXPECT_NE(curl({"-H", "Authorization: Bearer file-token", base + "/v1/admin/tokens"}).find("invalid device token"),
                  std::string::npos);
        // The portal base loses its trailing slashes: exactly one before the endpoint.
        portal.script("POST", "/api/v1/pair-verify.php", {200, "{\"success\": true, \"data\": {\"phoneGUID\": \"G\"}}", {}});
        curl({"-X", "POST", "-d", "{\"ticket\": \"12345678\"}", base + "/v1/pair"});
        EXPECT_EQ(portal.last_request()->path, "/api/v1/pair-verify.php");
        EXPECT_EQ(core.finish(), 0);
        EXPECT_EQ(testsupport::read_text(core.docs() / "home_api" / "device_token"), "file-token");
    }
    // A token file of blanks is replaced by a new token, which the next start reuses.
    {
        RunningCore core("home_api_port: 0\nhome_api_bind_host: 127.0.0.1\n");
        testsupport::write_text(core.docs() / "home_api" / "device_token", "  \n ");
        ASSERT_NE(core.start(), 0);
        EXPECT_EQ(core.finish(), 0);
        std::string first = testsupport::read_text(core.docs() / "home_api" / "device_token");
        EXPECT_EQ(first.size(), 70u);
        ASSERT_NE(core.start(), 0);
        EXPECT_EQ(core.finish(), 0);
        EXPECT_EQ(testsupport::read_text(core.docs() / "home_api" / "device_token"), first);
    }
}

TEST(HomeApiInCore, StartsWithTheAssistantServesPhonesAndStopsAtShutdown) {
    const char* reply = "Hello there, friend.";
    std::unique_ptr<testsupport::LlamaServer> llama;
    try {
        llama = std::make_unique<testsupport::LlamaServer>(
            std::vector<std::string>{"--grammar", std::string("root ::= \"") + reply + "\""});
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    fakes::FakePortal portal("portal-cred");
    RunningCore core("home_api_enabled: true\nhome_api_port: 0\nhome_api_bind_host: 127.0.0.1\n",
                     {{"KELVA_API_URL", portal.base_url()}}, {"--llm-url", llama->base_url()});
    const fs::path docs = core.docs();
    testsupport::write_text(docs / "portal" / "credential", "portal-cred");
    const int port = core.start();
    ASSERT_NE(port, 0) << core.log_text();
    std::string text = core.log_text();
    EXPECT_NE(text.find(" (mesh /v1)"), std::string::npos);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    // The master token file: owner-only, never in the log.
    const fs::path token_file = docs / "home_api" / "device_token";
    ASSERT_TRUE(fs::exists(token_file));
    struct stat st {};
    ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string master = testsupport::read_text(token_file);
    EXPECT_EQ(master.size(), 70u);

    // Pair a phone through the portal fake.
    portal.script("POST", "/api/v1/pair-verify.php",
                  {200, "{\"success\": true, \"data\": {\"phoneGUID\": \"G-1\", \"phoneName\": \"Pixel\"}}", {}});
    Json paired = json_text::parse(curl({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                                         "{\"ticket\": \"TICKET-1234\"}", base + "/v1/pair"}));
    const std::string device = paired["token"];
    EXPECT_EQ(paired["device_name"], "phone: Pixel");
    EXPECT_EQ(portal.last_request()->headers["authorization"], "Bearer portal-cred");

    // Chat, whole and streamed, against the real model.
    const std::string auth = "Authorization: Bearer " + device;
    Json whole = json_text::parse(curl({"-H", auth, "-H", "Content-Type: application/json", "-d",
                                        "{\"message\": \"Say hello.\"}", base + "/v1/chat"}));
    EXPECT_EQ(whole["reply"], reply);
    const std::string cid = whole["conversation_id"];
    std::string stream = curl({"-N", "-H", auth, "-H", "Content-Type: application/json", "-d",
                               "{\"message\": \"Again.\", \"stream\": true, \"conversation_id\": \"" + cid + "\"}",
                               base + "/v1/chat"});
    EXPECT_EQ(stream.rfind("data: {\"type\": \"delta\", \"content\": ", 0), 0u) << stream;
    EXPECT_NE(stream.find("\"reply\": \"" + std::string(reply) + "\"}\n\ndata: [DONE]\n\n"), std::string::npos) << stream;

    // The device's conversations.
    Json list = json_text::parse(curl({"-H", auth, base + "/v1/conversations"}));
    ASSERT_EQ(list["conversations"].size(), 1u);
    EXPECT_EQ(list["conversations"][0]["id"], cid);
    Json conv = json_text::parse(curl({"-H", auth, base + "/v1/conversations/" + cid}));
    ASSERT_EQ(conv["messages"].size(), 4u);
    EXPECT_EQ(conv["messages"][3]["content"], reply);

    // Revoke it with the master token: the next request is refused.
    Json tokens = json_text::parse(curl({"-H", "Authorization: Bearer " + master, base + "/v1/admin/tokens"}));
    ASSERT_EQ(tokens["tokens"].size(), 1u);
    const std::string id = tokens["tokens"][0]["id"];
    curl({"-X", "DELETE", "-H", "Authorization: Bearer " + master, base + "/v1/admin/tokens/" + id});
    std::string refused = curl({"-i", "-H", auth, base + "/v1/whoami"});
    EXPECT_NE(refused.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << refused;
    EXPECT_NE(refused.find("{\"error\": \"invalid device token\"}"), std::string::npos);

    // Shutdown stops the server.
    EXPECT_EQ(core.finish(), 0);
    auto after = process::run({"curl", "-sS", base + "/v1/health"}, std::chrono::seconds(20));
    EXPECT_NE(after.exit_code, 0) << "nothing listens after shutdown";
    text = core.log_text();
    EXPECT_NE(text.find("Zandrel shutdown complete."), std::string::npos);
    EXPECT_EQ(text.find(master), std::string::npos) << "the master token is never logged";
    EXPECT_EQ(text.find(device), std::string::npos);
}

TEST(HomeApiInCore, DisabledOrFailedStartLeavesTheAssistantRunning) {
    for (const std::string& config : {std::string("home_api_enabled: false\n"), std::string("home_api_port: abc\n")}) {
        RunningCore core(config);
        const fs::path docs = core.docs();
        auto r = core.run("exit\n");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string log = core.log_text();
        if (config.find("false") != std::string::npos) {
            EXPECT_NE(log.find("Home Node Chat API disabled (home_api_enabled=false)"), std::string::npos);
            EXPECT_FALSE(fs::exists(docs / "home_api"));
        } else {
            EXPECT_NE(log.find("Home Node Chat API could not start: "), std::string::npos) << log;
        }
        EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos);
    }
}

// A port outside the range would wrap to another one at the bind (70000 to 4464, -1 to
// 65535), and a yes/no value is none: refused like text, and the assistant runs without the
// home API.
TEST(HomeApiInCore, PortOutsideTheRangeIsRefusedLikeText) {
    const struct {
        std::string value, refusal;
    } cases[] = {
        {"abc", "is not a whole number"},      {"70000", "is not a port (0 to 65535): 70000"},
        {"65536", "is not a port (0 to 65535): 65536"}, {"-1", "is not a port (0 to 65535): -1"},
        {"1.0e+30", "is not a whole number"},
        // A yes/no value is no port (as a number it would be port 1, or any port).
        {"true", "is not a port (0 to 65535): true"}, {"false", "is not a port (0 to 65535): false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("home_api_port: " + c.value);
        RunningCore core("home_api_port: " + c.value + "\nhome_api_bind_host: 127.0.0.1\n");
        auto r = core.run("exit\n");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string log = core.log_text();
        EXPECT_NE(log.find("Home Node Chat API could not start: setting home_api_port " + c.refusal), std::string::npos)
            << log;
        EXPECT_EQ(log.find("Home API: binding"), std::string::npos) << log;
        EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos);
    }
}

// The home API's start in zandrel-core removes the temporaries that killed writes of its token
// and conversation files left, and keeps the user's files with similar names.
TEST(HomeApiInCore, TheStartSweepsTemporariesOfKilledWrites) {
    RunningCore core("home_api_port: 0\nhome_api_bind_host: 127.0.0.1\n");
    const fs::path data = core.docs() / "home_api";
    const fs::path talks = data / "conversations";
    const fs::path swept[] = {data / "device_token.tmp-Ab12Cd", data / "device_tokens.json.tmp",
                              talks / "0f0e0d0c-0b0a-4998-8776-655443322110.json.tmp"};
    const fs::path kept[] = {data / "device_token.tmp-notmine", data / "device_tokens.json.tmp.bak",
                             talks / "draft.json.tmp", talks / "0f0e0d0c-0b0a-4998-8776-655443322110.json"};
    for (const auto& p : swept) testsupport::write_text(p, "{\"half\": ");
    for (const auto& p : kept) testsupport::write_text(p, "{}\n");
    ASSERT_NE(core.start(), 0) << core.log_text();
    EXPECT_EQ(core.finish(), 0);
    for (const auto& p : swept) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// The usual mesh VPN set-up, in a network namespace of its own: the LAN interface carries the
// default route, the mesh address sits on an interface of its own that neither the host name
// nor that route leads to. The assistant listens on the mesh address and whoami names it first.
TEST(HomeApiInCore, AMeshAddressOnItsOwnInterfaceIsBoundAndListedFirst) {
    RunningCore core("home_api_enabled: true\nhome_api_port: 0\n");
    const fs::path script = core.home() / "netns.sh";
    testsupport::write_text(script,
                            "set -e\n"
                            "PATH=/usr/sbin:/sbin:/usr/bin:/bin\n"
                            "ip link set lo up\n"
                            "ip link add lan0 type veth peer name lan1\n"
                            "ip addr add 192.168.77.2/24 dev lan0\n"
                            "ip link set lan0 up\n"
                            "ip link set lan1 up\n"
                            "ip route add default via 192.168.77.1\n"
                            "ip link add mesh0 type veth peer name mesh1\n"
                            "ip addr add 100.88.7.9/32 dev mesh0\n"
                            "ip link set mesh0 up\n"
                            "ip link set mesh1 up\n"
                            "exec \"$@\"\n");
    const std::vector<std::string> in_namespace = {"unshare", "-rn", "sh", script.string()};
    std::vector<std::string> probe = in_namespace;
    probe.push_back("true");
    auto tried = process::run(probe, std::chrono::seconds(60));
    if (tried.exit_code != 0) GTEST_SKIP() << "network namespaces are refused here: " << tried.err;

    const int port = core.start(in_namespace, "100.88.7.9");
    ASSERT_NE(port, 0) << core.log_text();
    const std::string master = testsupport::read_text(core.docs() / "home_api" / "device_token");
    auto asked = process::run({"nsenter", "-t", std::to_string(core.pid()), "-U", "-n", "--preserve-credentials", "curl",
                               "-sS", "-H", "Authorization: Bearer " + master,
                               "http://100.88.7.9:" + std::to_string(port) + "/v1/whoami"},
                              std::chrono::seconds(60));
    ASSERT_EQ(asked.exit_code, 0) << asked.err;
    Json whoami = json_text::parse(asked.out);
    ASSERT_TRUE(whoami["mesh_ips"].is_array()) << asked.out;
    ASSERT_FALSE(whoami["mesh_ips"].empty()) << asked.out;
    EXPECT_EQ(whoami["mesh_ips"][0], "100.88.7.9") << asked.out;
    EXPECT_NE(std::find(whoami["mesh_ips"].begin(), whoami["mesh_ips"].end(), Json("192.168.77.2")),
              whoami["mesh_ips"].end())
        << asked.out;
    EXPECT_EQ(core.finish(), 0);
}

namespace {

// The status of a curl request, and its body.
std::pair<int, std::string> curl_answer(const std::vector<std::string>& args) {
    std::vector<std::string> with_status = args;
    with_status.insert(with_status.begin(), {"-w", "\n%{http_code}"});
    const std::string out = curl(with_status);
    const auto nl = out.rfind('\n');
    return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
}

using testsupport::count_of;

const std::string kMasterConfig = "home_api_port: 0\nhome_api_bind_host: 127.0.0.1\nhome_api_token: master-of-tests\n";
const std::string kMasterAuth = "Authorization: Bearer master-of-tests";

}  // namespace

// A phone's requests while its token file cannot be written (a full disk, a read-only
// folder): each is answered, the stamp of its last use waits with one warning, and the first
// request after the folder takes writes again records it.
TEST(HomeApiInCore, APhoneIsAnsweredWhileItsTokenFileCannotBeWritten) {
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only folder" : "full disk");
        RunningCore core(kMasterConfig);
        testsupport::SmallTmpfs data(core.docs() / "home_api");
        if (!data.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << data.error();
        const int port = core.start();
        ASSERT_NE(port, 0) << core.log_text();
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        const Json issued = json_text::parse(
            curl({"-X", "POST", "-H", kMasterAuth, "-d", "{\"device_name\": \"Phone\"}", base + "/v1/admin/tokens"}));
        const std::string auth = "Authorization: Bearer " + issued.at("token").get<std::string>();
        const fs::path tokens = core.docs() / "home_api" / "device_tokens.json";
        const std::string before = testsupport::read_text(tokens);
        if (read_only) ASSERT_TRUE(data.make_read_only());
        else data.fill();

        // Three requests in three different seconds: each would change the stamp.
        for (const char* path : {"/v1/whoami", "/v1/conversations", "/v1/whoami"}) {
            SCOPED_TRACE(path);
            const auto [status, body] = curl_answer({"-H", auth, base + path});
            EXPECT_EQ(status, 200) << body;
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        }
        EXPECT_EQ(testsupport::read_text(tokens), before);
        const std::string warning = "Device token use not recorded (kept for a later request): cannot write " +
                                    tokens.string() + ": " +
                                    (read_only ? "Read-only file system" : "No space left on device");
        EXPECT_EQ(count_of(core.log_text(), warning), 1u) << core.log_text();

        if (read_only) ASSERT_TRUE(data.make_writable());
        else fs::remove(core.docs() / "home_api" / "filler");
        EXPECT_EQ(curl_answer({"-H", auth, base + "/v1/whoami"}).first, 200);
        const Json stamped = json_text::parse(testsupport::read_text(tokens));
        ASSERT_EQ(stamped.size(), 1u);
        EXPECT_TRUE(stamped[0]["last_used_at"].is_string()) << stamped.dump();
        EXPECT_EQ(core.finish(), 0);
    }
}

// A link planted at the token list's temporary name, to a file outside the data folder: the
// next issue writes neither through it nor makes the list a link; the file outside stays.
TEST(HomeApiInCore, ALinkAtTheTokenListsTemporaryNameIsNotWrittenThrough) {
    RunningCore core(kMasterConfig);
    const fs::path data = core.docs() / "home_api";
    const fs::path outside = core.docs().parent_path() / "notes.txt";
    testsupport::write_text(outside, "my notes\n");
    const int port = core.start();
    ASSERT_NE(port, 0) << core.log_text();
    fs::create_symlink(outside, data / "device_tokens.json.tmp");

    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const auto [status, body] =
        curl_answer({"-X", "POST", "-H", kMasterAuth, "-d", "{\"device_name\": \"Phone\"}", base + "/v1/admin/tokens"});
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(testsupport::read_text(outside), "my notes\n");
    EXPECT_FALSE(fs::is_symlink(data / "device_tokens.json"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "device_tokens.json.tmp")));
    const Json list = json_text::parse(testsupport::read_text(data / "device_tokens.json"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["device_name"], "Phone");
    EXPECT_EQ(core.finish(), 0);
}

// No room in the data folder for a new master token: the API still starts and answers on it
// for this run, and the user is warned, with the token file named, that it was not kept.
TEST(HomeApiInCore, AMasterTokenThatCannotBeSavedIsAWarningNamingItsFile) {
    RunningCore core("home_api_port: 0\nhome_api_bind_host: 127.0.0.1\n");
    testsupport::SmallTmpfs data(core.docs() / "home_api");
    if (!data.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << data.error();
    data.fill();
    const int port = core.start();
    ASSERT_NE(port, 0) << core.log_text();
    const fs::path token_file = core.docs() / "home_api" / "device_token";
    const std::string warning = "| WARNING | Home API: could not save the master token to " + token_file.string() +
                                ": ";
    const std::string log = core.log_text();
    const auto at = log.find(warning);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
    EXPECT_NE(line.find("the token in use is not kept"), std::string::npos) << line;
    EXPECT_TRUE(!fs::exists(token_file) || text::strip(testsupport::read_text(token_file)).empty());
    EXPECT_EQ(log.find("pldev_"), std::string::npos);  // the token itself is never logged
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(curl_answer({base + "/v1/health"}).first, 200);
    EXPECT_EQ(core.finish(), 0);
}

namespace {

using testsupport::eventually;

// curl run inside the network namespace of process `pid`.
std::vector<std::string> curl_in(pid_t pid, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"nsenter", "-t", std::to_string(pid), "-U", "-n", "--preserve-credentials", "curl",
                                     "-sS"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

// The first conversation as the README tells it: one model server on 8080, no --llm-url, so
// the secondary (for messages with a reading word) is 8081, where nobody started one. Typed
// turns and phone messages with such words are answered by the primary, each road saying so
// once in zandrel.log; a secondary started later is asked again, and one that goes away again
// is told again. All in a network namespace of its own, where those ports are free.
TEST(HomeApiInCore, ReadingWordsAreAnsweredByThePrimaryWhileNothingListensAtTheSecondary) {
    RunningCore core(kMasterConfig);
    const fs::path script = core.home() / "netns.sh";
    testsupport::write_text(script,
                            "PATH=/usr/sbin:/sbin:/usr/bin:/bin\n"
                            "ip link set lo up || exit 7\n"
                            "standin=$1; shift\n"
                            "\"$standin\" --answer 'The primary answers.' --port 8080 &\n"
                            "llm=$!\n"
                            "trap 'kill $llm' EXIT\n"
                            "i=0\n"
                            "until curl -sf -o /dev/null http://127.0.0.1:8080/health; do\n"
                            "  i=$((i+1)); [ $i -lt 600 ] || exit 8; sleep 0.1\n"
                            "done\n"
                            "\"$@\"\n");
    const std::vector<std::string> in_namespace = {"unshare", "-rn", "sh", script.string(), LLAMA_STANDIN};
    auto tried = process::run({"unshare", "-rn", "sh", "-c", "PATH=/usr/sbin:/sbin:$PATH; ip link set lo up"},
                              std::chrono::seconds(60));
    if (tried.exit_code != 0) GTEST_SKIP() << "network namespaces are refused here: " << tried.err;

    const int port = core.start(in_namespace);
    ASSERT_NE(port, 0) << core.log_text();
    const pid_t ns = core.pid();
    const std::string chat_url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat";
    const std::string typed_line = "The secondary LLM server at http://127.0.0.1:8081 cannot be reached: its requests go "
                                   "to the primary at http://127.0.0.1:8080 until it answers";
    const std::string phone_line = "The secondary LLM server at http://127.0.0.1:8081 cannot be reached: the phone's "
                                   "requests go to the primary at http://127.0.0.1:8080 until it answers";
    // A typed line, and the reply the text prompt shows for it.
    auto typed_turn = [&](const std::string& line, const std::string& answer) {
        SCOPED_TRACE("typed: " + line);
        const std::size_t from = core.out_text().size();
        ASSERT_TRUE(core.type(line));
        ASSERT_TRUE(eventually([&] { return core.out_text().find("Tavio: ", from) != std::string::npos; }))
            << core.out_text();
        const std::string said = core.out_text().substr(from);
        EXPECT_NE(said.find("Tavio: " + answer + "\n"), std::string::npos) << said;
    };
    // A phone message on one road, and the reply it gets and stores.
    auto phone_turn = [&](const std::string& message, bool stream, const std::string& answer) {
        SCOPED_TRACE(std::string("phone, ") + (stream ? "streamed: " : "json: ") + message);
        Json body = Json::object({{"message", message}, {"stream", stream}});
        auto r = process::run(curl_in(ns, {"-H", kMasterAuth, "-d", body.dump(), chat_url}), std::chrono::seconds(60));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        if (stream) {
            EXPECT_NE(r.out.find("\"type\": \"done\""), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\"reply\": \"" + answer + "\""), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(json_text::parse(r.out).value("reply", ""), answer) << r.out;
        }
    };

    typed_turn("already done with the dishes?", "The primary answers.");
    typed_turn("please explain the weather", "The primary answers.");
    phone_turn("read this page", false, "The primary answers.");
    phone_turn("summarize my day", true, "The primary answers.");
    EXPECT_EQ(count_of(core.log_text(), "INFO | " + typed_line), 1u) << core.log_text();
    EXPECT_EQ(count_of(core.log_text(), "INFO | " + phone_line), 1u) << core.log_text();
    EXPECT_EQ(count_of(core.log_text(), "ERROR | Failed to reach http://127.0.0.1:8081"), 0u) << core.log_text();

    // The secondary, started now, takes the reading messages again.
    process::SpawnOptions quiet;
    quiet.stdout_mode = (core.home() / "secondary.out").string();
    quiet.stderr_mode = (core.home() / "secondary.err").string();
    process::Child secondary =
        process::spawn({"nsenter", "-t", std::to_string(ns), "-U", "-n", "--preserve-credentials", LLAMA_STANDIN,
                        "--answer", "The secondary answers.", "--port", "8081"},
                       quiet);
    ASSERT_TRUE(eventually([&] {
        return process::run(curl_in(ns, {"-f", "-o", "/dev/null", "http://127.0.0.1:8081/health"}),
                            std::chrono::seconds(30))
                   .exit_code == 0;
    }));
    typed_turn("read me a story", "The secondary answers.");
    phone_turn("explain the tides", false, "The secondary answers.");
    phone_turn("which book next", true, "The secondary answers.");
    typed_turn("hello there", "The primary answers.");

    // Gone again: the primary answers once more, and the log says it again.
    secondary.kill();
    secondary.wait(std::chrono::seconds(60));
    typed_turn("a chapter a day", "The primary answers.");
    phone_turn("one more page", false, "The primary answers.");
    EXPECT_EQ(count_of(core.log_text(), "INFO | " + typed_line), 2u) << core.log_text();
    EXPECT_EQ(count_of(core.log_text(), "INFO | " + phone_line), 2u) << core.log_text();
    EXPECT_EQ(core.finish(), 0) << core.log_text();
}
