/*
 * Reads loosely typed JSON arguments into text and integers, builds the schema objects that
 * describe such arguments, and turns chosen exceptions into failed tool results. The readers
 * report a bad value by throwing, and guarded uses a bit mask to decide which errors become a
 * result and which travel on. A read made inside the guarded operation is therefore covered by the
 * mask, while one made before it is not.
 */
#include "agentic/connectors/tool_args.h"

#include "agentic/connectors/errors.h"
#include "agentic/errors.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace agentic::connectors {

// With when_empty false, a key that is present but null gives the text form of null, not the
// fallback.
std::string text_arg(const Json& args, const char* key, const std::string& fallback, bool when_empty) {
    auto it = args.find(key);
    if (it == args.end() || (when_empty && !json_text::is_set(*it))) return fallback;
    return it->is_string() ? it->get<std::string>() : json_text::text_form(*it);
}

long long int_arg(const Json& args, const char* key, long long fallback) {
    auto it = args.find(key);
    if (it == args.end()) return fallback;
    const Json& v = *it;
    const std::string where = std::string(key) + " must be an integer";
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) return static_cast<long long>(std::min<unsigned long long>(v.get<unsigned long long>(), 1ULL << 62));
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) throw ValueError(where);
        // Converting a double beyond the range of long long is undefined, so the value is clamped
        // first: 1e30 becomes 4000000000000000000 and -2.7 becomes -2. NaN would pass through the
        // clamp, which is why the finite check comes earlier.
        return static_cast<long long>(std::trunc(std::clamp(d, -4e18, 4e18)));
    }
    if (v.is_string()) {
        long long out = 0;
        std::string t = text::strip(v.get<std::string>());
        // Only signs and digits get through, so the text "4.0" is refused although the number 4.0
        // is accepted. A text such as "+-" passes this test and is left to parse_int.
        bool digits = !t.empty() && t.find_first_not_of("+-0123456789") == std::string::npos;
        if (!digits || !text::parse_int(t, out)) throw ValueError(where);
        return out;
    }
    // Arrays, objects and a present null end here; null is not treated as a missing key.
    throw TypeError(where);
}

ToolResult guarded(unsigned kinds, const std::function<Json()>& operation) {
    auto fail_or_rethrow = [&](unsigned kind, const std::exception& e) {
        if (kinds & kind) return ToolResult::fail(e.what());
        // A bare throw passes on the exception being handled with its full type. It needs an
        // active handler, so this lambda may be called only from the catch blocks below.
        throw;
    };
    try {
        return ToolResult::ok(operation());
    } catch (const ValueError& e) {
        return fail_or_rethrow(kCatchValue, e);
    } catch (const TypeError& e) {
        return fail_or_rethrow(kCatchType, e);
    } catch (const KeyError& e) {
        return fail_or_rethrow(kCatchKey, e);
    } catch (const LocalHttpError& e) {
        // Either bit is enough here, so a mask of 8 alone catches HTTP errors and lets other
        // runtime errors out. Handlers are tried from the top, so this one has to stay ahead of
        // the wider RuntimeError.
        return fail_or_rethrow(kCatchLocalHttp | kCatchRuntime, e);
    } catch (const RuntimeError& e) {
        return fail_or_rethrow(kCatchRuntime, e);
    } catch (const mcp::McpError& e) {
        return fail_or_rethrow(kCatchRuntime, e);
    } catch (const OSError& e) {
        return fail_or_rethrow(kCatchOs, e);
    } catch (const fs_util::FileError& e) {
        return fail_or_rethrow(kCatchOs, e);
    } catch (const std::filesystem::filesystem_error& e) {
        return fail_or_rethrow(kCatchOs, e);
    } catch (const crypto::CryptoError& e) {
        return fail_or_rethrow(kCatchOs, e);
    }
}

ToolPtr make_tool(ToolSpecFields spec, FunctionTool::Fn handler) {
    return std::make_shared<FunctionTool>(ToolSpec(std::move(spec)), std::move(handler));
}

Json schema_of(const char* type, Json extra) {
    Json out = {{"type", type}};
    // Copied after the type is set, so a "type" key in extra replaces the argument.
    for (auto& [k, v] : extra.items()) out[k] = v;
    return out;
}

Json object_schema(Json properties, Json required) {
    Json out = {{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.is_null()) out["required"] = std::move(required);
    return out;
}

}  // namespace agentic::connectors
