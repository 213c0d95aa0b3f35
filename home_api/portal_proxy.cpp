/*
 * Sends the home node's requests to the portal and turns each answer into JSON data or a
 * PortalProxyError. A shopping method only picks the verb, query and body; _call then checks the
 * credential, _send does the HTTP exchange, and _data_of judges the answer with the help of
 * _decode. verify takes these steps itself, so that portal_fault can look at the raw answer before
 * _data_of does.
 */
#include "home_api/portal_proxy.h"

#include "home_api/errors.h"
#include "home_api/stores.h"
#include "platform/http_client.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace zandrel_home_api {

namespace {

constexpr std::chrono::milliseconds PORTAL_TIMEOUT{30000};

// The first 200 characters of the body, or "HTTP <status>" for an empty body.
Json body_excerpt(int status, const std::string& body) {
    if (body.empty()) return "HTTP " + std::to_string(status);
    // Cleaned before the cut because the excerpt becomes a JSON string, and nlohmann by default
    // throws when it has to serialize invalid UTF-8.
    return text::head(text::sanitize_utf8(body), 200);
}

// A copy of the phone's body with members set (an object body; anything else becomes {}).
Json with_members(const Json& body, const std::vector<std::pair<std::string, long long>>& members) {
    // The given members replace those of the same name in the phone's body: {"listId": 9, "name":
    // "x"} with listId 4 goes out as {"listId": 4, "name": "x"}.
    Json copy = body.is_object() ? body : Json::object();
    for (const auto& [k, v] : members) copy[k] = v;
    return copy;
}

}  // namespace

// Trailing slashes are cut because _send puts its own "/" between base and endpoint.
_PortalBase::_PortalBase(const std::string& portal_base_url, std::string credential_)
    : portal_base(text::rstrip_chars(portal_base_url, "/")), credential(std::move(credential_)) {}

// A string result stands for failure, and _data_of relies on that. Data is returned only when
// "success" is truthy and "data" is present; otherwise a truthy "error" is used, and failing that
// an excerpt of the body.
Json _PortalBase::_decode(int status, const std::string& body) {
    auto parsed = json_text::try_parse(body);
    if (!parsed) return body_excerpt(status, body);
    if (parsed->is_object()) {
        auto success = parsed->find("success");
        if (success != parsed->end() && truthy(*success) && parsed->contains("data")) return (*parsed)["data"];
        auto error = parsed->find("error");
        if (error != parsed->end() && truthy(*error)) return *error;
    }
    return body_excerpt(status, body);
}

http::Response _PortalBase::_send(const std::string& endpoint, const std::string& method, const QueryParams& params,
                                  const std::optional<Json>& body) const {
    http::Request req;
    req.method = method;
    req.url = portal_base + "/" + endpoint;
    req.params = params;
    req.headers.set("Authorization", "Bearer " + credential);
    if (body) {
        req.headers.set("Content-Type", "application/json");
        req.body = json_text::dumps_unicode(*body);
    }
    req.connect_timeout = PORTAL_TIMEOUT;
    req.read_timeout = PORTAL_TIMEOUT;
    req.verify_tls = true;
    // The HTTP client drops the Authorization header on a hop to another origin.
    req.follow_redirects = true;
    http::HttpSession session;
    auto resp = session.request(req);
    // An error status still counts as an answer and is returned for the caller to judge; only an
    // exchange without any answer throws here. The log line names the endpoint but leaves out the
    // query and body.
    if (!resp.answered()) {
        logging::get_logger("Zandrel.HomeAPI")
            .warning(text::format("portal proxy -> %s failed: %s", endpoint.c_str(), resp.error.c_str()));
        throw PortalProxyError(502, "Could not reach the Morvane portal.");
    }
    return resp;
}

Json _PortalBase::_call(const std::string& endpoint, const std::string& method, const QueryParams& params,
                        const std::optional<Json>& body) const {
    // Checked before sending, since an empty credential would go out as a bare "Bearer " header.
    if (!enabled()) throw PortalProxyError(501, "Portal service is not configured on this home node.");
    return _data_of(_send(endpoint, method, params, body));
}

