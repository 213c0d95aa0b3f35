// A scripted MCP server for the connector tests: newline-delimited JSON-RPC 2.0 on stdio.
//
// Options:
//   --ignore-sigterm          survive SIGTERM (only SIGKILL ends it)
//   --linger                  keep running after standard input ends
//   --eof-file FILE           write FILE once standard input has ended
//   --mail-dir DIR            serve listAccounts / listFolders / searchMessages over DIR/*.mbox
//   --mail-text-error         answer searchMessages with a plain-text error
//   --total-as-text           report totalMatches as a JSON text
//   --startup-notifications N write N notifications before reading anything
//   --notify-forever          write notifications without end (a flooding child)
//   --tools-json JSON         answer tools/list with this result object
//   --stall-calls FILE        answer no tools/call: write this process's id to FILE, then hang
//                             without reading anything more
//   --stall-ms N              ... for N ms only, then answer and go on
//   --call-error JSON         answer every tools/call with a JSON-RPC error whose message is
//                             this JSON text value (so control characters fit in argv)
//   --call-error-pad N        ... followed by N letters
//   --pid-file FILE           write this process's id to FILE (then a line end) at start
// Tools (tools/call): echo, env, sleep {ms}, big {bytes}, raw {lines}, notify {count},
// flood_stderr {bytes}, crash, error {message}, tool_error {text}, result {result}, and the
// mail bridge's three tools with --mail-dir. In raw lines "{id}" stands for the request id, a line "{pad:N}" for N letters,
// and a line "{sleep:N}" pauses N ms.
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

struct Options {
    bool linger = false;
    std::string eof_file;
    std::string mail_dir;
    bool mail_text_error = false;
    bool total_as_text = false;
    int startup_notifications = 0;
    bool notify_forever = false;
    std::string tools_json;
    std::string stall_marker;
    int stall_ms = -1;
    std::optional<std::string> call_error;
    std::size_t call_error_pad = 0;
};

std::mutex out_mu;

void write_line(const std::string& line) {
    std::lock_guard lock(out_mu);
    std::string out = line + "\n";
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(1, out.data() + done, out.size() - done);
        if (n <= 0) std::exit(0);
        done += static_cast<std::size_t>(n);
    }
}

void send(const Json& j) { write_line(j.dump()); }

Json text_result(const std::string& text) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
}

void answer(const Json& id, const Json& result) { send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}); }

void notification(int i) {
    send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}, {"data", i}}}});
}

// ---- mail fixtures ----------------------------------------------------------------------

struct Message {
    std::string from, subject, date, body;
};

std::vector<Message> read_mbox(const fs::path& file) {
    std::ifstream in(file);
    std::vector<Message> out;
    std::string line;
    bool in_body = false;
    while (std::getline(in, line)) {
        if (line.rfind("From ", 0) == 0) {
            out.emplace_back();
            in_body = false;
            continue;
        }
        if (out.empty()) continue;
        Message& m = out.back();
        if (!in_body) {
            if (line.empty()) in_body = true;
            else if (line.rfind("From: ", 0) == 0) m.from = line.substr(6);
            else if (line.rfind("Subject: ", 0) == 0) m.subject = line.substr(9);
            else if (line.rfind("Date: ", 0) == 0) m.date = line.substr(6);
        } else {
            m.body += line + "\n";
        }
    }
    return out;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

Json mail_tool(const Options& o, const std::string& name, const Json& args) {
    if (name == "listAccounts") return text_result(Json{{"accounts", {{{"id", "account1"}, {"name", "Local Folders"}}}}}.dump());
    if (name == "listFolders") {
        Json folders = Json::array();
        for (const auto& e : fs::directory_iterator(o.mail_dir))
            if (e.path().extension() == ".mbox")
                folders.push_back({{"name", e.path().stem().string()}, {"path", "Local Folders/" + e.path().stem().string()}});
        return text_result(Json{{"folders", folders}}.dump());
    }
    if (o.mail_text_error) return text_result("Error: Thunderbird is not running");
    std::string folder = args.value("folderPath", "");
    std::string query = lower(args.value("query", ""));
    int max = args.value("maxResults", 20);
    std::string stem = folder.substr(folder.rfind('/') + 1);
    Json rows = Json::array();
    int total = 0;
    for (const auto& m : read_mbox(fs::path(o.mail_dir) / (stem + ".mbox"))) {
        if (!query.empty() && lower(m.subject + m.from + m.body).find(query) == std::string::npos) continue;
        ++total;
        if (static_cast<int>(rows.size()) < max)
            rows.push_back({{"subject", m.subject}, {"author", m.from}, {"date", m.date}, {"preview", m.body}});
    }
    Json totals = o.total_as_text ? Json(std::to_string(total)) : Json(total);
    return text_result(Json{{"messages", rows}, {"totalMatches", totals}}.dump());
}

// ---- scripted tools ---------------------------------------------------------------------

std::string environment_json() {
    Json env = Json::object();
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return env.dump();
}

// Writes one answer line of exactly `bytes` bytes before its line end.
void big_answer(const Json& id, std::size_t bytes) {
    std::string head = Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", text_result("")}}.dump();
    // head ends with ...,"text":""}]}}; put the padding inside the empty text.
    std::size_t at = head.rfind("\"\"") + 1;
    std::size_t pad = bytes > head.size() ? bytes - head.size() : 0;
    head.insert(at, std::string(pad, 'x'));
    write_line(head);
}

void call_tool(const Options& o, const Json& id, const Json& params) {
    if (o.call_error) {
        std::string message = *o.call_error + std::string(o.call_error_pad, 'x');
        return send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", message}}}});
    }
    if (!o.stall_marker.empty()) {
        std::ofstream(o.stall_marker) << ::getpid() << "\n";
        if (o.stall_ms < 0)
            for (;;) pause();
        std::this_thread::sleep_for(std::chrono::milliseconds(o.stall_ms));
    }
    std::string name = params.value("name", "");
    Json args = params.contains("arguments") ? params["arguments"] : Json::object();
    if (!o.mail_dir.empty() && (name == "listAccounts" || name == "listFolders" || name == "searchMessages"))
        return answer(id, mail_tool(o, name, args));
    if (name == "echo") return answer(id, text_result(args.dump()));
    if (name == "env") return answer(id, text_result(environment_json()));
    if (name == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
        return answer(id, text_result("slept"));
    }
    if (name == "big") return big_answer(id, args.value("bytes", 0u));
    if (name == "raw") {
        for (const auto& l : args["lines"]) {
            std::string line = l.get<std::string>();
            if (line.rfind("{pad:", 0) == 0) line = std::string(std::stoul(line.substr(5)), 'z');
            if (line.rfind("{sleep:", 0) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(line.substr(7))));
                continue;
            }
            for (auto p = line.find("{id}"); p != std::string::npos; p = line.find("{id}")) line.replace(p, 4, id.dump());
            write_line(line);
        }
        return;
    }
    if (name == "notify") {
        for (int i = 0; i < args.value("count", 0); ++i) notification(i);
        return answer(id, text_result("notified"));
    }
    if (name == "flood_stderr") {
        std::string chunk(65536, 'e');
        for (std::size_t left = args.value("bytes", 0u); left > 0;) {
            std::size_t n = std::min(left, chunk.size());
            if (::write(2, chunk.data(), n) <= 0) break;
            left -= n;
        }
        return answer(id, text_result("flooded"));
    }
    if (name == "crash") std::_Exit(3);
    if (name == "error")
        return send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", args.value("message", "boom")}}}});
    if (name == "tool_error") {
        Json r = text_result(args.value("text", ""));
        if (args.value("text", "").empty()) r["content"] = Json::array();
        r["isError"] = true;
        return answer(id, r);
    }
    if (name == "result") return send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", args["result"]}});
    answer(id, Json{{"content", {{{"type", "text"}, {"text", "unknown tool " + name}}}}, {"isError", true}});
}

