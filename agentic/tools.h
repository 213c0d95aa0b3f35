// What a tool is to the agent framework, and the set of tools an agent may name.
//
// A tool is one atomic operation described by an immutable ToolSpec; it answers with a
// ToolResult and learns about a call only through its arguments and the invocation context
// the broker builds. Nothing here checks permissions: the broker (broker.h) is the only path
// to Tool::invoke. FunctionTool turns a plain function into a tool and turns every exception
// of that function into a failed result.
//
// Thread safety: ToolSpec is immutable. A ToolRegistry is filled on one thread before it is
// shared and only read afterwards. Errors: agentic::ValueError for bad specs and duplicates.
#pragma once

#include "platform/json_text.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace agentic {

// Construction fields of a ToolSpec, in declaration order.
struct ToolSpecFields {
    std::string name = "";
    std::string description = "";
    std::string capability = "";
    Json parameters = Json::object();
    std::string risk = "low";
    bool requires_confirmation = false;
    std::string resource_argument = "";
};

class ToolSpec {
public:
    // Validates in order: name required (trimmed), capability normalised, risk level.
    explicit ToolSpec(ToolSpecFields fields);

    const std::string& name() const { return f_.name; }
    const std::string& description() const { return f_.description; }
    const std::string& capability() const { return f_.capability; }
    const Json& parameters() const { return f_.parameters; }
    const std::string& risk() const { return f_.risk; }
    bool requires_confirmation() const { return f_.requires_confirmation; }
    const std::string& resource_argument() const { return f_.resource_argument; }

    // The planner's view: name, description, parameters, risk, requires_confirmation.
    Json as_prompt_spec() const;

private:
    ToolSpecFields f_;
};

struct ToolResult {
    bool success = false;
    Json data = nullptr;
    std::string error;

    static ToolResult ok(Json data = nullptr) { return {true, std::move(data), ""}; }
    static ToolResult fail(std::string error) { return {false, nullptr, std::move(error)}; }
};

class Tool {
public:
    virtual ~Tool() = default;
    virtual const ToolSpec& spec() const = 0;
    // args: the call's arguments (a map); context: task_id, principal, resource, actor.
    virtual ToolResult invoke(const Json& args, const Json& context) = 0;
};

using ToolPtr = std::shared_ptr<Tool>;

class FunctionTool : public Tool {
public:
    // Returns a plain value (wrapped in ToolResult::ok) or a ToolResult (passed through).
    using Return = std::variant<Json, ToolResult>;
    // Receives its own copies of the arguments and the context.
    using Fn = std::function<Return(Json args, Json context)>;

    FunctionTool(ToolSpec spec, Fn fn) : spec_(std::move(spec)), _fn(std::move(fn)) {}

    const ToolSpec& spec() const override { return spec_; }
    // Never throws for an error of its function: "<ErrorClass>: <message>" as a failure.
    ToolResult invoke(const Json& args, const Json& context) override;

private:
    ToolSpec spec_;
    Fn _fn;
};

class ToolRegistry {
public:
    // ValueError "tool already registered: <name>"; the first tool stays.
    // ("register" itself is a C++ keyword.)
    void register_tool(ToolPtr tool);
    // Exact name, untrimmed; null when not registered.
    ToolPtr get(std::string_view name) const;
    // Sorted by code point.
    std::vector<std::string> names() const;
    // Prompt specs in the order of names().
    std::vector<Json> specs() const;

private:
    std::map<std::string, ToolPtr, std::less<>> _tools;
};

// Class name used in failure texts for an exception ("ValueError", "runtime_error").
std::string exception_class_name(const std::exception& e);

}  // namespace agentic
