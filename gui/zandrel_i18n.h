// The window's English and Spanish strings, and the choice of the window language: the
// configured setting ("auto", "en", "es"), else the system's display language, the locale
// variables LANGUAGE, LC_ALL, LC_MESSAGES and LANG, then the process locale, then English.
// Log lines stay English; only the window is translated. Any thread: the tables never change.
#pragma once

#include "platform/json_text.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zandrel_i18n {

inline const std::vector<std::string> SUPPORTED{"en", "es"};
inline const std::string DEFAULT = "en";

// Named values for the placeholders of a text ({version}, {days}, ...).
using Values = std::map<std::string, Json>;

// "auto", "en" or "es" from any configuration or dropdown value.
std::string normalize_setting(const Json& value);
// A language code for a setting; "auto" asks the system again on every call.
std::string resolve_language(const Json& setting = "auto");
// The text of key in language (English, then the key itself, when missing); with values,
// the placeholders filled, or the text unsubstituted when one cannot be.
std::string tr(const std::string& language, const std::string& key, const Values& values = {});
// The language dropdown's (setting, display) pairs in the shown language.
std::vector<std::pair<std::string, std::string>> language_choices(const std::string& language);
// The system's language code.
std::string _system_language();

// The whole table, language code to (key to text), in table order (for tests and tools).
const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>& _translations();

}  // namespace zandrel_i18n
