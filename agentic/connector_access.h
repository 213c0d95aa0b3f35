// The agent commands' access to the connector subsystem: loads agentic_connectors.json with
// the connector loader and builds one ConnectorRuntime per command behind CommandRuntime.
// Thread safety: the functions hold no state; each runtime belongs to the command that made it.
#pragma once

#include "agentic/command_runtime.h"

namespace agentic {

ConnectorAccess connector_access();

}  // namespace agentic
