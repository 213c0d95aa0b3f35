/*
 * Gives JSON values their text by passing them straight to json_text::text_form.
 */
#include "llm/py_text.h"

namespace zandrel_tools {

std::string py_str(const Json& v) { return json_text::text_form(v); }

}  // namespace zandrel_tools
