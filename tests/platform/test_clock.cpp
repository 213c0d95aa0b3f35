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
    std::string wide(300, 'x');
    EXPECT_EQ(clock_util::strftime_utc((wide + "%Y").c_str(), 0), wide + "1970");
}

TEST(Clock, ParseIsoWithOffsets) {
    struct Case {
        const char* text;
        double epoch;
    };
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
    for (const auto& c : cases) EXPECT_NEAR(clock_util::parse_iso(c.text), c.epoch, 1e-6) << c.text;
    for (const char* bad : {"", "2026-12-21T", "2026-13-01T00:00:00", "2026-02-30T00:00:00Z",
                            "2025-02-29T00:00:00Z", "2026-12-21T24:00:00", "2026-12-21T05:21:20+2", "junk",
                            "2026-12-21T05:21:20Zx", "2026-12-21T05:21:20."}) {
        EXPECT_TRUE(std::isnan(clock_util::parse_iso(bad))) << bad;
    }
}

// Sets TZ for one test and restores the process's zone afterwards.
struct ScopedZone {
    testsupport::ScopedEnv env;
    explicit ScopedZone(const char* tz) : env("TZ", std::string(tz)) { tzset(); }
    ~ScopedZone() { tzset(); }
};

TEST(Clock, ParseIsoWithoutOffsetIsLocalTime) {
    ScopedZone zone("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_NEAR(clock_util::parse_iso("2026-12-21T00:21:20"), 1797830480.0, 1e-6);  // EST, UTC-5
    EXPECT_NEAR(clock_util::parse_iso("2026-07-01T08:00:00"), clock_util::parse_iso("2026-07-01T12:00:00Z"), 1e-6);
    // Round trip of the local seconds form.
    double now = std::floor(clock_util::wall());
    std::string local = clock_util::strftime_local("%Y-%m-%dT%H:%M:%S", now);
    EXPECT_NEAR(clock_util::parse_iso(local), now, 1e-6);
    std::string utc = clock_util::strftime_utc("%Y-%m-%dT%H:%M:%SZ", now);
    EXPECT_NEAR(clock_util::parse_iso(utc), now, 1e-6);
    EXPECT_NEAR(clock_util::parse_iso("2026-12-21"), clock_util::parse_iso("2026-12-21T05:00:00Z"), 1e-6);
}

}  // namespace
