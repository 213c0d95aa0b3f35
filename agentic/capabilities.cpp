/*
 * Decides whether a task may use a capability on a resource, and for how long. Names take one
 * normal form both when a grant is built and when it is queried, so a plain string comparison is
 * enough to match them. TokenService issues tokens holding such grants, and get() is where expiry
 * and idleness are enforced; TaskToken::allows() then looks only at revocation and the grants.
 * Service methods may take a token's mutex while holding the map lock, but token methods never
 * take the map lock, so that order must be kept.
 */
#include "agentic/capabilities.h"

#include "agentic/errors.h"
#include "platform/crypto.h"
#include "platform/text.h"

#include <algorithm>

namespace agentic {

namespace {

bool lower_alnum_or_underscore(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// ^[a-z][a-z0-9_]*(\.[a-z0-9_]+)*$ over the whole name.
bool matches_capability_pattern(std::string_view s) {
    if (s.empty() || !(s[0] >= 'a' && s[0] <= 'z')) return false;
    // True just after a dot, until a character follows. This rejects "mail..read" at the second
    // dot and "mail." at the end, while later segments may start with a digit, as in "mail.2fa".
    bool segment_empty = false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '.') {
            if (segment_empty) return false;
            segment_empty = true;
        } else if (lower_alnum_or_underscore(c)) {
            segment_empty = false;
        } else {
            return false;
        }
    }
    return !segment_empty;
}

}  // namespace

// " Mail.Read " becomes "mail.read". An absent name is treated as empty, fails the pattern and
// throws; the message quotes the text as given, before trimming.
std::string normalize_capability(std::optional<std::string_view> name) {
    std::string_view given = name.value_or(std::string_view{});
    std::string normalized = text::lower(text::strip(given));
    if (!matches_capability_pattern(normalized))
        throw ValueError("invalid capability name: " + text::repr(given));
    return normalized;
}

bool resource_matches(std::string_view pattern, std::optional<std::string_view> resource) {
    if (pattern == "*") return true;
    if (!resource) return false;
    return pattern == *resource;
}

Capability::Capability(std::string_view name, std::string description, std::string risk, bool requires_confirmation)
    : name_(normalize_capability(name)),
      description_(std::move(description)),
      risk_(std::move(risk)),
      requires_confirmation_(requires_confirmation) {
    // The risk is compared as given, without lower-casing, so "High" is refused.
    if (!VALID_RISK_LEVELS.count(risk_)) throw ValueError("invalid risk level: " + text::repr(risk_));
}

CapabilityGrant::CapabilityGrant(std::string_view capability, const std::vector<std::string>& resources)
    : capability_(normalize_capability(capability)) {
    for (const auto& r : resources)
        if (!r.empty()) resources_.push_back(r);
    // std::unique drops only adjacent duplicates, so the sort must come first: {"b", "", "a", "b"}
    // ends as {"a", "b"}.
    std::sort(resources_.begin(), resources_.end());
    resources_.erase(std::unique(resources_.begin(), resources_.end()), resources_.end());
}

bool CapabilityGrant::allows(std::string_view capability, std::optional<std::string_view> resource) const {
    std::string requested;
    try {
        requested = normalize_capability(capability);
    } catch (const ValueError&) {
        return false;
    }
    if (requested != capability_) return false;
    // An empty list does not mean "any resource": such a grant covers only calls that name none.
    // Conversely, a grant that lists resources refuses a call without one, unless "*" is among
    // them.
    if (resources_.empty()) return !resource.has_value();
    for (const auto& pattern : resources_)
        if (resource_matches(pattern, resource)) return true;
    return false;
}

// Last use starts at the issue time, so a token that is never used goes idle idle_timeout seconds
// after issue.
TaskToken::TaskToken(std::string value_, std::string task_id_, std::string principal_,
                     std::vector<CapabilityGrant> grants_, double issued_at_, double expires_at_, double idle_timeout_,
                     clock_util::MonotonicFn clock)
    : value(std::move(value_)),
      task_id(std::move(task_id_)),
      principal(std::move(principal_)),
      grants(std::move(grants_)),
      issued_at(issued_at_),
      expires_at(expires_at_),
      idle_timeout(idle_timeout_),
      clock_(clock ? std::move(clock) : clock_util::default_monotonic()),
      last_used_(issued_at_) {}

double TaskToken::last_used() const {
    std::lock_guard<std::mutex> g(m_);
    return last_used_;
}

bool TaskToken::revoked() const {
    std::lock_guard<std::mutex> g(m_);
    return revoked_;
}

std::string TaskToken::revocation_reason() const {
    std::lock_guard<std::mutex> g(m_);
    return revocation_reason_;
}

// The grants are const and need no lock; only the revocation flag is read under the mutex.
bool TaskToken::allows(std::string_view capability, std::optional<std::string_view> resource) const {
    if (revoked()) return false;
    for (const auto& grant : grants)
        if (grant.allows(capability, resource)) return true;
    return false;
}

