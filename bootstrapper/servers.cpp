/*
 * Turns descriptions of loopback servers into child processes and polls each over HTTP until it
 * answers. The spec functions fill a ServerSpec, start() gives it a port and a child, and
 * wait_ready() polls that child and may start the same spec again, so it needs the spec the server
 * came from. Ports handed out stay in taken_ for the life of the ServerStarter, which keeps the
 * servers of one launch apart. The later part finds installed models and search packages and edits
 * a settings file line by line, so that comments and layout outside the changed lines survive.
 */
#include "bootstrapper/servers.h"

#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/http_client.h"
#include "platform/loopback_ports.h"
#include "platform/text.h"

#include <algorithm>
#include <csignal>
#include <system_error>
#include <thread>

namespace boot {

namespace {

using Clock = std::chrono::steady_clock;
// Short: the pause is the delay between a server becoming ready and zandrel-core starting.
constexpr std::chrono::milliseconds READY_PAUSE{25};
// One probe may block for about this long, so a stop request or a passed deadline can be noticed
// that much later.
constexpr std::chrono::milliseconds READY_REQUEST_TIMEOUT{2000};
constexpr std::chrono::seconds STOP_GRACE{10};

// An argument is replaced when it is exactly "{port}"; "--port={port}" would go through unchanged,
// so specs give the flag and its value as two arguments.
std::vector<std::string> with_port(const std::vector<std::string>& argv, int port) {
    std::vector<std::string> out = argv;
    for (auto& a : out)
        if (a == "{port}") a = std::to_string(port);
    return out;
}

// llama-server: "couldn't bind HTTP server socket"; whisper-server: "couldn't bind to server
// socket"; Python servers: "Address already in use".
bool says_bind_failed(const std::string& line) {
    // The phrases below are in lower case, so the line has to be lowered before the search.
    const std::string l = text::lower(line);
    for (const char* failed : {"couldn't bind", "could not bind", "cannot bind", "failed to bind",
                               "address already in use"})
        if (l.find(failed) != std::string::npos) return true;
    return false;
}

// find_searxng checks these two paths and searxng_spec uses them, so what was found is what gets
// started.
fs::path searxng_python(const fs::path& dir) { return dir / "bin" / "python3"; }
fs::path searxng_settings(const fs::path& dir) { return dir / "settings.yml"; }

}  // namespace

// Searches the window of PORTS_TRIED ports from first_port and resumes one past any port that is
// free but taken or reserved. With first_port 8080, 8080 in taken_ and 8082 in keep_free, the
// result is 8081, or 8083 when another program holds 8081. The count passed on shrinks as `from`
// grows, so the window still ends at 8129.
std::optional<int> ServerStarter::free_port(const ServerSpec& spec) {
    const int first = spec.first_port;
    for (int from = first; from < first + PORTS_TRIED;) {
        auto port = loopback_ports::first_bindable(from, first + PORTS_TRIED - from);
        if (!port) return std::nullopt;
        if (!taken_.count(*port) && !spec.keep_free.count(*port)) return port;
        from = *port + 1;
    }
    return std::nullopt;
}

std::optional<StartedServer> ServerStarter::start(const ServerSpec& spec) {
    if (stop_.load()) return std::nullopt;  // the launch is being stopped: nothing new starts
    auto port = free_port(spec);
    if (!port) {
        say_(text::format("No free port for %s on 127.0.0.1 from %d to %d; it is not started.", spec.name.c_str(),
                          spec.first_port, spec.first_port + PORTS_TRIED - 1));
        return std::nullopt;
    }
    StartedServer s;
    s.name = spec.name;
    s.port = *port;
    s.base_url = "http://127.0.0.1:" + std::to_string(*port);
    s.out_log = logs_dir_ / (spec.log_stem + ".out.log");
    s.err_log = logs_dir_ / (spec.log_stem + ".err.log");
    // Runs before the child exists, because a server reads its settings as it starts. A failure
    // here leaves the port out of taken_.
    if (spec.prepare) {
        try {
            spec.prepare(*port);
        } catch (const std::exception& e) {
            say_("Cannot prepare " + spec.name + ": " + e.what());
            return std::nullopt;
        }
    }
    process::SpawnOptions opts;
    opts.cwd = spec.cwd;
    // As with arguments, the whole value has to be "{port}" to be replaced.
    for (const auto& [k, v] : spec.env) opts.env_overrides[k] = v == "{port}" ? std::to_string(*port) : v;
    opts.stdout_mode = s.out_log.string();
    opts.stderr_mode = s.err_log.string();
    // A second attempt writes to the same two files. Starting them afresh keeps lost_its_port from
    // finding the bind failure of an earlier attempt.
    opts.append_output = false;
    // A server keeps nothing a clean stop would save, and llama-server that gets SIGTERM while
    // it answers a request waits for that answer for ever: when KELVA-AI dies, kill it.
    opts.parent_death_signal = SIGKILL;
    try {
        // A folder that cannot be created is not reported here; the start is still attempted.
        std::error_code ec;
        fs::create_directories(logs_dir_, ec);
        s.id = children_.start(spec.name, with_port(spec.argv, *port), opts);
    } catch (const std::exception& e) {
        say_("Cannot start " + spec.name + ": " + e.what());
        return std::nullopt;
    }
    // Until the child has bound the port it still looks free to first_bindable, so without this
    // entry the next server could be given the same one.
    taken_.insert(*port);
    say_(text::format("Starting %s on %s", spec.name.c_str(), s.base_url.c_str()));
    return s;
}

// Each attempt has the full ready_limit of its own. With PORT_ATTEMPTS at 3 there are at most two
// restarts, after which a lost port is reported like a crash.
bool ServerStarter::wait_ready(StartedServer& server, const ServerSpec& spec) {
    for (int attempt = 1;; ++attempt) {
        const WaitEnd end = wait_once(server, spec);
        // GaveUp needs nothing more here: wait_once has already stopped the child. Ended is the
        // one result that can lead to a restart.
        if (end != WaitEnd::Ended) return end == WaitEnd::Ready;
        say_(text::format("%s ended before it was ready (exit code %d).", server.name.c_str(),
                          children_.exit_code(server.id).value_or(-1)));
        // Someone took the port between the check and the server's own bind: the next one.
        if (attempt < PORT_ATTEMPTS && lost_its_port(server)) {
            say_(text::format("Port %d is taken; starting %s on the next free port.", server.port, server.name.c_str()));
            // The lost port is still in taken_, so the search passes over it. The logs had to be
            // examined before this call, since the new child overwrites them.
            auto again = start(spec);
            if (!again) return false;
            server = std::move(*again);
            continue;
        }
        show_tail(server);
        return false;
    }
}

// A live listener holds the port now, or the server's own output says its bind failed. A
// server that merely crashed leaves the port in TIME_WAIT at most (when a readiness probe was
// connected), which neither counts: starting it again would only crash again elsewhere.
bool ServerStarter::lost_its_port(const StartedServer& server) {
    // wait_once has seen the child end, so a listener on the port now is not that child.
    if (!loopback_ports::listener_uids(server.port).empty()) return true;
    for (const fs::path& log : {server.err_log, server.out_log})
        for (const auto& line : fs_util::last_lines(log, TAIL_LINES))
            if (says_bind_failed(line)) return true;
    return false;
}

// Each round checks the child, then probes, then looks at the deadline. A child seen to have ended
// is thus reported as such even if another program answers on its port, and a server that answers
// on the last probe still counts as ready.
ServerStarter::WaitEnd ServerStarter::wait_once(StartedServer& server, const ServerSpec& spec) {
    const auto deadline = Clock::now() + spec.ready_limit;
    const std::string url = server.base_url + spec.ready_path;
    while (!stop_.load()) {
        if (!children_.running(server.id)) return WaitEnd::Ended;
        // Any other status means another round; llama-server, for one, answers /health with 503
        // while it loads its model.
        if (http::get(url, READY_REQUEST_TIMEOUT).status == 200) {
            server.ready = true;
            say_(server.name + " is ready on " + server.base_url);
            return WaitEnd::Ready;
        }
        if (Clock::now() >= deadline) {
            say_(text::format("%s did not become ready within %lld s; stopping it.", server.name.c_str(),
                              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(spec.ready_limit).count())));
            // Stopped before the tail is read, so that what the child writes while ending can
            // appear in it.
            children_.stop(server.id, STOP_GRACE);
            show_tail(server);
            return WaitEnd::GaveUp;
        }
        std::this_thread::sleep_for(READY_PAUSE);
    }
    // The loop was left because of a stop request. The server did not fail, so there is no message
    // and no log tail.
    children_.stop(server.id, STOP_GRACE);
    return WaitEnd::GaveUp;
}

