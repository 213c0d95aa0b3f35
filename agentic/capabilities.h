// Permission vocabulary of the agent framework and its short-lived task tokens.
//
// A capability is a stable dotted lower-case name ("mail.read"); a CapabilityGrant pairs one
// with the exact resources it may touch. A TaskToken binds a task to a few grants for a short
// time; TokenService issues, resolves (get), revokes and cleans up tokens.
//
// Thread safety: Capability and CapabilityGrant are immutable. TokenService guards its map
// with a re-entrant lock; each TaskToken guards its own changing fields (last use,
// revocation), so holders and the service may work on one token from different threads.
// Ownership: the service and every holder share the token (std::shared_ptr).
// Time: one monotonic clock, injected into the service, serves expiry, idleness and every
// touch of its tokens.
// Errors: agentic::ValueError for bad values.
#pragma once

#include "platform/clock.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace agentic {

inline const std::set<std::string> VALID_RISK_LEVELS = {"low", "medium", "high"};

// Trimmed, lower-cased capability name; ValueError "invalid capability name: <quoted>".
std::string normalize_capability(std::optional<std::string_view> name);
// "*" matches anything (also no resource); otherwise exact, case-sensitive equality.
bool resource_matches(std::string_view pattern, std::optional<std::string_view> resource);

// A named permission with a risk level.
class Capability {
public:
    explicit Capability(std::string_view name, std::string description = "", std::string risk = "low",
                        bool requires_confirmation = false);
    const std::string& name() const { return name_; }
    const std::string& description() const { return description_; }
    const std::string& risk() const { return risk_; }
    bool requires_confirmation() const { return requires_confirmation_; }

private:
    std::string name_, description_, risk_;
    bool requires_confirmation_;
};

// A capability plus the exact resources it may touch.
class CapabilityGrant {
public:
    // Resources: empty items dropped, duplicates removed, sorted by code point.
    explicit CapabilityGrant(std::string_view capability, const std::vector<std::string>& resources = {});
    const std::string& capability() const { return capability_; }
    const std::vector<std::string>& resources() const { return resources_; }
    // Never throws: a malformed requested name is simply not allowed.
    bool allows(std::string_view capability, std::optional<std::string_view> resource = std::nullopt) const;

private:
    std::string capability_;
    std::vector<std::string> resources_;
};

// Opaque, expiring token bound to one task and a small grant set.
class TaskToken {
public:
    TaskToken(std::string value, std::string task_id, std::string principal, std::vector<CapabilityGrant> grants,
              double issued_at, double expires_at, double idle_timeout, clock_util::MonotonicFn clock);

    const std::string value;
    const std::string task_id;
    const std::string principal;
    const std::vector<CapabilityGrant> grants;
    const double issued_at;
    const double expires_at;
    const double idle_timeout;

    double last_used() const;
    bool revoked() const;
    std::string revocation_reason() const;

    bool allows(std::string_view capability, std::optional<std::string_view> resource = std::nullopt) const;
    // now absent: the token's clock (its service's clock).
    void touch(std::optional<double> now = std::nullopt);
    // The first reason stays.
    void revoke(std::string_view reason);
    bool is_expired(std::optional<double> now = std::nullopt) const;
    bool is_idle(std::optional<double> now = std::nullopt) const;

private:
    clock_util::MonotonicFn clock_;
    mutable std::mutex m_;
    double last_used_;
    bool revoked_ = false;
    std::string revocation_reason_;
};

using TaskTokenPtr = std::shared_ptr<TaskToken>;

// A grant item of TokenService::issue: a capability name or a grant.
using GrantItem = std::variant<std::string, CapabilityGrant>;

struct IssueOptions {
    std::string principal = "agent";
    double ttl_seconds = 120.0;
    double idle_seconds = 30.0;
};

// Issue, resolve, and revoke task-scoped tokens.
class TokenService {
public:
    explicit TokenService(clock_util::MonotonicFn clock = clock_util::default_monotonic());

    TaskTokenPtr issue(std::string_view task_id, const std::vector<GrantItem>& grants, const IssueOptions& options = {});
    // The live token, touched; null for an empty, unknown, expired, idle or revoked value
    // (expired and idle tokens are revoked with "expired" / "idle").
    TaskTokenPtr get(std::optional<std::string_view> value);
    bool revoke(std::string_view value, std::string_view reason);
    int revoke_task(std::string_view task_id, std::string_view reason);
    // Drop expired/revoked tokens and return the number removed.
    int cleanup();


private:
    clock_util::MonotonicFn _clock;
    std::map<std::string, TaskTokenPtr, std::less<>> _tokens;
    mutable std::recursive_mutex _lock;
};

}  // namespace agentic
