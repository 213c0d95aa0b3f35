#include "llm/py_text.h"

#include "platform/text.h"

namespace zandrel_tools {

namespace {

std::string repr(const Json& v) {
    if (v.is_string()) return text::repr(v.get_ref<const std::string&>());
    return py_str(v);
}

}  // namespace

std::string py_str(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer: return std::to_string(v.get<long long>());
        case Json::value_t::number_unsigned: return std::to_string(v.get<unsigned long long>());
        case Json::value_t::number_float: return json_text::float_repr(v.get<double>());
        case Json::value_t::string: return v.get<std::string>();
        case Json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                out += repr(e);
            }
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, e] : v.items()) {
                if (!first) out += ", ";
                first = false;
                out += text::repr(k) + ": " + repr(e);
            }
            return out + "}";
        }
        default: return v.dump();
    }
}

}  // namespace zandrel_tools
