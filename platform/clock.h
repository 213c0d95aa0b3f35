// Clocks: an injectable monotonic clock for expiry and throttling logic, and wall-clock
// text forms used in files and logs.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
// "2026-01-31T12:00:05.250000+00:00": UTC with the offset written out, the fraction left
// out when the microseconds are zero.
std::string utc_isoformat(double epoch);

// How a time without "Z" or an offset is read: as local wall-clock time (the files this
// program writes with local_iso_seconds) or as UTC (times another writer stores as UTC).
enum class NaiveTime { Local, Utc };
struct IsoParseOptions {
    NaiveTime naive = NaiveTime::Local;
};
// ISO 8601 extended form: "YYYY-MM-DD", optionally followed by "T" or a blank and
// "HH[:MM[:SS[.fraction]]]", then optionally "Z" or "+HH[[:]MM]" / "-HH[[:]MM]". Dates that
// do not exist (2026-02-30) are refused; digits past microseconds are dropped. Seconds since
// the epoch, or no value.
std::optional<double> parse_iso(std::string_view s, IsoParseOptions options = {});

}  // namespace clock_util
