/*
 * Picks the IPv4 address the home API listens on, assembles the objects its request handlers
 * share, and binds the server around them. create_home_api runs the whole path: choose_bind_host
 * settles the host, the options become clients and proxies, and the HomeAPIServer constructor
 * binds before build_app fills the shared App. Each connection reaches that App through a holder
 * the connection callback captured. PairingBackoff and the health cache are the parts of App that
 * change here while requests run, and each has its own mutex.
 */
#include "home_api/zandrel_home_api.h"

#include "home_api/handler.h"
#include "platform/http_client.h"
#include "platform/logging.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zandrel_home_api {

// Built at run time, during static initialisation. The options structs copy it as a default member
// value, so none of them may be created by another source file's static initialiser, which could
// run before this string exists.
const std::string DEFAULT_SYSTEM_PROMPT =
    "You are \"Tavio,\" a helpful assistant running on the user's home computer. Keep answers concise and "
    "practical. You do not have internet access unless tools are provided. Do not invent tool results.";

namespace {

logging::Logger& home_logger() { return logging::get_logger("Zandrel.HomeAPI"); }

// One byte less than the zero-filled buffer is offered, so a name cut to fit still ends in a null.
// A failed call gives an empty string.
std::string host_name() {
    char buf[256] = "";
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

// Filter for the host-name and interface searches: empty, IPv6 and 127.x texts are dropped, and
// the first sighting of an address fixes its place in the list.
void add_unique(std::vector<std::string>& out, const std::string& ip) {
    if (ip.empty() || ip.find(':') != std::string::npos || text::starts_with(ip, "127.")) return;
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
}

void addresses_by_host_name(std::vector<std::string>& out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from returning the same address once for every
    // type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host_name().c_str(), nullptr, &hints, &res) != 0) return;
    for (addrinfo* a = res; a; a = a->ai_next) {
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
        add_unique(out, text);
    }
    ::freeaddrinfo(res);
}

// The addresses of the machine's own interfaces that are up and running (a carrier; an unplugged
// cable's address reaches no one): a mesh VPN's address sits on an interface of its own that
// neither the host name nor the default route leads to.
void addresses_of_interfaces(std::vector<std::string>& out) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface may carry no address at all, so the null test must come before the family
        // is read. Both flags have to be set; being up without running is not enough.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) continue;
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        add_unique(out, text);
    }
    ::freeifaddrs(list);
}

// The local address the system picks for an outgoing route; "connecting" a UDP socket
// sends nothing.
std::string route_probe_address(const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // A UDP connect needs some port to accept the destination, but no packet goes to it.
    sa.sin_port = htons(80);
    std::string local;
    // The target must be a dotted IPv4 literal; a host name fails to parse and the result stays
    // empty. After the connect, sa is reused to receive the socket's own end, which is the address
    // wanted.
    if (::inet_pton(AF_INET, target.c_str(), &sa.sin_addr) == 1 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        socklen_t len = sizeof sa;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
            char text[INET_ADDRSTRLEN] = "";
            ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
            local = text;
        }
    }
    ::close(fd);
    return local;
}

std::shared_ptr<HomeAPIServer::App> build_app(HomeAPIServerOptions& o) {
    // Comes before the default stores are made, since both work inside this folder. Stores passed
    // in the options are used as they are; llm, pairing and shopping get no default, so a null
    // there stays null in App.
    fs::create_directories(o.data_dir);
    auto app = std::make_shared<HomeAPIServer::App>();
    app->device_token = o.device_token;
    app->data_dir = o.data_dir;
    app->llm = o.llm;
    app->store = o.store ? o.store : std::make_shared<ConversationStore>(o.data_dir);
    app->token_store = o.token_store ? o.token_store : std::make_shared<DeviceTokenStore>(o.data_dir);
    app->pairing = o.pairing;
    app->shopping = o.shopping;
    app->node_name = o.node_name.empty() ? host_name() : o.node_name;
    app->system_prompt = o.system_prompt;
    app->max_context_chars = o.max_context_chars;
    app->route_probe_target = o.route_probe_target;
    app->pairing_backoff =
        std::make_unique<PairingBackoff>(o.pairing_free_failures, o.pairing_base_delay_s, o.pairing_max_delay_s);
    app->health_cache_s = o.health_cache_s;
    return app;
}

}  // namespace

// --- addresses ----------------------------------------------------------------------