void TaskToken::touch(std::optional<double> now) {
    // The clock is read before the mutex is taken, so an injected clock function never runs under
    // the token's lock.
    double t = now ? *now : clock_();
    std::lock_guard<std::mutex> g(m_);
    last_used_ = t;
}

void TaskToken::revoke(std::string_view reason) {
    std::lock_guard<std::mutex> g(m_);
    // Keeps the original cause: get() calls revoke("expired") on any revoked token too, because
    // is_expired() is true for it, and "capability_violation" must survive that.
    if (revoked_) return;
    revoked_ = true;
    revocation_reason_ = std::string(reason);
}

// The limit itself counts as expired: issued at 100 with a lifetime of 120, a token is dead from
// 220 on, however recently it was used.
bool TaskToken::is_expired(std::optional<double> now) const {
    double t = now ? *now : clock_();
    std::lock_guard<std::mutex> g(m_);
    return revoked_ || t >= expires_at;
}

// Also inclusive: last used at 130 with a timeout of 30, the token is idle from 160 on.
bool TaskToken::is_idle(std::optional<double> now) const {
    double t = now ? *now : clock_();
    std::lock_guard<std::mutex> g(m_);
    return t - last_used_ >= idle_timeout;
}

TokenService::TokenService(clock_util::MonotonicFn clock)
    : _clock(clock ? std::move(clock) : clock_util::default_monotonic()) {}

TaskTokenPtr TokenService::issue(std::string_view task_id, const std::vector<GrantItem>& grants,
                                 const IssueOptions& options) {
    // The trimmed text serves only this test. The token keeps task_id as given, and revoke_task()
    // compares it exactly, so callers must pass the same spelling.
    if (text::strip(task_id).empty()) throw ValueError("task_id is required");
    // Written so that NaN is refused too.
    if (!(options.ttl_seconds > 0) || !(options.idle_seconds > 0))
        throw ValueError("ttl_seconds and idle_seconds must be positive");
    // A bare name becomes a grant without resources, which allows only calls that name no
    // resource.
    std::vector<CapabilityGrant> list;
    list.reserve(grants.size());
    for (const auto& item : grants) {
        if (const auto* name = std::get_if<std::string>(&item))
            list.emplace_back(*name);
        else
            list.push_back(std::get<CapabilityGrant>(item));
    }
    if (list.empty()) throw ValueError("at least one capability grant is required");
    double now = _clock();
    // The token gets a copy of the service's clock, so its own default times are on the same scale
    // as issued_at and expires_at.
    auto token = std::make_shared<TaskToken>("kelva_task_" + crypto::token_urlsafe(24), std::string(task_id),
                                             options.principal.empty() ? std::string("agent") : options.principal,
                                             std::move(list), now, now + options.ttl_seconds, options.idle_seconds,
                                             _clock);
    std::lock_guard<std::recursive_mutex> g(_lock);
    _tokens[token->value] = token;
    return token;
}

TaskTokenPtr TokenService::get(std::optional<std::string_view> value) {
    if (!value || value->empty()) return nullptr;
    std::lock_guard<std::recursive_mutex> g(_lock);
    auto it = _tokens.find(*value);
    if (it == _tokens.end()) return nullptr;
    TaskTokenPtr token = it->second;
    // One reading serves both checks and the touch. Expiry is tested before idleness, so a token
    // past both limits is revoked as "expired".
    double now = _clock();
    if (token->is_expired(now)) {
        token->revoke("expired");
        return nullptr;
    }
    if (token->is_idle(now)) {
        token->revoke("idle");
        return nullptr;
    }
    token->touch(now);
    return token;
}

// The result tells whether the value is known, not whether this call changed anything: an already
// revoked token still gives true and keeps its first reason.
bool TokenService::revoke(std::string_view value, std::string_view reason) {
    std::lock_guard<std::recursive_mutex> g(_lock);
    auto it = _tokens.find(value);
    if (it == _tokens.end()) return false;
    it->second->revoke(reason);
    return true;
}

// Counts only tokens this call revoked, so repeating it for the same task gives 0 unless new ones
// were issued.
int TokenService::revoke_task(std::string_view task_id, std::string_view reason) {
    std::lock_guard<std::recursive_mutex> g(_lock);
    int count = 0;
    for (auto& [value, token] : _tokens) {
        if (token->task_id == task_id && !token->revoked()) {
            token->revoke(reason);
            ++count;
        }
    }
    return count;
}

// A token that is merely idle stays until get() revokes it or it expires. Removal drops just the
// service's reference; holders keep a valid object.
int TokenService::cleanup() {
    double now = _clock();
    std::lock_guard<std::recursive_mutex> g(_lock);
    int removed = 0;
    for (auto it = _tokens.begin(); it != _tokens.end();) {
        if (it->second->is_expired(now) || it->second->revoked()) {
            // Erasing invalidates the current iterator, so the loop continues from the one erase
            // returns.
            it = _tokens.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

}  // namespace agentic
