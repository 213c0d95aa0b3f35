// The standard 2048-word English recovery-word list, in its published order: a word's
// position (0..2047) is its 11-bit value. Immutable; safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace zandrel_bip39_words {

// SHA-256 of the list as a text file (one word per line, each line ending in "\n").
inline constexpr std::string_view BIP39_LIST_SHA256 =
    "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda";

extern const std::array<std::string_view, 2048> BIP39_WORDS;

}  // namespace zandrel_bip39_words
