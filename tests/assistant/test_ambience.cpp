// The ambient block and the location lookup: offsets and coordinates, the stored place, the
// legacy keys, and one lookup against a loopback geolocation service.
#include "assistant/ambience.h"
#include "platform/text.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace fs = std::filesystem;
using namespace zandrel_ambience;
using testsupport::TempDir;

namespace {

struct GeoServer {
    httplib::Server srv;
    std::thread th;
    int port = 0;
    std::atomic<int> hits{0};
    std::string body;
    int status = 200;
    std::string user_agent, fields;
    explicit GeoServer(std::string b) : body(std::move(b)) {
        srv.Get("/json/", [this](const httplib::Request& rq, httplib::Response& rs) {
            ++hits;
            user_agent = rq.get_header_value("User-Agent");
            fields = rq.get_param_value("fields");
            rs.status = status;
            rs.set_content(body, "application/json");
        });
        port = srv.bind_to_any_port("127.0.0.1");
        th = std::thread([this] { srv.listen_after_bind(); });
        while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~GeoServer() {
        srv.stop();
        th.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

LocalTime fixed(int hour, int minute, long offset, const char* abbr) {
    LocalTime t;
    t.tm.tm_year = 2026 - 1900;
    t.tm.tm_mon = 2;
    t.tm.tm_mday = 5;
    t.tm.tm_wday = 4;
    t.tm.tm_hour = hour;
    t.tm.tm_min = minute;
    t.offset_seconds = offset;
    t.tz_abbr = abbr;
    return t;
}

}  // namespace

TEST(AmbientBlock, OffsetsClockAndCoordinates) {
    struct {
        long off;
        const char* want;
    } offsets[] = {{0, "UTC+0"},      {3600, "UTC+1"},     {-18000, "UTC-5"},  {19800, "UTC+5:30"},
                   {20700, "UTC+5:45"}, {-12600, "UTC-3:30"}, {43200, "UTC+12"}, {46800, "UTC+13"},
                   {50400, "UTC+14"},   {-39600, "UTC-11"}};
    for (const auto& o : offsets) EXPECT_EQ(format_utc_offset(o.off), o.want) << o.off;

    EXPECT_EQ(format_coordinate(-33.8688, 'N', 'S'), "33.87\u00b0S");
    EXPECT_EQ(format_coordinate(0, 'N', 'S'), "0.00\u00b0N");
    EXPECT_EQ(format_coordinate(-0.0, 'E', 'W'), "0.00\u00b0E");
    EXPECT_EQ(format_coordinate(-122.4194, 'E', 'W'), "122.42\u00b0W");

    struct {
        int h, m;
        const char* want;
    } clocks[] = {{0, 5, "12:05 AM"}, {9, 7, "9:07 AM"}, {12, 0, "12:00 PM"}, {13, 7, "1:07 PM"}};
    for (const auto& c : clocks) {
        std::string b = render_ambient_block(fixed(c.h, c.m, 3600, "CET"), GeoCache{});
        EXPECT_NE(b.find(std::string("Time: ") + c.want + " CET (UTC+1)"), std::string::npos) << b;
    }
    EXPECT_EQ(render_ambient_block(fixed(9, 7, 0, ""), GeoCache{1, 2, "Oslo"}),
              "=== CURRENT CONTEXT ===\nDate: Thursday, March 05, 2026\nTime: 9:07 AM  (UTC+0)\nLocation: Oslo (1.00\u00b0N, 2.00\u00b0E)");
}

TEST(Location, StoredPlaceIsUsedWithoutALookup) {
    TempDir d;
    GeoServer geo(R"({"status":"success","lat":1,"lon":2,"city":"X","regionName":"Y"})");
    testsupport::write_text(d / "ambience.yaml", "latitude: 51.50735\nlongitude: '-0.1278'\nextra: 1\n");
    Ambience a(d / "ambience.yaml", nullptr, geo.url());
    std::string b1 = a._build_ambient_context();
    EXPECT_NE(b1.find("\nLocation: " + std::string(DEFAULT_CITY) + " (51.51\u00b0N, 0.13\u00b0W)"), std::string::npos) << b1;
    std::string b2 = a._build_ambient_context();
    EXPECT_EQ(b1.substr(b1.find("Location")), b2.substr(b2.find("Location")));
    EXPECT_EQ(geo.hits.load(), 0);
}

TEST(Location, NothingStoredAndLookupFailsMakesUpNoPlace) {
    TempDir d;
    GeoServer geo(R"({"status":"fail"})");
    Ambience a(d / "ambience.yaml", nullptr, geo.url());
    std::string b = a._build_ambient_context();
    EXPECT_EQ(b.find("Location:"), std::string::npos) << b;
    EXPECT_FALSE(fs::exists(d / "ambience.yaml"));
    a._build_ambient_context();
    EXPECT_EQ(geo.hits.load(), 1);  // once per process
}

TEST(Location, SuccessfulLookupIsStoredRoundedAndCapped) {
    TempDir d;
    std::string long_city(300, 'c');
    GeoServer geo(R"({"status":"success","lat":37.77493,"lon":-122.41942,"city":")" + long_city +
                  R"(","regionName":"California"})");
    Ambience a(d / "ambience.yaml", nullptr, geo.url());
    a._build_ambient_context();
    EXPECT_EQ(geo.user_agent, "Zandrel/0.11");
    EXPECT_EQ(geo.fields, "status,country,regionName,city,lat,lon");
    ASSERT_TRUE(a.geo_cache());
    EXPECT_EQ(a.geo_cache()->lat, 37.77);
    EXPECT_EQ(a.geo_cache()->lon, -122.42);
    EXPECT_EQ(text::length(a.geo_cache()->city), MAX_CITY_CHARS);
    // Written whole through a sibling, and read back by the next start without a lookup.
    Ambience next(d / "ambience.yaml", nullptr, geo.url());
    next._resolve_geo();
    EXPECT_EQ(geo.hits.load(), 1);
    EXPECT_EQ(next.geo_cache()->lat, 37.77);
    for (const auto& e : fs::directory_iterator(d.path())) EXPECT_EQ(e.path().filename(), "ambience.yaml");
}

TEST(Location, LegacyKeysAreCopiedAndPlainHttpOnlyReachesThisMachine) {
    TempDir d;
    zandrel_config::ConfigRecord cfg;
    cfg.load_text("latitude: 10.5\nlongitude: 20.25\ncity: Legacyton\n");
    Ambience a(d / "ambience.yaml", &cfg, "http://127.0.0.1:9");
    std::string b = a._build_ambient_context();
    EXPECT_NE(b.find("Location: Legacyton (10.50\u00b0N, 20.25\u00b0E)"), std::string::npos);
    std::string stored = testsupport::read_text(d / "ambience.yaml");
    EXPECT_NE(stored.find("latitude: 10.5"), std::string::npos) << stored;
    EXPECT_LT(stored.find("latitude"), stored.find("longitude"));
    EXPECT_LT(stored.find("longitude"), stored.find("city"));

    Ambience remote_http(d / "none.yaml", nullptr, "http://geo.example.invalid");
    remote_http._resolve_geo();
    EXPECT_EQ(remote_http.geo_cache()->city, "");  // refused before any request
}
