/*
 * Turns a wake phrase into a display name by lower-casing it, dropping leading greetings and
 * capitalising each run of letters.
 */
#include "branding/assistant_name.h"

#include "platform/text.h"

namespace zandrel_names {

std::string title_case(const std::string& s) {
    std::u32string u = text::to_u32(s);
    bool prev_letter = false;
    std::string out;
    for (char32_t cp : u) {
        std::string one;
        text::append_utf8(one, cp);
        std::string up = text::upper(one), low = text::lower(one);
        // A character whose two cases are equal is no letter; it passes unchanged and makes the
        // next letter a capital.
        bool letter = up != low;
        out += letter ? (prev_letter ? low : up) : one;
        prev_letter = letter;
    }
    return out;
}

std::string name_from_wake_word(const std::string& wake_word) {
    std::string w = text::lower(text::strip(wake_word));
    // Only the leading greeting goes: "hey bok choy" keeps its "bok".
    for (const char* prefix : {"hey ", "okay ", "ok "}) {
        // The space in each prefix keeps "heyday" whole.
        if (text::starts_with(w, prefix)) w = w.substr(std::char_traits<char>::length(prefix));
    }
    return title_case(text::strip(w));
}

}  // namespace zandrel_names
