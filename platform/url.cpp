/*
 * Splits a URL by loading it into a libcurl handle and reading the pieces back one at a time.
 * parse refuses bad text before reading any piece, and the handle is freed on each return path. A
 * missing user, password or port stays without a value, while other missing pieces get a default
 * string.
 */
#include "platform/url.h"

#include <curl/curl.h>

#include <memory>

namespace url_util {

namespace {

struct UrlHandleFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleFree>;

// One part of a parsed handle; no value when the URL has none.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(u, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

std::string unbracket(std::string host) {
    // "[::1]" becomes "::1"; a host without both brackets passes unchanged.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<UrlParts> parse(std::string_view url) {
    UrlHandle handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string text(url);  // libcurl reads a NUL-terminated string
    // c_str() would end at an embedded NUL, so libcurl would judge only the front of what the
    // caller passed.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
        CURLUE_OK)
        return std::nullopt;
    CURLU* u = handle.get();
    UrlParts out;
    out.scheme = ascii_lower(part(u, CURLUPART_SCHEME).value_or(""));
    out.user = part(u, CURLUPART_USER);
    out.password = part(u, CURLUPART_PASSWORD);
    out.host = ascii_lower(unbracket(part(u, CURLUPART_HOST).value_or("")));
    if (auto port = part(u, CURLUPART_PORT)) out.port = std::stoi(*port);  // libcurl checked 0..65535
    out.path = part(u, CURLUPART_PATH).value_or("/");
    out.query = part(u, CURLUPART_QUERY).value_or("");
    out.fragment = part(u, CURLUPART_FRAGMENT).value_or("");
    return out;
}

}  // namespace url_util
