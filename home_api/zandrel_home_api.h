// The home API: a local HTTP/1.1 JSON API under /v1 for the user's paired phones, with
// bearer tokens (one master token, device tokens issued by pairing or administration),
// stored conversations, chat through the local LLM (whole or as server-sent events), and
// the portal's pairing check and shopping lists.
//
// create_home_api chooses the bind address and builds (does not start) the server; the
// caller runs serve_forever on a thread of its own and at the end calls shutdown and then
// server_close. Each connection carries one request, handled on a thread of its own by a
// HomeAPIHandler; the server's fields never change after construction, the stores guard
// themselves, and the LLM client and proxies hold no changing state.
//
// Conversations belong to the device that made them (its paired phone, or its token for
// administration tokens): a device token lists, reads and continues only its own; the
// master token sees all.
#pragma once

#include "home_api/errors.h"
#include "home_api/http_layer.h"
#include "home_api/llm_client.h"
#include "home_api/portal_proxy.h"
#include "home_api/stores.h"
#include "platform/chat_context.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zandrel_home_api {

inline constexpr const char* API_VERSION = "0.4.0";
inline constexpr const char* APP_VERSION = "0.4.0";
extern const std::string DEFAULT_SYSTEM_PROMPT;
// No built-in portal site here: start-up supplies the maker's portal address.
inline constexpr const char* DEFAULT_PORTAL_BASE_URL = "";
// A public address the route probe "connects" a UDP socket to (nothing is sent).
inline constexpr const char* DEFAULT_ROUTE_PROBE_TARGET = "192.0.2.53";

// This machine's IPv4 addresses (no 127.x, no duplicates); the route-probe address first
// when name resolution did not find it, then those of its interfaces found by neither.
std::vector<std::string> local_ips(const std::string& route_probe_target = DEFAULT_ROUTE_PROBE_TARGET);
// The addresses with those of the mesh network (100.64.0.0/10) first, order kept otherwise.
std::vector<std::string> mesh_looking_ips(const std::optional<std::vector<std::string>>& ips = std::nullopt,
                                          const std::string& route_probe_target = DEFAULT_ROUTE_PROBE_TARGET);
// 100.64.0.0/10, checked on the parsed address.
bool is_mesh_address(const std::string& ip);
// 127.0.0.0/8, "localhost", or IPv6 loopback (::1, also in brackets or IPv4-mapped).
bool is_loopback_address(const std::string& host);

// Failed pairings per client address: after `free_failures` failures in a row, further
// attempts are refused for a delay that doubles with every further failure (capped).
class PairingBackoff {
public:
    PairingBackoff(int free_failures, double base_delay_s, double max_delay_s);
    // Seconds the address must still wait (0 when it may try).
    double wait_for(const std::string& address);
    void failed(const std::string& address);
    void succeeded(const std::string& address);

private:
    struct Entry {
        int failures = 0;
        std::chrono::steady_clock::time_point until{};
    };
    int free_failures_;
    double base_delay_s_, max_delay_s_;
    std::mutex mu_;
    std::map<std::string, Entry> entries_;
};

struct HomeAPIServerOptions {
    std::string device_token;                  // master token; empty: not configured
    fs::path data_dir;
    std::shared_ptr<LLMClient> llm;
    std::shared_ptr<ConversationStore> store;        // null: one over data_dir
    std::shared_ptr<DeviceTokenStore> token_store;   // null: one over data_dir
    std::shared_ptr<PairingProxy> pairing;
    std::shared_ptr<ShoppingProxy> shopping;
    std::string node_name;                     // empty: the machine's host name
    std::string system_prompt = DEFAULT_SYSTEM_PROMPT;
    long long max_context_chars = 8000;
    std::string route_probe_target = DEFAULT_ROUTE_PROBE_TARGET;
    int pairing_free_failures = 5;
    double pairing_base_delay_s = 2.0;
    double pairing_max_delay_s = 600.0;
    // How long one probe of the LLM servers' health serves the health route.
    double health_cache_s = 1.0;
    HttpLayerOptions layer;
};

class HomeAPIServer {
public:
    // What the handlers read; fixed after construction (the backoff and health cache guard
    // themselves).
    struct App {
        std::string device_token;
        fs::path data_dir;
        std::shared_ptr<LLMClient> llm;
        std::shared_ptr<ConversationStore> store;
        std::shared_ptr<DeviceTokenStore> token_store;
        std::shared_ptr<PairingProxy> pairing;
        std::shared_ptr<ShoppingProxy> shopping;
        std::string node_name;
        std::string system_prompt;
        long long max_context_chars = 8000;
        std::string route_probe_target;
        std::unique_ptr<PairingBackoff> pairing_backoff;
        double health_cache_s = 1.0;
        mutable std::mutex health_mu;
        mutable std::optional<std::pair<std::chrono::steady_clock::time_point, Json>> health_cached;
        // What the LLM servers' contexts hold, and whether the log has said that a
        // conversation outgrew one.
        mutable chat_context::ContextBook context_book;
        Json llm_health() const;
    };

    // Binds and listens (throws BindError); creates the data folder and the stores.
    HomeAPIServer(const std::pair<std::string, int>& bind_addr, HomeAPIServerOptions options);
    ~HomeAPIServer();

    void serve_forever();
    void shutdown();
    void server_close();
    std::pair<std::string, int> server_address() const;
    // Connection threads running now.
    std::size_t active_connections() const;

    const App& app() const { return *app_; }

private:
    std::shared_ptr<App> app_;
    std::unique_ptr<HttpServer> http_;
};

struct CreateHomeApiOptions {
    bool enabled = true;
    std::string bind_host;
    int port = 8787;
    std::string device_token;
    fs::path data_dir;
    std::string llm_primary_url = "http://127.0.0.1:8080";
    std::optional<std::string> llm_secondary_url;
    std::string model = "local-model";
    double temperature = 0.65;
    long long max_tokens = 400;
    std::string portal_base_url = DEFAULT_PORTAL_BASE_URL;
    std::string portal_credential;
    std::string system_prompt = DEFAULT_SYSTEM_PROMPT;
    long long max_context_chars = 8000;
    bool bind_mesh_only = true;
    // A configured host that is neither loopback nor a mesh address is refused (with a
    // warning, and the automatic choice made instead) unless this allows it.
    bool allow_any_bind_host = false;
    std::string route_probe_target = DEFAULT_ROUTE_PROBE_TARGET;
    // Addresses to choose from instead of local_ips() (tests).
    std::optional<std::vector<std::string>> local_addresses;
    // Everything else a server takes (layer limits, backoff, cache); the fields above win.
    HomeAPIServerOptions server;
};

// The host the server binds: a permitted configured host, else the first mesh address when
// looking for one, else 127.0.0.1.
std::string choose_bind_host(const CreateHomeApiOptions& options);

// The built server, or null when not enabled. Bind failures off loopback fall back to
// 127.0.0.1 once; other failures are thrown.
std::unique_ptr<HomeAPIServer> create_home_api(const CreateHomeApiOptions& options);

}  // namespace zandrel_home_api