// The error log comes first, and the first log with any lines is the one shown; standard output
// appears when the error log is empty.
void ServerStarter::show_tail(const StartedServer& server) {
    for (const fs::path& log : {server.err_log, server.out_log}) {
        auto lines = fs_util::last_lines(log, TAIL_LINES);
        if (lines.empty()) continue;
        say_("Last lines of " + log.string() + ":");
        for (const auto& l : lines) say_("  | " + l);
        return;
    }
    say_("(" + server.name + " wrote no output)");
}

// The role goes into the log stem as well as the name, so two llama servers of one launch need
// different roles or they would write to the same files.
ServerSpec llama_spec(const fs::path& program, const fs::path& model, const std::string& role, int first_port) {
    ServerSpec s;
    s.name = "llama-server (" + role + ")";
    s.log_stem = "llama-server-" + role;
    s.argv = {program.string(), "--host", "127.0.0.1", "--port", "{port}", "--model", model.string()};
    s.cwd = program.parent_path();  // its libraries sit beside it
    s.ready_path = "/health";
    s.first_port = first_port;
    // With no speech server of ours, zandrel-core still looks for one there (the user's own).
    s.keep_free = {WHISPER_FIRST_PORT};
    s.ready_limit = LLAMA_READY_LIMIT;
    return s;
}

