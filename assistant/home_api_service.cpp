/*
 * Gathers the Home Node Chat API's options from the app's settings, starts its server on a thread
 * of its own and takes it down again. start_home_api checks the enabling setting, has
 * gather_options read and check the values, then hands the created server to a HomeApiService,
 * whose constructor begins serving. The setting readers throw on a value they cannot use, and
 * start_home_api turns that into a log line and a null result, so a bad setting costs the API and
 * not the program's start. stop_home_api accepts that null, so callers can pass on whatever they
 * were given.
 */
#include "assistant/home_api_service.h"

#include "assistant/app.h"
#include "home_api/zandrel_home_api.h"
#include "platform/fs_util.h"
#include "platform/text.h"
#include "portal/zandrel_morvane.h"

#include <cmath>

namespace zandrel_app {

namespace hapi = zandrel_home_api;

namespace {

// A text setting, trimmed; a value that is not text (a key present with no value included)
// fails the start.
std::string text_setting(const App& app, const std::string& key, const std::string& def = "") {
    Json v = app.config.cfg(key, def);
    if (!v.is_string()) throw std::runtime_error("setting " + key + " is not text");
    return text::strip(v.get<std::string>());
}

// Converts by the value's type: true counts as 1, a fraction is cut toward zero (1024.9 gives
// 1024), and text must parse as an integer. Anything else, null included, throws with the value in
// the message.
long long whole_setting(const App& app, const std::string& key, long long def) {
    Json v = app.config.cfg(key, def);
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
    // Within the range of the result only: a conversion from beyond it is undefined.
    if (v.is_number_float() && std::isfinite(v.get<double>()) && std::fabs(v.get<double>()) < 9.2e18)
        return static_cast<long long>(v.get<double>());
    long long out = 0;
    if (v.is_string() && text::parse_int(v.get<std::string>(), out)) return out;
    throw std::runtime_error("setting " + key + " is not a whole number: " + json_text::dumps_unicode(v));
}

// A port number; 0 lets the system choose a free one. Anything outside would wrap to another
// port at the bind, and a yes/no value would listen on port 1 or any port.
int port_setting(const App& app, const std::string& key, int def) {
    if (Json v = app.config.cfg(key, def); v.is_boolean())
        throw std::runtime_error("setting " + key + " is not a port (0 to 65535): " + json_text::dumps_unicode(v));
    long long port = whole_setting(app, key, def);
    // Checked while still a long long, before the narrowing: 74323, for one, is 65536 + 8787 and
    // would end up as 8787 in 16 bits.
    if (port < 0 || port > 65535)
        throw std::runtime_error("setting " + key + " is not a port (0 to 65535): " + std::to_string(port));
    return static_cast<int>(port);
}

double real_setting(const App& app, const std::string& key, double def) {
    Json v = app.config.cfg(key, def);
    if (auto d = zandrel_config::to_float(v)) return *d;
    throw std::runtime_error("setting " + key + " is not a number: " + json_text::dumps_unicode(v));
}

// The configured token, else the token file's, else a new one stored owner-only.
std::string master_token(App& app, const fs::path& data_dir) {
    std::string token = text_setting(app, "home_api_token");
    if (!token.empty()) return token;
    const fs::path file = data_dir / "device_token";
    try {
        std::error_code ec;
        if (fs::is_regular_file(file, ec)) token = text::strip(fs_util::read_file(file));
    } catch (const std::exception&) {
        // A token file that cannot be read is treated like a missing one: the empty token leads on
        // to a new one, which is then written over that file.
        token.clear();
    }
    if (!token.empty()) return token;
    token = hapi::generate_token();
    try {
        fs::create_directories(data_dir);
        fs_util::AtomicWriteOptions o;
        o.owner_only = true;  // 0600 from its creation, never readable by others
        fs_util::atomic_write(file, token, o);
    } catch (const std::exception& e) {
        // The API still starts, on this token; only it is kept nowhere a user could read it.
        const std::string line = "Home API: could not save the master token to " + file.string() + ": " + e.what() +
                                 "; the token in use is not kept, so nobody can read it and the next start makes "
                                 "a new one.";
        if (app.logger) app.logger->warning(line);
        else app.log(line);
    }
    return token;
}

// The first source that yields text wins: the setting, the portal client's own API address, then
// the built-in host over https. A failure to get the API address only moves on to the next source.
std::string portal_base(App& app) {
    std::string base = text::rstrip_chars(text_setting(app, "home_api_portal_base"), "/");
    if (!base.empty()) return base;
    std::string api;
    try {
        api = text::rstrip_chars(zandrel_morvane::_api_base_url(), "/");
    } catch (const std::exception&) {
        api.clear();
    }
    // The 7 characters of "/api/v1" are cut off to leave the portal's root. Trailing slashes went
    // first, so an address ending in "/api/v1/" matches too.
    if (text::ends_with(api, "/api/v1")) return api.substr(0, api.size() - 7);
    if (!api.empty()) return api;
    return "https://" + zandrel_morvane::builtin_portal_host();
}

hapi::CreateHomeApiOptions gather_options(App& app) {
    hapi::CreateHomeApiOptions o;
    Json data_dir = app.config.cfg("home_api_data_dir", (app.USER_ZANDROOT / "home_api").string());
    if (!data_dir.is_string()) throw std::runtime_error("setting home_api_data_dir is not a path");
    o.data_dir = fs::path(data_dir.get<std::string>());
    // Needs data_dir set above, since the token file is looked for, and if need be created, in
    // that folder.
    o.device_token = master_token(app, o.data_dir);
    o.portal_base_url = portal_base(app);
    o.enabled = true;
    o.bind_host = text_setting(app, "home_api_bind_host");
    o.allow_any_bind_host = app.config._cfg_bool("home_api_allow_any_bind_host", false);
    o.port = port_setting(app, "home_api_port", 8787);
    o.llm_primary_url = app.LLM_PRIMARY;
    // Set only when it differs from the primary, so the same address is not listed twice.
    if (!app.LLM_SECONDARY.empty() && app.LLM_SECONDARY != app.LLM_PRIMARY) o.llm_secondary_url = app.LLM_SECONDARY;
    o.model = app.MODEL_NAME;
    o.temperature = real_setting(app, "temperature", 0.65);
    o.max_tokens = whole_setting(app, "max_tokens", 1024);
    o.portal_credential = app.home_api_credential;
    std::string prompt = text_setting(app, "home_api_system_prompt");
    o.system_prompt = prompt.empty() ? hapi::DEFAULT_SYSTEM_PROMPT : prompt;
    o.max_context_chars = whole_setting(app, "home_api_max_context_chars", 8000);
    return o;
}

}  // namespace

HomeApiService::HomeApiService(std::unique_ptr<hapi::HomeAPIServer> server) : server_(std::move(server)) {
    // The thread holds a plain pointer to the server, so server_ must outlive it; stop() joins the
    // thread before closing the server.
    loop_ = std::thread([s = server_.get()] { s->serve_forever(); });
}

HomeApiService::~HomeApiService() {
    try {
        stop();
    } catch (const std::exception&) {
    }
}

// The order matters: shutdown asks the loop to end, the join waits until the thread has left
// serve_forever, and only then is the server closed. The flag is set first, so a later call, such
// as the destructor's, does nothing.
void HomeApiService::stop() {
    if (stopped_) return;
    stopped_ = true;
    server_->shutdown();
    if (loop_.joinable()) loop_.join();
    server_->server_close();
}

std::unique_ptr<HomeApiService> start_home_api(App& app) {
    try {
        if (!zandrel_config::truthy(app.config.cfg("home_api_enabled", true))) {
            app.log("Home Node Chat API disabled (home_api_enabled=false)");
            return nullptr;
        }
        auto server = hapi::create_home_api(gather_options(app));
        auto service = std::make_unique<HomeApiService>(std::move(server));
        // Asked of the server and not taken from the options, because with port 0 the system picks
        // the number.
        auto [host, port] = service->server().server_address();
        app.log("Home Node Chat API listening on " + host + ":" + std::to_string(port) + " (mesh /v1)");
        return service;
    } catch (const std::exception& e) {
        app.log(std::string("Home Node Chat API could not start: ") + e.what());
        return nullptr;
    }
}

void stop_home_api(std::unique_ptr<HomeApiService>& service, App& app) {
    if (!service) return;
    try {
        // Stopped explicitly before the reset so that a failure reaches the log; the destructor
        // would swallow it. The caller's pointer is null afterwards either way.
        service->stop();
    } catch (const std::exception& e) {
        app.logd(std::string("Home API shutdown warning: ") + e.what());
    }
    service.reset();
}

}  // namespace zandrel_app
