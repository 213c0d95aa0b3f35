// Clocks: an injectable monotonic clock for expiry and throttling logic, and wall-clock
// text forms used in files and logs.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace clock_util {

// Seconds on a monotonic clock (time.monotonic()).
double monotonic();
// Seconds since the epoch (time.time()).
double wall();

// A monotonic clock that tests can replace.
using MonotonicFn = std::function<double()>;
inline MonotonicFn default_monotonic() { return [] { return monotonic(); }; }

// strftime on local time / UTC of now (or of a given epoch time).
std::string strftime_local(const char* fmt);
std::string strftime_local(const char* fmt, double epoch);
std::string strftime_utc(const char* fmt);
std::string strftime_utc(const char* fmt, double epoch);

// "2026-12-21T05:21:20Z" (seconds) and "2026-12-21T05:21:20.123456Z" (microseconds).
std::string utc_iso_z();
std::string utc_iso_z_micro();
// datetime.now().isoformat(timespec="seconds") in local time, no offset.
std::string local_iso_seconds();
// Parses "YYYY-MM-DDTHH:MM:SS[.ffffff][Z|+HH:MM]"; no offset = local time. NaN on failure.
double parse_iso(const std::string& s);

}  // namespace clock_util