Json _PortalBase::_data_of(const http::Response& resp) {
    Json data = _decode(resp.status, resp.body);
    // Only 200 is success: another 2xx is passed on to the phone as that status.
    if (resp.status != 200)
        throw PortalProxyError(resp.status, data.is_string() ? data.get<std::string>() : "HTTP " + std::to_string(resp.status));
    // A refusal sent with 200 has no error status to pass on, so it gets 400: {"success": false,
    // "error": "expired"} reaches the phone as 400 "expired".
    if (data.is_string()) throw PortalProxyError(400, data.get<std::string>());
    return data;
}

std::optional<std::string> PairingProxy::portal_fault(int status, const std::string& body) {
    // The shape is tested before the status, so an HTML page is a fault even with 200. A JSON
    // object with 404 passes both status tests below and is left to _data_of, which keeps the 404.
    auto parsed = json_text::try_parse(body);
    if (!parsed || !parsed->is_object())
        return text::format("The pairing portal did not answer as its API does (HTTP %d); it may be down for "
                            "maintenance.",
                            status);
    if (status == 401) return std::string("The pairing portal refused this home node's credential.");
    if (status >= 500) return text::format("The pairing portal failed (HTTP %d).", status);
    return std::nullopt;
}

Json PairingProxy::verify(const std::string& ticket) const {
    if (!enabled()) throw PortalProxyError(501, "Portal pairing is not configured on this home node.");
    auto resp = _send(PORTAL_PAIR_ENDPOINT, "POST", {}, Json::object({{"ticket", ticket}}));
    // Must come before _data_of, which would hand the portal's own 401 or 503 to the phone as if
    // it were a verdict on the ticket.
    if (auto fault = portal_fault(resp.status, resp.body)) throw PortalProxyError(502, *fault);
    Json data = _data_of(resp);
    // A success without a usable phoneGUID identifies no phone, so it is reported as the portal's
    // failure (502), not as a refused ticket.
    if (!data.is_object() || member_text(data, "phoneGUID").empty())
        throw PortalProxyError(502, "Unreadable response from the pairing portal.");
    return data;
}

Json ShoppingProxy::list_lists() const { return _call(PORTAL_SHOPPING_ENDPOINT, "GET"); }
Json ShoppingProxy::create_list(const Json& body) const { return _call(PORTAL_SHOPPING_ENDPOINT, "POST", {}, body); }
Json ShoppingProxy::get_list(long long id) const {
    return _call(PORTAL_SHOPPING_ENDPOINT, "GET", {{"id", std::to_string(id)}});
}
Json ShoppingProxy::update_list(long long id, const Json& body) const {
    return _call(PORTAL_SHOPPING_ENDPOINT, "PUT", {{"id", std::to_string(id)}}, body);
}
Json ShoppingProxy::archive_list(long long id) const {
    return _call(PORTAL_SHOPPING_ENDPOINT, "DELETE", {{"id", std::to_string(id)}});
}
// Item calls share the endpoint with list calls and are told apart by action=item. Adding and
// updating carry the ids in the body.
Json ShoppingProxy::add_item(long long list_id, const Json& body) const {
    return _call(PORTAL_SHOPPING_ENDPOINT, "POST", {{"action", "item"}}, with_members(body, {{"listId", list_id}}));
}
Json ShoppingProxy::update_item(long long item_id, long long list_id, const Json& body) const {
    return _call(PORTAL_SHOPPING_ENDPOINT, "PUT", {{"action", "item"}},
                 with_members(body, {{"id", item_id}, {"listId", list_id}}));
}
// Sends no body, so both ids travel in the query, unlike in update_item.
Json ShoppingProxy::delete_item(long long item_id, long long list_id) const {
    return _call(PORTAL_SHOPPING_ENDPOINT, "DELETE",
                 {{"action", "item"}, {"id", std::to_string(item_id)}, {"listId", std::to_string(list_id)}});
}
Json ShoppingProxy::resolve(const std::string& barcode) const {
    return _call(PORTAL_SHOPPING_ENDPOINT, "GET", {{"action", "resolve"}, {"barcode", barcode}});
}

}  // namespace zandrel_home_api
