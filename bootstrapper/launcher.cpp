/*
 * Carries one launch from start to end on the thread that calls run(): pick the models, start the
 * servers, wait for them, collect the addresses of those that became ready, start zandrel-core
 * with these and poll it until it ends, then stop the servers. The started servers sit in one list
 * that the later steps read; only the run() path touches it, so it has no lock. request_stop() may
 * come from another thread and meets that path through atomics (the stop flag, the core id, the
 * note that the stop was passed on), the guarded child list and a condition variable.
 */
#include "bootstrapper/launcher.h"

#include "bootstrapper/boot_paths.h"
#include "platform/os_layer.h"
#include "platform/shared_data.h"
#include "platform/text.h"

#include <csignal>
#include <cstring>
#include <system_error>

namespace boot {

namespace {

const char* backend_name(shared_data::LlamaBackend b) {
    switch (b) {
        case shared_data::LlamaBackend::Cuda: return "CUDA";
        case shared_data::LlamaBackend::Vulkan: return "Vulkan";
        case shared_data::LlamaBackend::Cpu: return "CPU";
    }
    // Reached only by a value outside the enumerators.
    return "CPU";
}

// Reverses the 128 + signal convention of Children::exit_code: 137 reads as signal 9, while 128
// and below are plain exit codes.
std::string describe_end(int code) {
    if (code > 128) return text::format("was ended by signal %d (%s)", code - 128, ::strsignal(code - 128));
    return text::format("exited with code %d", code);
}

bool is_executable(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

// starter_ keeps working with children_, stop_requested_ and, through the callback, log_. Members
// are built in the order the class declares them, so those three must stay declared before
// starter_.
Launcher::Launcher(LaunchOptions options)
    : opt_(std::move(options)),
      log_(std::make_unique<BootLog>(shared_data::logs_dir(opt_.data_dir) / BOOT_LOG_NAME)),
      starter_(children_, shared_data::logs_dir(opt_.data_dir), [this](const std::string& l) { say(l); },
               stop_requested_) {}

Launcher::~Launcher() = default;

void Launcher::say(const std::string& line) { log_->line(line); }

void Launcher::request_stop(int signal) {
    // Only the first request acts; a second signal returns here without another log line or
    // another round of SIGTERM.
    if (stop_requested_.exchange(true)) return;
    say(text::format("Console closing (%s): stopping what KELVA-AI started.", ::strsignal(signal)));
    // Read after the flag is set; start_core() does the reverse, storing the id and then reading
    // the flag. An id of -1 means zandrel-core is not registered yet.
    long core = core_id_.load();
    // zandrel-core first: it may still use the servers while it shuts down.
    if (core >= 0) {
        if (children_.request_stop(static_cast<Children::Id>(core))) core_stop_passed_ = true;
    } else {
        // No core to protect yet, so servers still loading are told to end at once and the main
        // thread need not wait for them to become ready.
        children_.request_stop_all();
    }
    std::lock_guard lock(wake_mu_);
    wake_.notify_all();
}

// The order matters: addresses are collected only after the wait, because readiness decides which
// are used, and stop_servers() runs on each normal path, whether or not zandrel-core started.
int Launcher::run() {
    say("KELVA-AI starting; shared data folder: " + opt_.data_dir.string());
    ModelPlan plan = choose_models();
    start_llm_servers(plan);
    start_whisper();
    start_searxng();
    wait_until_ready();
    std::optional<Children::Id> core;
    // After a stop nothing starts: no word on what zandrel-core would have been given.
    if (!stop_requested_.load()) {
        Urls urls = collect_urls(plan);
        core = start_core(plan, urls);
    }
    // Without a core the launch counts as failed (1), unless a stop request is the reason, which
    // the check after stop_servers() turns into 0.
    int code = core ? supervise_core(*core) : 1;
    stop_servers();
    if (stop_requested_.load() && !core) code = 0;
    say(text::format("KELVA-AI done (exit code %d).", code));
    return code;
}

ModelPlan Launcher::choose_models() {
    auto ram = os_layer::total_memory_bytes();
    std::string tier;
    if (opt_.tier) {
        tier = *opt_.tier;
        say("Model tier " + tier + " (from the command line).");
    } else {
        // An unreadable memory size is logged as 0.0 GiB and leads to the same tier as a very
        // small machine.
        tier = tier_for_ram(ram);
        say(text::format("Model tier %s (%.1f GiB RAM; large needs %.0f).", tier.c_str(),
                         ram ? static_cast<double>(*ram) / 1073741824.0 : 0.0, shared_data::LARGE_RAM_GIB_MIN));
    }
    fs::path models = shared_data::models_dir(opt_.data_dir);
    // llama-server runs from its own folder: a name relative to ours would not reach it.
    if (opt_.model_override) {
        std::error_code ec;
        fs::path absolute = fs::absolute(*opt_.model_override, ec);
        if (!ec) opt_.model_override = absolute;
    }
    ModelPlan plan = plan_models(models, tier, opt_.model_override, [this](const std::string& l) { say(l); });
    // A named model that is missing does not fall back to an installed one: both slots are
    // cleared, so no language-model server starts.
    if (opt_.model_override && !fs::exists(*opt_.model_override)) {
        say("ZANDREL_MODEL names " + opt_.model_override->string() + ", which does not exist.");
        plan.primary.reset();
        plan.small.reset();
    }
    if (!plan.primary)
        say("No language model in " + models.string() + ": zandrel-core starts without one.");
    return plan;
}

void Launcher::start_llm_servers(const ModelPlan& plan) {
    if (!plan.primary) return;
    fs::path llama = shared_data::llama_dir(opt_.data_dir);
    fs::path program = shared_data::llama_server_program(llama);
    if (!is_executable(program)) {
        say("llama-server not found at " + program.string() + ": zandrel-core starts without a language model.");
        return;
    }
    say(std::string("llama-server build: ") + backend_name(shared_data::llama_build_backend(llama)));
    // Returns the port the server really got, which may differ from first_port. A server that
    // fails to start is not listed, so later steps do not see it.
    auto start = [&](const fs::path& model, const std::string& role, int first_port) -> std::optional<int> {
        ServerSpec spec = llama_spec(program, model, role, first_port);
        say("Model (" + role + "): " + model.string());
        auto s = starter_.start(spec);
        if (!s) return std::nullopt;
        int port = s->port;
        // The port is read before this line because the move empties s.
        servers_.push_back({std::move(spec), std::move(*s), role});
        return port;
    };
    // The role follows the tier, not the file: a large model run by the small tier is still listed
    // as "small". If the first server got port P + 2, the second is given P + 3 as its first port;
    // if the first failed, the second begins one above LLAMA_FIRST_PORT.
    auto large_port = start(*plan.primary, plan.tier == "small" ? "small" : "large", LLAMA_FIRST_PORT);
    if (plan.small) start(*plan.small, "small", large_port ? *large_port + 1 : LLAMA_FIRST_PORT + 1);
}

void Launcher::start_whisper() {
    auto model = find_whisper_model(shared_data::models_dir(opt_.data_dir));
    if (!model) {
        say("No speech-to-text model (ggml-*.bin) in the models folder: whisper-server is not started.");
        return;
    }
    // Unlike llama-server, which is looked up under the shared data folder, this program sits
    // beside KELVA-AI.
    fs::path program = opt_.program_dir / WHISPER_PROGRAM;
    if (!is_executable(program)) {
        say("whisper-server not found at " + program.string() + ": speech-to-text is not started.");
        return;
    }
    ServerSpec spec = whisper_spec(program, *model);
    if (auto s = starter_.start(spec)) servers_.push_back({std::move(spec), std::move(*s), "whisper"});
}

void Launcher::start_searxng() {
    ServerSpec spec;
    SearxPackage package;
    // The copy in the shared data folder wins; the installed package is asked only when there is
    // none.
    if (auto dir = find_searxng(opt_.data_dir)) spec = searxng_spec(*dir);
    else if (package.installed()) spec = searx_package_spec(package, searx_settings_path(opt_.data_dir));
    else return;  // not installed: web search stays off
    if (auto s = starter_.start(spec)) servers_.push_back({std::move(spec), std::move(*s), "searxng"});
}

void Launcher::wait_until_ready() {
    // All servers were started before the first wait, so they load side by side and the total wait
    // is nearer the slowest one than the sum.
    for (auto& p : servers_) {
        if (stop_requested_.load()) return;
        starter_.wait_ready(p.server, p.spec);
    }
}

Launcher::Urls Launcher::collect_urls(ModelPlan& plan) {
    Urls u;
    std::string large, small;
    for (const auto& p : servers_) {
        // A server that did not become ready gets no address here but stays in the list, so
        // stop_servers() still ends it.
        if (!p.server.ready) continue;
        if (p.role == "whisper") u.whisper = p.server.base_url;
        else if (p.role == "searxng") u.searxng = p.server.base_url;
        else (p.role == "large" ? large : small) = p.server.base_url;
    }
    // The main address is the large server's when there is one, else the small one's, so a single
    // working server is enough.
    u.llm = large.empty() ? small : large;
    // Two models only when both servers answer; otherwise the tier of the one that does.
    if (plan.tier == "dual" && !large.empty() && !small.empty()) {
        u.llm_small = small;
    } else if (plan.tier == "dual") {
        // Example: dual with only the small server ready gives llm the small address and tier
        // "small". With neither ready the tier becomes "large" and the message below tells that no
        // server runs.
        plan.tier = large.empty() && !small.empty() ? "small" : "large";
        if (!u.llm.empty())
            say("Only the " + plan.tier + " language-model server is running: zandrel-core runs the " + plan.tier +
                " tier.");
    }
    if (u.llm.empty() && plan.primary) say("No language-model server is running: zandrel-core starts without one.");
    return u;
}

std::optional<Children::Id> Launcher::start_core(const ModelPlan& plan, const Urls& urls) {
    fs::path program = opt_.program_dir / CORE_PROGRAM;
    std::vector<std::string> argv = {program.string()};
    auto add = [&](const char* option, const std::string& value) {
        // An empty value drops the option as well, so zandrel-core is not handed an option without
        // a value.
        if (!value.empty()) argv.insert(argv.end(), {option, value});
    };
    add("--llm-url", urls.llm);
    add("--whisper-url", urls.whisper);
    add("--searxng-url", urls.searxng);
    add("--model-tier", plan.tier);
    add("--default-model", "large");
    argv.push_back("--gui");
    add("--llm-url-small", urls.llm_small);

    process::SpawnOptions opts;
    opts.cwd = opt_.program_dir;
    opts.stdin_mode = opts.stdout_mode = opts.stderr_mode = "inherit";
    try {
        Children::Id id = children_.start(CORE_PROGRAM, argv, opts);
        // Stored before the stop flag is read below. request_stop() sets the flag first and reads
        // the id second, so at least one side sees the other and a stop arriving in between is not
        // lost.
        core_id_.store(static_cast<long>(id));
        say("Started zandrel-core: " + text::join(argv, " "));
        // A close that came just before: the handler signalled every child, or finds no id yet.
        if (stop_requested_.load()) {
            children_.request_stop(id);
            core_stop_passed_ = true;
        }
        return id;
    } catch (const std::exception& e) {
        say(std::string("Cannot start zandrel-core: ") + e.what());
        return std::nullopt;
    }
}

// Polls until the core ends and returns the exit code for KELVA-AI. The grace period is counted
// from the first poll that sees the stop request, not from the signal itself.
int Launcher::supervise_core(Children::Id core) {
    const auto asked_at_none = std::chrono::steady_clock::time_point{};
    auto asked_at = asked_at_none;
    while (children_.running(core)) {
        report_servers_that_ended();
        if (stop_requested_.load()) {
            auto now = std::chrono::steady_clock::now();
            if (asked_at == asked_at_none) asked_at = now;
            if (now - asked_at >= CORE_STOP_GRACE) {
                // With zero grace, stop() follows its SIGTERM with SIGKILL almost at once. The
                // resulting code, 137, is not among those accepted below as a clean stop, so it is
                // logged and returned as it is.
                children_.stop(core, std::chrono::milliseconds(0));
                break;
            }
        }
        std::unique_lock lock(wake_mu_);
        // There is no predicate: a wake-up without cause only repeats the loop, and one that comes
        // before the wait begins costs at most one CORE_POLL.
        wake_.wait_for(lock, CORE_POLL);
    }
    int code = children_.exit_code(core).value_or(1);
    // After the SIGTERM passed on, zandrel-core either ran its shutdown (code 0) or, still
    // loading, had no handler in place yet and ended by that very signal: both stopped as asked.
    if (core_stop_passed_.load() && (code == 0 || code == 128 + SIGTERM)) {
        say("zandrel-core stopped.");
        return 0;
    }
    if (code == 0) say("zandrel-core exited.");
    else say("zandrel-core " + describe_end(code) + ".");
    return code;
}

void Launcher::report_servers_that_ended() {
    for (auto& p : servers_) {
        // Skips servers that did not become ready, since zandrel-core was not given them, and
        // those already reported, so each loss is logged once and not at every poll.
        if (!p.server.ready || p.server.reported_down || children_.running(p.server.id)) continue;
        p.server.reported_down = true;
        say(p.server.name + " on " + p.server.base_url + " " +
            describe_end(children_.exit_code(p.server.id).value_or(-1)) + " while zandrel-core runs; see " +
            p.server.err_log.string());
    }
}

// Stops one server after another, each with up to SERVER_STOP_GRACE before SIGKILL. One that has
// already ended makes stop() return false and gets no line.
void Launcher::stop_servers() {
    for (auto& p : servers_)
        if (children_.stop(p.server.id, SERVER_STOP_GRACE)) say("Stopped " + p.server.name + ".");
}

}  // namespace boot