std::vector<std::string> local_ips(const std::string& route_probe_target) {
    std::vector<std::string> out;
    addresses_by_host_name(out);
    std::string probed = route_probe_address(route_probe_target);
    // The probed address goes to the front only when the host name did not yield it; one already
    // listed keeps its position. Interface addresses are appended last, so the order is probe,
    // host name, interfaces.
    if (!probed.empty() && !text::starts_with(probed, "127.") &&
        std::find(out.begin(), out.end(), probed) == out.end())
        out.insert(out.begin(), probed);
    addresses_of_interfaces(out);
    return out;
}

bool is_mesh_address(const std::string& ip) {
    in_addr a{};
    if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
    // Compares the top ten bits in host byte order: 0x64 is a first octet of 100, and the mask
    // leaves the upper two bits of the second. A second octet of 64 to 127 therefore matches,
    // while 128 does not.
    return (ntohl(a.s_addr) & 0xFFC00000u) == 0x64400000u;
}

bool is_loopback_address(const std::string& host) { return http::is_loopback_host(host); }

std::vector<std::string> mesh_looking_ips(const std::optional<std::vector<std::string>>& ips,
                                          const std::string& route_probe_target) {
    // A supplied list replaces the machine's addresses even when it is empty; only an absent one
    // triggers the lookup.
    std::vector<std::string> all = ips ? *ips : local_ips(route_probe_target);
    std::stable_partition(all.begin(), all.end(), [](const std::string& ip) { return is_mesh_address(ip); });
    return all;
}

// --- pairing back-off ---------------------------------------------------------------

PairingBackoff::PairingBackoff(int free_failures, double base_delay_s, double max_delay_s)
    : free_failures_(free_failures), base_delay_s_(base_delay_s), max_delay_s_(max_delay_s) {}

double PairingBackoff::wait_for(const std::string& address) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return 0;
    // An address still within its free failures has the default time point, which lies in the
    // past, so the difference is negative and the answer is 0.
    auto left = std::chrono::duration<double>(it->second.until - std::chrono::steady_clock::now()).count();
    return left > 0 ? left : 0;
}

void PairingBackoff::failed(const std::string& address) {
    std::lock_guard<std::mutex> lk(mu_);
    if (entries_.size() > 10000) entries_.clear();  // bounded memory under a flood of addresses
    Entry& e = entries_[address];
    ++e.failures;
    // With 5 free failures, a base of 2 s and a cap of 600 s, the sixth failure waits 2 s, the
    // seventh 4 s, the fourteenth 512 s, and the fifteenth 600 s instead of 1024. Limiting the
    // exponent to 30 keeps the power bounded however long the run gets. The count does not fall
    // when a wait runs out: only a success, or the clearing above, resets it.
    int over = e.failures - free_failures_;
    if (over <= 0) return;
    double delay = std::min(max_delay_s_, base_delay_s_ * std::pow(2.0, std::min(over - 1, 30)));
    e.until = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay));
}

void PairingBackoff::succeeded(const std::string& address) {
    std::lock_guard<std::mutex> lk(mu_);
    entries_.erase(address);
}

// --- server -------------------------------------------------------------------------

Json HomeAPIServer::App::llm_health() const {
    // A zero or negative lifetime turns caching off, and every call then probes without taking the
    // lock.
    if (health_cache_s <= 0) return llm->health();
    // Held during the probe as well, so callers arriving together wait and can reuse its result
    // instead of each probing. The time is read before the probe, so the probe's own duration
    // counts towards the age. If the probe throws, the earlier cached entry is left alone.
    std::lock_guard<std::mutex> lk(health_mu);
    auto now = std::chrono::steady_clock::now();
    if (health_cached && std::chrono::duration<double>(now - health_cached->first).count() < health_cache_s)
        return health_cached->second;
    Json fresh = llm->health();
    health_cached = std::make_pair(now, fresh);
    return fresh;
}

HomeAPIServer::HomeAPIServer(const std::pair<std::string, int>& bind_addr, HomeAPIServerOptions options) {
    // The header, method list and log set below override whatever the caller put in the layer
    // options; the remaining settings pass through.
    HttpLayerOptions layer = options.layer;
    layer.server_header = "KELVA-AI-HomeAPI/ ";
    layer.methods = {"GET", "POST", "PUT", "DELETE", "PATCH"};
    // The layer's lines carry what clients sent (request line, method): never raw in the log.
    layer.log = [](const std::string& line) { home_logger().debug("home-api " + text::escape_controls(line)); };
    // Bind first, as the server layer does; no request is served before serve_forever, so
    // the handlers find the state in place.
    auto holder = std::make_shared<std::shared_ptr<App>>();
    http_ = std::make_unique<HttpServer>(
        bind_addr.first, bind_addr.second,
        [holder](Connection& conn) {
            // The copied pointer keeps App alive until this request has been handled.
            std::shared_ptr<App> app = *holder;
            if (app) HomeAPIHandler(conn, *app)._route();
        },
        layer);
    app_ = build_app(options);
    *holder = app_;
}

