// The ambient block of the system prompt (date, time, time zone and, when known, the user's
// place) and the one-per-process location lookup behind it: ambience.yaml beside
// config.yaml, then the legacy location keys of config.yaml, then one IP-geolocation request
// whose answer is stored for later starts.
//
// One prompt is built at a time (start-up thread, then the turn's thread), so no lock.
#pragma once

#include "branding/zandrel_config.h"
#include "platform/json_text.h"

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zandrel_ambience {

namespace fs = std::filesystem;

inline constexpr const char* DEFAULT_CITY = "Springfield";
// Where the lookup goes unless ZANDREL_GEO_URL names another service (tests use a loopback
// one). The service's free tier answers plain http only; an https address keeps its
// certificate checks.
inline constexpr const char* DEFAULT_GEO_URL = "http://ip-api.com";
inline constexpr const char* GEO_USER_AGENT = "Zandrel/0.11";
// Longest city or region the service may name (code points); a longer one fails the lookup.
inline constexpr std::size_t MAX_PLACE_CHARS = 120;

struct GeoCache {
    double lat = 0.0;
    double lon = 0.0;
    std::string city;
};

// "UTC", sign, whole hours, and ":MM" when the minutes are not zero. Offsets are shown as
// they are, also east of UTC+12 (UTC+13, UTC+14).
std::string format_utc_offset(long offset_seconds);
// "33.87°S" / "122.42°W".
std::string format_coordinate(double value, char positive, char negative);

// The place in an IP-geolocation answer. The answer is untrusted and ends up in the system
// prompt: status "success", latitude and longitude numbers within their ranges, city and
// region absent or texts of at most MAX_PLACE_CHARS letters, marks, digits, spaces and
// ". , ' -". Anything else gives no value.
std::optional<GeoCache> read_geo_answer(std::string_view body);

// Local wall-clock reading used for one block.
struct LocalTime {
    std::tm tm{};
    std::string tz_abbr;
    long offset_seconds = 0;
};
LocalTime local_now();
// The three or four lines of the block for a reading and a location.
std::string render_ambient_block(const LocalTime& now, const GeoCache& geo);

class Ambience {
public:
    // geo_base_url: empty means ZANDREL_GEO_URL, else DEFAULT_GEO_URL.
    Ambience(fs::path ambience_path, const zandrel_config::ConfigRecord* config, std::string geo_base_url = "");

    std::string _build_ambient_context();
    void _resolve_geo();
    Json _load_ambience() const;
    void _persist_geo(const GeoCache& geo) const;

    const std::optional<GeoCache>& geo_cache() const { return _geo_cache; }
    const fs::path& path() const { return path_; }
    const std::string& geo_base_url() const { return geo_url_; }
    int geo_requests() const { return geo_requests_; }

    // Test seam for the clock of the block.
    std::function<LocalTime()> now_fn = local_now;

private:
    std::optional<GeoCache> lookup();
    std::optional<std::string> fetch_geo_answer() const;

    fs::path path_;
    const zandrel_config::ConfigRecord* config_;
    std::string geo_url_;
    std::optional<GeoCache> _geo_cache;
    int geo_requests_ = 0;
};

}  // namespace zandrel_ambience