// The search begins at the port llama_spec keeps free, so a language model started earlier does
// not push this server off it.
ServerSpec whisper_spec(const fs::path& program, const fs::path& model) {
    ServerSpec s;
    s.name = "whisper-server";
    s.log_stem = "whisper-server";
    s.argv = {program.string(), "--host", "127.0.0.1", "--port", "{port}", "--model", model.string()};
    s.ready_path = "/health";
    s.first_port = WHISPER_FIRST_PORT;
    s.ready_limit = OTHER_READY_LIMIT;
    return s;
}

// The port travels in the environment here, where start() fills in "{port}"; the arguments do not
// carry it.
ServerSpec searxng_spec(const fs::path& searxng_dir) {
    ServerSpec s;
    s.name = "SearXNG";
    s.log_stem = "searxng";
    s.argv = {searxng_python(searxng_dir).string(), "-m", "searx.webapp"};
    s.env = {{"SEARXNG_SETTINGS_PATH", searxng_settings(searxng_dir).string()},
             {"SEARXNG_BIND_ADDRESS", "127.0.0.1"},
             {"SEARXNG_PORT", "{port}"}};
    s.cwd = searxng_dir;
    s.ready_path = "/healthz";
    s.first_port = SEARXNG_FIRST_PORT;
    s.ready_limit = OTHER_READY_LIMIT;
    return s;
}

// Pairs compare by lower-cased name first, so the folder's own order does not matter:
// "GGML-base.bin" wins over "ggml-tiny.bin". A folder that cannot be read gives no value.
std::optional<fs::path> find_whisper_model(const fs::path& models_dir) {
    std::vector<std::pair<std::string, fs::path>> found;
    std::error_code ec;
    for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string lower = text::lower(it->path().filename().string());
        // Has its own error code, as a failure on one file must not set `ec` and end the whole
        // scan.
        std::error_code fec;
        if (lower.starts_with("ggml-") && lower.ends_with(".bin") && fs::is_regular_file(it->path(), fec))
            found.emplace_back(lower, it->path());
    }
    if (found.empty()) return std::nullopt;
    return std::min_element(found.begin(), found.end())->second;
}

