/*
 * Formats a clock reading as UTC text with microsecond precision, whatever the machine's time
 * zone.
 */
#include "agentic/timestamp.h"

#include <cstdio>
#include <ctime>

namespace agentic {

std::string format_utc_iso(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto micros = time_point_cast<microseconds>(when);
    // floor rounds towards the past, so times before 1970 also get a fraction from 0 to 999999:
    // -0.25 s splits into -1 s and 750000.
    auto secs = floor<seconds>(micros);
    long long frac = (micros - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out(buf, static_cast<std::size_t>(n));
    if (frac != 0) {
        std::snprintf(buf, sizeof buf, ".%06lld", frac);
        out += buf;
    }
    out += 'Z';
    return out;
}

std::string utcnow_iso() { return format_utc_iso(std::chrono::system_clock::now()); }

}  // namespace agentic
