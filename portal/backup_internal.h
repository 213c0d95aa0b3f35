// Internal to the backup module: helpers shared between its source files.
#pragma once

#include <string>
#include <string_view>

namespace zandrel_backup::internal {

// encrypt_bytes that releases the plaintext as soon as it is sealed, so a backup holds at
// most two copies of the archive's size at any time.
std::string encrypt_consuming(std::string_view key, std::string& plaintext);

}  // namespace zandrel_backup::internal
