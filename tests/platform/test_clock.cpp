/*
 * Checks reading the monotonic and wall clocks, formatting epoch seconds as text, and parsing ISO
 * 8601 text back into epoch seconds. Fixed epoch values pin down both directions, and round trips
 * tie formatter and parser together. The parser returns an optional that is empty for bad text.
 * Text without an offset depends on the process's zone, so the tests for it first set TZ through a
 * scoped helper.
 */
#include "platform/clock.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <regex>

namespace {

TEST(Clock, MonotonicNeverGoesBackAndWallIsEpochSeconds) {
    double a = clock_util::monotonic();
    double b = clock_util::monotonic();
    EXPECT_LE(a, b);
    double w = clock_util::wall();
    // time() drops the fraction and is read slightly later, so the two values can differ by about
    // a second.
    EXPECT_NEAR(w, static_cast<double>(std::time(nullptr)), 2.0);
    auto fn = clock_util::default_monotonic();
    EXPECT_GE(fn(), b);
}

TEST(Clock, IsoForms) {
    EXPECT_TRUE(std::regex_match(clock_util::utc_iso_z(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_TRUE(
        std::regex_match(clock_util::utc_iso_z_micro(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
    EXPECT_TRUE(std::regex_match(clock_util::local_iso_seconds(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
}

TEST(Clock, StrftimeOfGivenTime) {
    EXPECT_EQ(clock_util::strftime_utc("%Y-%m-%d %H:%M:%S", 1797830480.75), "2026-12-21 05:21:20");
    EXPECT_EQ(clock_util::strftime_utc("%Y", -1.5), "1969");
    EXPECT_EQ(clock_util::strftime_utc("", 0), "");
    // The result is 304 characters, 300 of filler plus the year, and has to come back whole.
    std::string wide(300, 'x');
    EXPECT_EQ(clock_util::strftime_utc((wide + "%Y").c_str(), 0), wide + "1970");
}

// Sets TZ for one test and restores the process's zone afterwards.
struct ScopedZone {
    testsupport::ScopedEnv env;
    // env is initialised before the body runs, so tzset() already reads the new TZ.
    explicit ScopedZone(const char* tz) : env("TZ", std::string(tz)) { tzset(); }
    ~ScopedZone() { tzset(); }
};

TEST(Clock, ParseIsoWithOffsets) {
    struct Case {
        const char* text;
        double epoch;
    };
    // An offset is subtracted to reach UTC: 07:21:20+02:00 and 01:51:20-03:30 are both 05:21:20Z.
    // Missing seconds count as zero, which makes the 05:21Z case 20 less.
    const Case cases[] = {
        {"2026-12-21T05:21:20Z", 1797830480.0},
        {"2026-12-21T05:21:20+00:00", 1797830480.0},
        {"2026-12-21T07:21:20+02:00", 1797830480.0},
        {"2026-12-21T01:51:20-03:30", 1797830480.0},
        {"2026-12-21T07:21:20+0200", 1797830480.0},
        {"2026-12-21T05:21:20.5Z", 1797830480.5},
        {"2026-12-21T05:21:20.123456Z", 1797830480.123456},
        {"2026-12-21 05:21:20Z", 1797830480.0},
        {"2026-12-21T05:21Z", 1797830460.0},
        {"2024-02-29T00:00:00Z", 1709164800.0},
    };
    for (const auto& c : cases) {
        auto got = clock_util::parse_iso(c.text);
        ASSERT_TRUE(got) << c.text;
        EXPECT_NEAR(*got, c.epoch, 1e-6) << c.text;
    }
    // Out-of-range fields must be refused, not rolled over the way mktime() turns February 30 into
    // March 2. The whole text must match too, so a trailing x, a bare dot or a one-digit offset
    // fails.
    for (const char* bad : {"", "2026-12-21T", "2026-13-01T00:00:00", "2026-02-30T00:00:00Z",
                            "2025-02-29T00:00:00Z", "2026-12-21T24:00:00", "2026-12-21T05:21:20+2", "junk",
                            "2026-12-21T05:21:20Zx", "2026-12-21T05:21:20.", "2026-12-21x", "0000-01-01",
                            "2026-12-21T05:21:20+24:00", "yesterday"}) {
        EXPECT_FALSE(clock_util::parse_iso(bad)) << bad;
    }
}

TEST(Clock, ParseIsoNaiveTimeAsUtcOnRequest) {
    // This zone is five hours behind UTC in January, so a naive time read as local would come out
    // 18000 seconds too high.
    ScopedZone zone("EST5EDT,M3.2.0,M11.1.0");
    const clock_util::IsoParseOptions utc{clock_util::NaiveTime::Utc};
    struct Case {
        const char* text;
        double epoch;
    };
    const Case cases[] = {
        {"2026-01-31T12:00:05", 1769860805.0},
        {"2026-01-31T12:00:05+00:00", 1769860805.0},
        {"2026-01-31T13:00:05+01:00", 1769860805.0},
        {"2026-01-31T12:00:05Z", 1769860805.0},
        {"2026-01-31T12", 1769860800.0},
        {"2026-01-31", 1769817600.0},
        {"2026-01-31T12:00:05.250000+00:00", 1769860805.25},
        {"2026-01-31T12:00:05.1234567", 1769860805.123456},
    };
    for (const auto& c : cases) {
        auto got = clock_util::parse_iso(c.text, utc);
        ASSERT_TRUE(got) << c.text;
        EXPECT_NEAR(*got, c.epoch, 1e-6) << c.text;
    }
    EXPECT_FALSE(clock_util::parse_iso("2026-02-31", utc));
    // An explicit offset wins over the option either way.
    EXPECT_EQ(clock_util::parse_iso("2026-01-31T12:00:05Z"), clock_util::parse_iso("2026-01-31T12:00:05Z", utc));
}

TEST(Clock, UtcIsoformatRoundTrips) {
    EXPECT_EQ(clock_util::utc_isoformat(1769860805.25), "2026-01-31T12:00:05.250000+00:00");
    EXPECT_EQ(clock_util::utc_isoformat(1769860805.0), "2026-01-31T12:00:05+00:00");
    // Rounding to microseconds gives 1000000 here, which has to carry into the seconds: 05 becomes
    // 06 and the fraction disappears.
    EXPECT_EQ(clock_util::utc_isoformat(1769860805.9999996), "2026-01-31T12:00:06+00:00");
    const double t = 1797830480.123456;
    EXPECT_NEAR(*clock_util::parse_iso(clock_util::utc_isoformat(t)), t, 1e-6);
}

TEST(Clock, ParseIsoWithoutOffsetIsLocalTime) {
    ScopedZone zone("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(clock_util::parse_iso("2026-12-21T00:21:20"), 1797830480.0);  // EST, UTC-5
    // July is daylight time, UTC-4, so 08:00 local is 12:00Z. The offset must follow the parsed
    // date, not today's.
    EXPECT_EQ(clock_util::parse_iso("2026-07-01T08:00:00"), clock_util::parse_iso("2026-07-01T12:00:00Z"));
    // Round trip of the local seconds form.
    double now = std::floor(clock_util::wall());
    std::string local = clock_util::strftime_local("%Y-%m-%dT%H:%M:%S", now);
    EXPECT_EQ(clock_util::parse_iso(local), now);
    std::string utc = clock_util::strftime_utc("%Y-%m-%dT%H:%M:%SZ", now);
    EXPECT_EQ(clock_util::parse_iso(utc), now);
    EXPECT_EQ(clock_util::parse_iso("2026-12-21"), clock_util::parse_iso("2026-12-21T05:00:00Z"));
}

}  // namespace
