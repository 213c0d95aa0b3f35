#include "platform/clock.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace clock_util {

namespace {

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

std::time_t floor_time(double epoch) { return static_cast<std::time_t>(std::floor(epoch)); }

}  // namespace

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
    auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    long frac = static_cast<long>(us % 1000000);
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    char tail[16];
    std::snprintf(tail, sizeof tail, ".%06ldZ", frac);
    return format_tm("%Y-%m-%dT%H:%M:%S", utc_tm(secs)) + tail;
}

std::string local_iso_seconds() { return strftime_local("%Y-%m-%dT%H:%M:%S", wall()); }

double parse_iso(const std::string& s) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::size_t i = 0;
    auto digits = [&](int n, int& out) {
        if (i + static_cast<std::size_t>(n) > s.size()) return false;
        int v = 0;
        for (int k = 0; k < n; ++k) {
            char c = s[i + static_cast<std::size_t>(k)];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        i += static_cast<std::size_t>(n);
        return true;
    };
    auto lit = [&](char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    };
    int Y, M, D, h = 0, m = 0, sec = 0;
    double frac = 0;
    if (!digits(4, Y) || !lit('-') || !digits(2, M) || !lit('-') || !digits(2, D)) return nan;
    if (i < s.size()) {
        if (s[i] != 'T' && s[i] != ' ') return nan;
        ++i;
        if (!digits(2, h) || !lit(':') || !digits(2, m)) return nan;
        if (lit(':')) {
            if (!digits(2, sec)) return nan;
            if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
                ++i;
                // Microsecond precision, as datetime keeps; further digits are dropped.
                long micros = 0;
                int n = 0;
                std::size_t start = i;
                while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                    if (n < 6) {
                        micros = micros * 10 + (s[i] - '0');
                        ++n;
                    }
                    ++i;
                }
                if (i == start) return nan;
                for (; n < 6; ++n) micros *= 10;
                frac = static_cast<double>(micros) / 1e6;
            }
        }
    }
    if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return nan;
    // Reject days past the month's end (2026-02-30).
    static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
    if (D > mdays[M - 1] || (M == 2 && D == 29 && !leap)) return nan;

    bool has_offset = false;
    long offset = 0;  // seconds east of UTC
    if (i < s.size()) {
        if (s[i] == 'Z' || s[i] == 'z') {
            has_offset = true;
            ++i;
        } else if (s[i] == '+' || s[i] == '-') {
            int sign = s[i] == '-' ? -1 : 1;
            ++i;
            int oh, om = 0;
            if (!digits(2, oh)) return nan;
            if (i < s.size()) {
                lit(':');
                if (!digits(2, om)) return nan;
            }
            if (oh > 23 || om > 59) return nan;
            has_offset = true;
            offset = sign * (oh * 3600L + om * 60L);
        }
    }
    if (i != s.size()) return nan;

    std::tm tm{};
    tm.tm_year = Y - 1900;
    tm.tm_mon = M - 1;
    tm.tm_mday = D;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = sec;
    std::time_t t;
    if (has_offset) {
        t = timegm(&tm);
        t -= offset;
    } else {
        tm.tm_isdst = -1;
        t = std::mktime(&tm);
    }
    return static_cast<double>(t) + frac;
}

}  // namespace clock_util
