// The media-type table of the receipt connectors: the preferred extension of a media type
// and the media type of a file name, both compared without regard to case. A fixed table of
// our own, so every machine names stored receipts alike. Thread-safe: immutable.
#pragma once

#include <string>
#include <string_view>

namespace agentic::connectors::media_types {

// ".pdf" for "application/pdf"; empty when the table has no such type.
std::string preferred_extension(std::string_view mime_type);
// "application/pdf" for "scan.PDF"; empty when the table knows no such extension.
std::string guess_type(std::string_view file_name);

}  // namespace agentic::connectors::media_types
