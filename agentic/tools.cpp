/*
 * Checks tool descriptions, runs plain functions as tools and files tools by name. A ToolSpec is
 * normalised and checked once, while it is built; ToolRegistry takes its key from that spec and
 * later turns the stored specs into JSON for a prompt. FunctionTool::invoke folds a returned
 * value, a returned ToolResult or an exception into one ToolResult.
 */
#include "agentic/tools.h"

#include "agentic/capabilities.h"
#include "agentic/errors.h"
#include "platform/text.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace agentic {

ToolSpec::ToolSpec(ToolSpecFields fields) : f_(std::move(fields)) {
    f_.name = text::strip(f_.name);
    if (f_.name.empty()) throw ValueError("tool name is required");
    f_.capability = normalize_capability(f_.capability);
    if (!VALID_RISK_LEVELS.count(f_.risk)) throw ValueError("invalid risk level: " + text::repr(f_.risk));
}

Json ToolSpec::as_prompt_spec() const {
    Json out = Json::object();
    out["name"] = f_.name;
    out["description"] = f_.description;
    out["parameters"] = f_.parameters;
    out["risk"] = f_.risk;
    out["requires_confirmation"] = f_.requires_confirmation;
    return out;
}

std::string exception_class_name(const std::exception& e) {
    // typeid on a reference to a polymorphic object names the class actually thrown, not
    // std::exception.
    const char* mangled = typeid(e).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    // The demangler allocates with malloc, and free accepts the null it returns on failure.
    std::free(demangled);
    // Drop namespaces and template arguments: "agentic::ValueError" -> "ValueError".
    if (auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
    // Follows the cut at "<": in "ns::Err<x::T>" the last "::" would otherwise lie inside the
    // arguments and leave "T>".
    if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
    return name;
}

namespace {

Json copy_map(const Json& m, const char* what) {
    if (m.is_null()) return Json::object();
    if (!m.is_object()) throw TypeError(std::string(what) + " must be a map");
    return m;
}

}  // namespace

ToolResult FunctionTool::invoke(const Json& args, const Json& context) {
    Return ret;
    try {
        // Copied inside the try block, so arguments that are no map come back as the failure
        // "TypeError: arguments must be a map".
        Json a = copy_map(args, "arguments");
        Json c = copy_map(context, "context");
        ret = _fn(std::move(a), std::move(c));
    } catch (const std::exception& e) {
        return ToolResult::fail(exception_class_name(e) + ": " + e.what());
    } catch (...) {
        return ToolResult::fail("exception: unknown error");
    }
    if (auto* result = std::get_if<ToolResult>(&ret)) return std::move(*result);
    return ToolResult::ok(std::move(std::get<Json>(ret)));
}

void ToolRegistry::register_tool(ToolPtr tool) {
    if (!tool) throw ValueError("tool is required");
    const std::string& key = tool->spec().name();
    if (_tools.count(key)) throw ValueError("tool already registered: " + key);
    // key refers into the tool's own spec; moving the pointer does not move the tool, so the
    // reference stays valid here.
    _tools.emplace(key, std::move(tool));
}

ToolPtr ToolRegistry::get(std::string_view name) const {
    auto it = _tools.find(name);
    return it == _tools.end() ? nullptr : it->second;
}

std::vector<std::string> ToolRegistry::names() const {
    std::vector<std::string> out;
    out.reserve(_tools.size());
    for (const auto& [name, tool] : _tools) out.push_back(name);  // std::map keeps byte order
    return out;
}

std::vector<Json> ToolRegistry::specs() const {
    std::vector<Json> out;
    out.reserve(_tools.size());
    for (const auto& [name, tool] : _tools) out.push_back(tool->spec().as_prompt_spec());
    return out;
}

}  // namespace agentic
