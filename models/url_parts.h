// A small URL splitter that keeps the user-information part (the platform's parse_url drops
// it), used for the address rules of the update feed and of model downloads. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zandrel_models {

struct SplitUrl {
    std::string scheme;          // as written
    bool has_authority = false;  // "//" followed the scheme
    std::string authority;       // everything between "//" and the path
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string host;            // lower-cased, without brackets or port
    std::optional<int> port;
    std::string path;
    std::string query;
    std::string fragment;
};

// No value when the text cannot be a URL (a bad port, an unclosed IPv6 bracket, control
// characters). A text without a scheme is all path, as relative references are.
std::optional<SplitUrl> split_url(std::string_view url);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);

}  // namespace zandrel_models