std::optional<fs::path> find_searxng(const fs::path& data_dir) {
    fs::path dir = data_dir / "searxng";
    std::error_code ec;
    // is_regular_file follows symbolic links, so the python3 link of a virtual environment counts
    // while its target exists.
    if (fs::is_regular_file(searxng_python(dir), ec) && fs::is_regular_file(searxng_settings(dir), ec)) return dir;
    return std::nullopt;
}

// The engine folder is not checked; when it is missing, engines_fetching_at_start returns an empty
// set.
bool SearxPackage::installed() const {
    std::error_code ec;
    return fs::is_regular_file(python, ec) && fs::is_regular_file(module, ec) && fs::is_regular_file(settings, ec);
}

fs::path searx_settings_path(const fs::path& data_dir) { return data_dir / "searx" / "settings.yml"; }

namespace {

// Blank lines and comments do not count, so they can stand between members without ending the
// section.
bool is_top_level(const std::string& line) { return !line.empty() && line[0] != ' ' && line[0] != '#'; }

// The key of a member line directly inside a top-level section ("    port : 8888" gives "port").
std::string member_key(const std::string& line) {
    // Exactly four spaces are required, so nested lines give no key. A commented-out "    #port :
    // 1" gives "#port", which does not match "port".
    std::size_t at = line.find_first_not_of(' ');
    if (at != 4) return "";
    std::size_t end = line.find_first_of(" :", at);
    return end == std::string::npos ? "" : line.substr(at, end - at);
}

// The settings text with the members of `section` named in `values` replaced, or added at
// the section's start when it lacks them.
std::string with_members(const std::string& text, const std::string& section,
                         const std::vector<std::pair<std::string, std::string>>& values) {
    // Two passes are needed because missing members go directly under the section header, before
    // the lines that would show whether they exist. A text without the section comes back with
    // nothing added.
    const std::vector<std::string> lines = text::split(text, "\n");
    auto value_of = [&](const std::string& key) {
        auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == key; });
        return it == values.end() ? nullptr : &it->second;
    };
    std::set<std::string> present;
    bool inside = false;
    for (const auto& line : lines) {
        if (is_top_level(line)) inside = text::strip(line) == section + ":";
        if (inside && value_of(member_key(line))) present.insert(member_key(line));
    }
    std::vector<std::string> out;
    inside = false;
    for (const auto& line : lines) {
        if (is_top_level(line)) inside = text::strip(line) == section + ":";
        const std::string* value = inside ? value_of(member_key(line)) : nullptr;
        // The value is inserted as raw YAML, so the caller does any quoting. The rest of the old
        // line goes, including a comment at its end.
        out.push_back(value ? "    " + member_key(line) + " : " + *value : line);
        // Inside the section the one top-level line is its own header.
        if (inside && is_top_level(line))
            for (const auto& [k, v] : values)
                if (!present.count(k)) out.push_back("    " + k + " : " + v);
    }
    return text::join(out, "\n");
}

