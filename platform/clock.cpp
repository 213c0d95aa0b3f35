/*
 * Reads the system clocks and turns epoch seconds into text and back. For output, a time is cut to
 * whole seconds, split into calendar fields in local time or UTC and run through strftime; digits
 * below a second are appended by hand, since strftime has no field for them. Parsing goes the
 * other way in stages: one cursor walks the text and fills a struct of fields, the fields are
 * checked against the calendar, and only then do they become an epoch value.
 */
#include "platform/clock.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace clock_util {

namespace {

// The buffer starts at 128 bytes and grows fourfold, so the eighth and last try has 2 MiB. A
// format whose result really is empty goes through all eight tries and ends as an empty string.
std::string format_tm(const char* fmt, const std::tm& tm) {
    if (!fmt || !*fmt) return {};
    std::string buf(128, '\0');
    // strftime gives 0 both for "too small" and for an empty result; grow a few times.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::size_t n = std::strftime(buf.data(), buf.size(), fmt, &tm);
        if (n > 0) {
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 4);
    }
    return {};
}

std::tm local_tm(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::tm utc_tm(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

// Rounds towards minus infinity, because a plain cast rounds towards zero: -0.5 becomes -1, the
// second that contains it, and not 0.
std::time_t floor_time(double epoch) { return static_cast<std::time_t>(std::floor(epoch)); }

}  // namespace

// The starting point of this clock is unspecified, so only the difference between two readings
// means anything.
double monotonic() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double wall() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string strftime_local(const char* fmt) { return strftime_local(fmt, wall()); }
std::string strftime_local(const char* fmt, double epoch) { return format_tm(fmt, local_tm(floor_time(epoch))); }
std::string strftime_utc(const char* fmt) { return strftime_utc(fmt, wall()); }
std::string strftime_utc(const char* fmt, double epoch) { return format_tm(fmt, utc_tm(floor_time(epoch))); }

std::string utc_iso_z() { return strftime_utc("%Y-%m-%dT%H:%M:%SZ", wall()); }

std::string utc_iso_z_micro() {
    using namespace std::chrono;
    // Seconds and fraction come from one reading of the clock; two readings could fall on either
    // side of a second and disagree.
    auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    long frac = static_cast<long>(us % 1000000);
    // Division and remainder truncate towards zero, so a time before 1970 leaves a negative
    // remainder. One microsecond before the epoch gives secs 0 and frac -1, which the borrow turns
    // into -1 and 999999.
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    char tail[16];
    std::snprintf(tail, sizeof tail, ".%06ldZ", frac);
    return format_tm("%Y-%m-%dT%H:%M:%S", utc_tm(secs)) + tail;
}

std::string local_iso_seconds() { return strftime_local("%Y-%m-%dT%H:%M:%S", wall()); }

std::string utc_isoformat(double epoch) {
    double whole = std::floor(epoch);
    auto micros = static_cast<long long>(std::llround((epoch - whole) * 1e6));
    auto secs = static_cast<std::time_t>(whole);
    // Rounding can reach a full second: for 1.9999999 the fraction becomes 1000000, which does not
    // fit six digits and is carried, giving second 2 with no fraction.
    if (micros >= 1000000) {
        micros -= 1000000;
        secs += 1;
    }
    std::string out = format_tm("%Y-%m-%dT%H:%M:%S", utc_tm(secs));
    if (micros) {
        char frac[32];
        std::snprintf(frac, sizeof frac, ".%06lld", micros);
        out += frac;
    }
    return out + "+00:00";
}

namespace {

// The fields of one ISO 8601 text; a cursor walks the text once.
struct IsoFields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    long micros = 0;
    std::optional<long> offset;  // seconds east of UTC; no value for a naive time
};

// The reader does not own the text, which must outlive it. take, take_any and digits move the
// cursor only on a match, so a caller can try an optional part and carry on from the same place
// when it is absent.
class IsoReader {
public:
    explicit IsoReader(std::string_view s) : s_(s) {}

    bool at_end() const { return i_ == s_.size(); }
    bool take(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool take_any(std::string_view chars) {
        if (i_ < s_.size() && chars.find(s_[i_]) != std::string_view::npos) {
            ++i_;
            return true;
        }
        return false;
    }
    bool peek_any(std::string_view chars) const {
        return i_ < s_.size() && chars.find(s_[i_]) != std::string_view::npos;
    }
    std::optional<int> digits(std::size_t n) {
        if (i_ + n > s_.size()) return std::nullopt;
        int v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            char c = s_[i_ + k];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        i_ += n;
        return v;
    }
    // One or more digits read as a fraction of a second, kept to microseconds.
    std::optional<long> fraction_micros() {
        long micros = 0;
        int kept = 0;
        std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            if (kept < 6) {
                micros = micros * 10 + (s_[i_] - '0');
                ++kept;
            }
            ++i_;
        }
        if (i_ == start) return std::nullopt;
        // Scales a short fraction up to microseconds: ".25" is read as 25 with two digits kept,
        // and four more steps make it 250000.
        for (; kept < 6; ++kept) micros *= 10;
        return micros;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

bool read_date(IsoReader& r, IsoFields& f) {
    auto y = r.digits(4);
    if (!y || !r.take('-')) return false;
    auto m = r.digits(2);
    if (!m || !r.take('-')) return false;
    auto d = r.digits(2);
    if (!d) return false;
    f.year = *y;
    f.month = *m;
    f.day = *d;
    return true;
}

// A missing separator ends the time successfully with the later fields still zero, and the cursor
// stays put for the offset: "12Z" reads as 12:00:00. Once a separator has been taken its digits
// are required, so "12:" fails.
bool read_time(IsoReader& r, IsoFields& f) {
    auto h = r.digits(2);
    if (!h) return false;
    f.hour = *h;
    if (!r.take(':')) return true;
    auto m = r.digits(2);
    if (!m) return false;
    f.minute = *m;
    if (!r.take(':')) return true;
    auto sec = r.digits(2);
    if (!sec) return false;
    f.second = *sec;
    if (!r.take_any(".,")) return true;
    auto micros = r.fraction_micros();
    if (!micros) return false;
    f.micros = *micros;
    return true;
}

// No offset at all is also a success: f.offset then stays without a value, which to_epoch tells
// apart from an explicit zero.
bool read_offset(IsoReader& r, IsoFields& f) {
    if (r.take_any("Zz")) {
        f.offset = 0;
        return true;
    }
    if (!r.peek_any("+-")) return true;
    const long sign = r.peek_any("-") ? -1 : 1;
    r.take_any("+-");
    auto oh = r.digits(2);
    if (!oh) return false;
    int om = 0;
    if (!r.at_end()) {
        r.take(':');
        auto m = r.digits(2);
        if (!m) return false;
        om = *m;
    }
    if (*oh > 23 || om > 59) return false;
    // The sign covers hours and minutes alike: "-03:30" gives -(10800 + 1800) = -12600.
    f.offset = sign * (*oh * 3600L + om * 60L);
    return true;
}

// The reader only counts digits, so the ranges are checked here. The month must be tested before
// it indexes the table. The table gives February 29 days, and the leap rule then refuses the 29th
// in other years: 2000 has one, 1900 and 2026 do not.
bool fields_exist(const IsoFields& f) {
    if (f.year < 1 || f.month < 1 || f.month > 12 || f.day < 1) return false;
    if (f.hour > 23 || f.minute > 59 || f.second > 59) return false;
    static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
    return f.day <= mdays[f.month - 1] && !(f.month == 2 && f.day == 29 && !leap);
}

double to_epoch(const IsoFields& f, NaiveTime naive) {
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    std::time_t t;
    if (f.offset || naive == NaiveTime::Utc) {
        // Zones east of UTC are ahead of it, so the offset is subtracted: 12:00 at +05:30 less
        // 19800 seconds is 06:30 UTC.
        t = timegm(&tm) - f.offset.value_or(0);
    } else {
        // A negative value makes mktime work out whether daylight saving time applies on that
        // date; zero would declare the time to be standard time.
        tm.tm_isdst = -1;
        t = std::mktime(&tm);
    }
    return static_cast<double>(t) + static_cast<double>(f.micros) / 1e6;
}

}  // namespace

std::optional<double> parse_iso(std::string_view s, IsoParseOptions options) {
    IsoReader r(s);
    IsoFields f;
    if (!read_date(r, f)) return std::nullopt;
    if (!r.at_end()) {
        if (!r.take_any("T ") || !read_time(r, f) || !read_offset(r, f)) return std::nullopt;
    }
    if (!r.at_end() || !fields_exist(f)) return std::nullopt;
    return to_epoch(f, options.naive);
}

}  // namespace clock_util
