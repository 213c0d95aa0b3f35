// Text forms of JSON values as the tool texts write them: null "None", booleans "True" and
// "False", integers in decimal, reals in shortest round-trip form, lists and mappings in the
// quoted literal form ("[1, 'a']", "{'k': 2}").
#pragma once

#include "platform/json_text.h"

#include <string>

namespace zandrel_tools {

std::string py_str(const Json& v);

}  // namespace zandrel_tools
