// The agent framework's public surface: a local-first framework for skills, tools, the
// handling of untrusted content, short-lived capability tokens and audited execution.
//
// Names offered here: AuditLog, Capability, CapabilityGrant, Event, EventBus, SkillManifest,
// SkillRegistry, TaskToken, TokenService.
// Code inside the system includes the module it uses (agentic/audit.h, agentic/broker.h,
// agentic/staging.h, agentic/tools.h, ...) rather than this header.
#pragma once

#include "agentic/audit.h"
#include "agentic/capabilities.h"
#include "agentic/events.h"
#include "agentic/skills.h"