// Members are destroyed in reverse order of declaration, so http_ goes before app_.
HomeAPIServer::~HomeAPIServer() = default;

void HomeAPIServer::serve_forever() { http_->serve_forever(); }
void HomeAPIServer::shutdown() { http_->shutdown(); }
void HomeAPIServer::server_close() { http_->server_close(); }
std::pair<std::string, int> HomeAPIServer::server_address() const { return http_->server_address(); }
std::size_t HomeAPIServer::active_connections() const { return http_->active_connections(); }

// --- factory ------------------------------------------------------------------------

std::string choose_bind_host(const CreateHomeApiOptions& o) {
    // A setting of only blanks counts as not configured and leads to the automatic choice.
    const std::string configured = text::strip(o.bind_host);
    if (!configured.empty()) {
        if (is_loopback_address(configured) || is_mesh_address(configured)) return configured;
        if (o.allow_any_bind_host) {
            home_logger().warning(text::format("Home API: binding %s, which is neither loopback nor a mesh address",
                                               configured.c_str()));
            return configured;
        }
        home_logger().warning(text::format(
            "Home API: refusing to bind %s (neither loopback nor a mesh address); set "
            "home_api_allow_any_bind_host: true to allow it",
            configured.c_str()));
        // A refused host never widens to the automatic choice (a mesh address).
        return "127.0.0.1";
    }
    // Without this option an unconfigured host means loopback, not every interface. With it, the
    // mesh addresses are already sorted to the front, so the first one is returned, and a machine
    // that has none still ends on loopback.
    if (o.bind_mesh_only) {
        auto ips = mesh_looking_ips(o.local_addresses ? o.local_addresses : std::nullopt, o.route_probe_target);
        for (const auto& ip : ips)
            if (is_mesh_address(ip)) return ip;
    }
    return "127.0.0.1";
}

std::unique_ptr<HomeAPIServer> create_home_api(const CreateHomeApiOptions& o) {
    if (!o.enabled) return nullptr;
    fs::create_directories(o.data_dir);
    const std::string host = choose_bind_host(o);
    home_logger().info(text::format("Home API: binding %s:%d data=%s", host.c_str(), o.port, o.data_dir.string().c_str()));

    LLMClientOptions lo;
    lo.model = o.model;
    lo.temperature = o.temperature;
    lo.max_tokens = o.max_tokens;
    // Starts from the nested server options, then overwrites the fields that CreateHomeApiOptions
    // or this function supplies. Stores, pairing delays, health cache time and layer limits
    // survive from the nested set.
    HomeAPIServerOptions so = o.server;
    so.device_token = o.device_token;
    so.data_dir = o.data_dir;
    so.llm = std::make_shared<LLMClient>(o.llm_primary_url, o.llm_secondary_url, lo);
    so.pairing = std::make_shared<PairingProxy>(o.portal_base_url, o.portal_credential);
    so.shopping = std::make_shared<ShoppingProxy>(o.portal_base_url, o.portal_credential);
    so.node_name = host_name();
    so.system_prompt = o.system_prompt;
    so.max_context_chars = o.max_context_chars;
    so.route_probe_target = o.route_probe_target;
    try {
        // The options are passed by value, so this attempt works on a copy and so is intact for
        // the retry, which reuses the same client and proxies. An exception from the second
        // attempt goes to the caller.
        return std::make_unique<HomeAPIServer>(std::make_pair(host, o.port), so);
    } catch (const std::system_error& e) {
        // Bind failures and file-system failures alike: one retry on loopback.
        if (host == "127.0.0.1") throw;
        home_logger().warning(text::format("Home API: could not bind %s:%d (%s); falling back to loopback", host.c_str(),
                                           o.port, e.what()));
        so.node_name = host_name();
        return std::make_unique<HomeAPIServer>(std::make_pair(std::string("127.0.0.1"), o.port), so);
    }
}

}  // namespace zandrel_home_api
