// Error kinds of the connector layer. Their names reach users in failure texts
// ("ConnectorConfigError: limit must be between 1 and 20"), so each kind is its own type.
//
//   OSError / FileNotFoundError  file-system and transport failures (refused connection,
//                                time-out, a missing MCP executable)
//   LocalHttpError               a refused or failed loopback HTTP request
//   McpError / McpToolError      an MCP transport or protocol failure / a tool-reported one
//   ConnectorConfigError         an unsafe or malformed connector configuration
//   RuntimeError / KeyError      a failed outside call / an unknown document
#pragma once

#include "agentic/errors.h"

#include <stdexcept>

namespace agentic::connectors {

struct OSError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct FileNotFoundError : OSError {
    using OSError::OSError;
};

// A wait that ran past its limit (a child that outlived its kill).
struct TimeoutError : OSError {
    using OSError::OSError;
};

// A failed operation of a connector (a refused or failed outside call).
struct RuntimeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An unknown key or document.
struct KeyError : std::out_of_range {
    using std::out_of_range::out_of_range;
};

struct LocalHttpError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ConnectorConfigError : ValueError {
    using ValueError::ValueError;
};

namespace mcp {

struct McpError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct McpToolError : McpError {
    using McpError::McpError;
};

}  // namespace mcp

}  // namespace agentic::connectors