Json tool_list() {
    Json tools = Json::array();
    for (const char* n : {"echo", "env", "sleep", "big", "raw", "notify", "flood_stderr", "crash", "error", "tool_error", "result"})
        tools.push_back({{"name", n}, {"description", std::string("scripted ") + n}, {"inputSchema", {{"type", "object"}}}});
    return Json{{"tools", tools}, {"nextCursor", "page-2"}};
}

void handle(const Options& o, const Json& msg) {
    if (!msg.contains("id")) return;  // notifications
    const Json& id = msg["id"];
    std::string method = msg.value("method", "");
    if (method == "initialize")
        return answer(id, {{"protocolVersion", "2025-06-18"},
                           {"capabilities", {{"tools", Json::object()}}},
                           {"serverInfo", {{"name", "scripted-mcp"}, {"version", "1"}}}});
    if (method == "tools/list") return answer(id, o.tools_json.empty() ? tool_list() : Json::parse(o.tools_json));
    if (method == "tools/call") return call_tool(o, id, msg.value("params", Json::object()));
    send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "method not found"}}}});
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--ignore-sigterm") std::signal(SIGTERM, SIG_IGN);
        else if (a == "--linger") o.linger = true;
        else if (a == "--eof-file" && i + 1 < argc) o.eof_file = argv[++i];
        else if (a == "--mail-dir" && i + 1 < argc) o.mail_dir = argv[++i];
        else if (a == "--mail-text-error") o.mail_text_error = true;
        else if (a == "--total-as-text") o.total_as_text = true;
        else if (a == "--startup-notifications" && i + 1 < argc) o.startup_notifications = std::atoi(argv[++i]);
        else if (a == "--notify-forever") o.notify_forever = true;
        else if (a == "--tools-json" && i + 1 < argc) o.tools_json = argv[++i];
        else if (a == "--stall-calls" && i + 1 < argc) o.stall_marker = argv[++i];
        else if (a == "--stall-ms" && i + 1 < argc) o.stall_ms = std::atoi(argv[++i]);
        else if (a == "--call-error" && i + 1 < argc) o.call_error = Json::parse(argv[++i]).get<std::string>();
        else if (a == "--call-error-pad" && i + 1 < argc) o.call_error_pad = std::stoul(argv[++i]);
        else if (a == "--pid-file" && i + 1 < argc) std::ofstream(argv[++i]) << ::getpid() << "\n";
    }
    std::signal(SIGPIPE, SIG_DFL);
    for (int i = 0; i < o.startup_notifications; ++i) notification(i);
    if (o.notify_forever) {
        std::thread([] {
            for (int i = 0;; ++i) notification(i);
        }).detach();
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        auto msg = Json::parse(line, nullptr, false);
        if (msg.is_discarded() || !msg.is_object()) continue;
        handle(o, msg);
    }
    if (!o.eof_file.empty()) std::ofstream(o.eof_file) << "eof\n";
    while (o.linger) pause();
    return 0;
}