// An engine list member line ("    engine : wikidata") split into key and value; the key is
// empty for anything else (comments, deeper lines).
std::pair<std::string, std::string> engine_member(const std::string& line) {
    // The key has to start in the fifth column, which is why close_item rewrites the "  - " line
    // of an entry before passing it here.
    if (line.rfind("    ", 0) != 0 || line.size() < 5 || line[4] == ' ' || line[4] == '#' || line[4] == '-') return {};
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return {};
    std::string key = text::strip(line.substr(4, colon - 4));
    std::string value = text::strip(line.substr(colon + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return {key, value};
}

// The engine list with "inactive : True" added to every engine whose module is in
// `modules`, unless the entry already says whether it is inactive (the user's choice).
std::string with_engines_inactive(const std::string& text, const std::set<std::string>& modules) {
    const std::vector<std::string> lines = text::split(text, "\n");
    std::vector<std::string> out;
    bool in_engines = false;
    std::size_t item_start = 0;  // index in `out` of the current entry's first line
    bool in_item = false;
    // Runs once an entry is complete, because "inactive" may stand below the engine line.
    // Returning at that key leaves the entry as it is.
    auto close_item = [&] {
        if (!in_item) return;
        in_item = false;
        std::optional<std::size_t> engine_line;
        for (std::size_t i = item_start; i < out.size(); ++i) {
            // The dash is replaced by blanks, so "  - engine : bing" is read as the member "
            // engine : bing".
            auto [key, value] = engine_member(i == item_start ? "    " + out[i].substr(4) : out[i]);
            if (key == "inactive") return;
            if (key == "engine" && modules.count(value)) engine_line = i;
        }
        if (engine_line) out.insert(out.begin() + static_cast<std::ptrdiff_t>(*engine_line) + 1, "    inactive : True");
    };
    for (const auto& line : lines) {
        if (is_top_level(line)) {
            close_item();
            in_engines = text::strip(line) == "engines:";
        } else if (in_engines && line.rfind("  - ", 0) == 0) {
            // Has to come before item_start is set: closing may insert a line into `out`, and the
            // new entry's index must count it.
            close_item();
            in_item = true;
            item_start = out.size();
        }
        out.push_back(line);
    }
    // An entry that runs to the end of the text has no later line to close it.
    close_item();
    return text::join(out, "\n");
}

}  // namespace

// Searches the source text without running it. The definition has to begin a line, so an indented
// init method of a class does not count.
std::set<std::string> engines_fetching_at_start(const fs::path& engines_dir) {
    std::set<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(engines_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".py" || p.stem() == "__init__") continue;
        auto source = fs_util::try_read_file(p);
        // searx runs each loaded engine's init() on a thread at start, before any query.
        if (source && (source->rfind("def init(", 0) == 0 || source->find("\ndef init(") != std::string::npos))
            found.insert(p.stem().string());
    }
    return found;
}

void prepare_searx_settings(const SearxPackage& package, const fs::path& settings, int port) {
    std::string current;
    if (auto existing = fs_util::try_read_file(settings)) {
        current = *existing;
    } else {
        auto shipped = fs_util::try_read_file(package.settings);
        if (!shipped) throw std::runtime_error("cannot read " + package.settings.string());
        // Quoted because hex digits can look like a number to YAML, as "12e4" does. The key is
        // made in this branch alone, so later launches keep the stored one.
        current = with_members(*shipped, "server", {{"secret_key", "\"" + crypto::token_hex(32) + "\""}});
        current = with_members(current, "search", {{"formats", "[html, json]"}});
    }
    std::string next = with_members(current, "server", {{"port", std::to_string(port)}, {"bind_address", "\"127.0.0.1\""}});
    next = with_engines_inactive(next, engines_fetching_at_start(package.engines_dir()));
    // The exists test matters on a first launch: shipped settings that already hold the wanted
    // values give equal texts, yet the file still has to be written.
    if (next == current && fs::exists(settings)) return;
    fs::create_directories(settings.parent_path());
    fs_util::AtomicWriteOptions o;
    o.owner_only = true;
    fs_util::atomic_write(settings, next, o);
}

ServerSpec searx_package_spec(const SearxPackage& package, const fs::path& settings) {
    ServerSpec s;
    s.name = "searx";
    s.log_stem = "searx";
    s.argv = {package.python.string(), "-m", "searx.webapp"};
    s.env = {{"SEARX_SETTINGS_PATH", settings.string()}, {"SEARX_BIND_ADDRESS", "127.0.0.1"}};
    // prepare sees to it that this folder exists before the child starts in it.
    s.cwd = settings.parent_path();
    s.ready_path = "/healthz";
    s.first_port = SEARXNG_FIRST_PORT;
    s.ready_limit = OTHER_READY_LIMIT;
    // The port reaches this server through the settings file, so a restart on another port
    // rewrites that file. The captures are copies, so the spec does not depend on the caller's
    // arguments staying alive.
    s.prepare = [package, settings](int port) { prepare_searx_settings(package, settings, port); };
    return s;
}

}  // namespace boot
