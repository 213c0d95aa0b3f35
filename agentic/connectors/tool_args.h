// Argument reading and failure guarding shared by the ledger and receipt tools.
//
// Two defaults: "when absent" applies only to a missing key; "when empty" also to null, false,
// zero, "", [] and {}. A text argument is the string itself or the text form of any other
// value; an integer argument is an integral number, a fraction cut toward zero or a decimal
// integer text, else TypeError / ValueError.
//
// guarded() runs one ledger or store operation and turns the error kinds a tool lists into
// ToolResult::fail with the error's own text; every other error leaves it for the
// FunctionTool wrapper, which puts the kind's name in front.
#pragma once

#include "agentic/tools.h"

#include <functional>
#include <string>

namespace agentic::connectors {

enum CaughtKind : unsigned {
    kCatchValue = 1,      // ValueError (ConnectorConfigError included)
    kCatchType = 2,       // TypeError
    kCatchRuntime = 4,    // RuntimeError and its kinds McpError, LocalHttpError
    kCatchLocalHttp = 8,  // LocalHttpError alone
    kCatchOs = 16,        // OSError, FileNotFoundError, file-system failures
    kCatchKey = 32,       // KeyError
};

std::string text_arg(const Json& args, const char* key, const std::string& fallback, bool when_empty = false);
long long int_arg(const Json& args, const char* key, long long fallback);

ToolResult guarded(unsigned kinds, const std::function<Json()>& operation);

// A fresh function tool.
ToolPtr make_tool(ToolSpecFields spec, FunctionTool::Fn handler);

// {"type": "string"} and friends for the argument schemas.
Json schema_of(const char* type, Json extra = Json::object());
Json object_schema(Json properties, Json required = nullptr);

}  // namespace agentic::connectors
