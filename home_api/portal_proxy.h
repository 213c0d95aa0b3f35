// The home node's proxies to the maker's portal: the pairing check and the shopping lists.
// Requests carry the node's own portal credential (never the phone's, never logged); TLS
// certificates are verified, redirects are followed only with the credential kept to the
// same origin, and the portal's answer {"success", "data", "error"} is decoded into its data
// or a PortalProxyError carrying the status for the phone. Pairing tells a ticket the portal
// refused (its status, or 400 for a refusal sent with 200) from the portal's own faults
// (502 with a text of the node's), so that only the former count against a phone. No state
// changes after construction: one instance serves every request thread.
#pragma once

#include "platform/http_client.h"
#include "platform/json_text.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zandrel_home_api {

inline constexpr const char* PORTAL_PAIR_ENDPOINT = "api/v1/pair-verify.php";
inline constexpr const char* PORTAL_SHOPPING_ENDPOINT = "api/v1/shopping.php";

using QueryParams = std::vector<std::pair<std::string, std::string>>;

class _PortalBase {
public:
    _PortalBase(const std::string& portal_base_url, std::string credential);
    bool enabled() const { return !credential.empty(); }

    Json _call(const std::string& endpoint, const std::string& method, const QueryParams& params = {},
               const std::optional<Json>& body = std::nullopt) const;
    // The portal's data, or a text describing a failure (as a JSON string).
    static Json _decode(int status, const std::string& body);
    // The portal's answer, whatever its status; throws 502 when the portal cannot be reached.
    http::Response _send(const std::string& endpoint, const std::string& method, const QueryParams& params = {},
                         const std::optional<Json>& body = std::nullopt) const;
    // The data of an answer, or PortalProxyError with the status the phone gets.
    static Json _data_of(const http::Response& resp);

    std::string portal_base;
    std::string credential;
};

class PairingProxy : public _PortalBase {
public:
    using _PortalBase::_PortalBase;
    Json verify(const std::string& ticket) const;
    // The node's text for an answer that is the portal's own fault rather than a verdict on
    // the ticket: a page that is not its API (a maintenance page, whatever its status), its
    // refusal of the node's credential (401), a server error.
    static std::optional<std::string> portal_fault(int status, const std::string& body);
};

class ShoppingProxy : public _PortalBase {
public:
    using _PortalBase::_PortalBase;
    Json list_lists() const;
    Json create_list(const Json& body) const;
    Json get_list(long long list_id) const;
    Json update_list(long long list_id, const Json& body) const;
    Json archive_list(long long list_id) const;
    Json add_item(long long list_id, const Json& body) const;
    Json update_item(long long item_id, long long list_id, const Json& body) const;
    Json delete_item(long long item_id, long long list_id) const;
    Json resolve(const std::string& barcode) const;
};

}  // namespace zandrel_home_api
