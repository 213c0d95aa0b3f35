/*
 * Looks up one constant table in two directions: from a media type to the extension marked
 * preferred, and from a file name's extension to its media type. Only the input is lower-cased
 * before the comparison, so every row must stay lower case to be found. A miss gives an empty
 * string, not an error.
 */
#include "agentic/connectors/media_types.h"

#include "platform/url.h"

#include <array>
#include <utility>

namespace agentic::connectors::media_types {

namespace {

struct Entry {
    const char* extension;
    const char* type;
    // Set on exactly one row per type: .jpeg and .jpe both lead to image/jpeg, while image/jpeg
    // leads back to .jpg alone.
    bool preferred;
};

// One row per extension; the preferred extension of a type is marked.
constexpr std::array<Entry, 31> kTable = {{
    {".pdf", "application/pdf", true},     {".png", "image/png", true},
    {".jpg", "image/jpeg", true},          {".jpeg", "image/jpeg", false},
    {".jpe", "image/jpeg", false},         {".tiff", "image/tiff", true},
    {".tif", "image/tiff", false},         {".gif", "image/gif", true},
    {".webp", "image/webp", true},         {".heic", "image/heic", true},
    {".heif", "image/heif", true},         {".bmp", "image/bmp", true},
    {".svg", "image/svg+xml", true},       {".txt", "text/plain", true},
    {".csv", "text/csv", true},            {".html", "text/html", true},
    {".htm", "text/html", false},          {".xml", "application/xml", true},
    {".json", "application/json", true},   {".md", "text/markdown", true},
    {".rtf", "application/rtf", true},     {".eml", "message/rfc822", true},
    {".zip", "application/zip", true},     {".gz", "application/gzip", true},
    {".bin", "application/octet-stream", true},
    {".doc", "application/msword", true},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", true},
    {".xls", "application/vnd.ms-excel", true},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", true},
    {".odt", "application/vnd.oasis.opendocument.text", true},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet", true},
}};

}  // namespace

// The whole text must equal a row, so a value with parameters such as "text/plain; charset=utf-8"
// finds nothing; _extension_for cuts them off before it calls.
std::string preferred_extension(std::string_view mime_type) {
    std::string t = url_util::ascii_lower(mime_type);
    for (const Entry& e : kTable)
        if (e.preferred && t == e.type) return e.extension;
    return "";
}

std::string guess_type(std::string_view file_name) {
    auto slash = file_name.find_last_of("/\\");
    std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    auto dot = base.rfind('.');
    // The folder part is gone by now, so "a.b/scan" has no dot left. A leading dot marks a hidden
    // name, so ".pdf" gives no type.
    if (dot == std::string_view::npos || dot == 0) return "";
    std::string ext = url_util::ascii_lower(base.substr(dot));
    for (const Entry& e : kTable)
        if (ext == e.extension) return e.type;
    return "";
}

}  // namespace agentic::connectors::media_types
