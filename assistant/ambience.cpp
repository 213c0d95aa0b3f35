/*
 * Builds the block of text that tells the model the date, the time and, when known, the user's
 * place. A prompt asks for it through _build_ambient_context, which settles the place first and
 * then reads the clock. The place comes from the stored record, then from the legacy
 * configuration, then from one web lookup, and the result stays in _geo_cache for the rest of the
 * process. Latitude and longitude both at zero mean that no coordinates are known. A failed read,
 * write or lookup is swallowed, so the block can still be built.
 */
#include "assistant/ambience.h"

#include "platform/fs_util.h"
#include "platform/http_client.h"
#include "platform/os_layer.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "platform/url.h"

#include <cmath>
#include <cstdlib>

namespace zandrel_ambience {

// Works on the magnitude, so hours and minutes are never negative: 19800 gives UTC+5:30 and -12600
// gives UTC-3:30. Leftover seconds are dropped.
std::string format_utc_offset(long offset) {
    long mag = offset < 0 ? -offset : offset;
    long hours = mag / 3600;
    long minutes = (mag % 3600) / 60;
    std::string s = std::string("UTC") + (offset >= 0 ? "+" : "-") + std::to_string(hours);
    if (minutes != 0) s += text::format(":%02ld", minutes);
    return s;
}

// The sign moves into the letter, so -122.4194 with 'E' and 'W' gives 122.42°W; zero takes the
// positive letter.
std::string format_coordinate(double value, char positive, char negative) {
    return text::format("%.2f", std::fabs(value)) + "\u00b0" + (value >= 0 ? positive : negative);
}

LocalTime local_now() {
    LocalTime lt;
    std::time_t t = std::time(nullptr);
    localtime_r(&t, &lt.tm);
    lt.offset_seconds = lt.tm.tm_gmtoff;
    char buf[64] = {0};
    if (std::strftime(buf, sizeof buf, "%Z", &lt.tm) > 0) lt.tz_abbr = buf;
    return lt;
}

namespace {

// strftime returns 0 when the text does not fit the buffer, which gives an empty string here.
std::string strftime_tm(const char* fmt, const std::tm& tm) {
    char buf[128] = {0};
    std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

// A stored coordinate: numbers as they are, texts must spell a number.
std::optional<double> to_number(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        double d = 0;
        if (text::parse_double(text::strip(v.get<std::string>()), d)) return d;
    }
    return std::nullopt;
}

std::string value_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return json_text::dumps(v);
}

// A coordinate of the answer: a JSON number within [-limit, limit].
std::optional<double> coordinate(const Json& answer, const char* key, double limit) {
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    // NaN passes both range comparisons, so the finite check has to be there.
    if (!std::isfinite(v) || v < -limit || v > limit) return std::nullopt;
    return v;
}

// A place name of the answer: absent or null is the empty text.
std::optional<std::string> place_name(const Json& answer, const char* key) {
    // Compiled once, on the first call. The whole name must match, so a line break or a colon
    // refuses it and a name cannot start a new line in the prompt.
    static const regex::Regex allowed(text::format("[\\p{L}\\p{M}\\p{Nd} .,'-]{0,%zu}", MAX_PLACE_CHARS));
    auto it = answer.find(key);
    if (it == answer.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    const std::string& name = it->get_ref<const std::string&>();
    if (!text::is_valid_utf8(name) || !allowed.fullmatch(name)) return std::nullopt;
    return name;
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }

}  // namespace

std::string render_ambient_block(const LocalTime& now, const GeoCache& geo) {
    std::string lines = "=== CURRENT CONTEXT ===\n";
    lines += "Date: " + strftime_tm("%A, %B %d, %Y", now.tm) + "\n";
    int hour12 = now.tm.tm_hour % 12;
    if (hour12 == 0) hour12 = 12;
    lines += "Time: " + std::to_string(hour12) + ":" + strftime_tm("%M %p", now.tm) + " " + now.tz_abbr + " (" +
             format_utc_offset(now.offset_seconds) + ")";
    // The city alone decides whether the line appears; coordinates without a city are not shown.
    if (!geo.city.empty()) {
        lines += "\nLocation: " + geo.city + " (" + format_coordinate(geo.lat, 'N', 'S') + ", " +
                 format_coordinate(geo.lon, 'E', 'W') + ")";
    }
    return lines;
}

Ambience::Ambience(fs::path ambience_path, const zandrel_config::ConfigRecord* config, std::string geo_base_url)
    : path_(std::move(ambience_path)), config_(config), geo_url_(std::move(geo_base_url)) {
    // An empty argument falls to the environment, and an empty result there to the default.
    // Trailing slashes go because fetch_geo_answer appends a path that starts with one.
    if (geo_url_.empty()) geo_url_ = os_layer::env_or("ZANDREL_GEO_URL", DEFAULT_GEO_URL);
    if (geo_url_.empty()) geo_url_ = DEFAULT_GEO_URL;
    while (!geo_url_.empty() && geo_url_.back() == '/') geo_url_.pop_back();
}

// The place is settled before the clock is read, so a lookup that waits does not leave an old time
// in the block.
std::string Ambience::_build_ambient_context() {
    _resolve_geo();
    LocalTime now = now_fn();
    return render_ambient_block(now, _geo_cache.value_or(GeoCache{}));
}

Json Ambience::_load_ambience() const {
    try {
        std::error_code ec;
        if (!fs::exists(path_, ec)) return Json::object();
        auto data = fs_util::try_read_file(path_);
        if (!data || !text::is_valid_utf8(*data)) return Json::object();
        Json doc = zandrel_config::parse_yaml_record(*data);
        if (!doc.is_object()) return Json::object();
        return doc;
    } catch (...) {
        return Json::object();
    }
}

void Ambience::_persist_geo(const GeoCache& geo) const {
    try {
        Json rec = Json::object();
        rec["latitude"] = geo.lat;
        rec["longitude"] = geo.lon;
        rec["city"] = geo.city;
        fs_util::atomic_write(path_, zandrel_config::dump_yaml_record(rec));
    } catch (...) {
        // The cache holds the place all the same; the next start looks again.
    }
}

// Runs its course once; later calls return at once, whatever the first one found.
void Ambience::_resolve_geo() {
    if (_geo_cache) return;
    Json amb = _load_ambience();
    double lat = 0, lon = 0;
    std::string city;
    // Both values must be readable or both become 0, so half a location is never used.
    auto read_pair = [&](const Json& la, const Json& lo) {
        auto a = to_number(la);
        auto b = to_number(lo);
        if (a && b) {
            lat = *a;
            lon = *b;
        } else {
            lat = lon = 0;
        }
    };
    // One of the three keys is enough to make this record the source, and the legacy keys are then
    // not looked at.
    if (amb.contains("latitude") || amb.contains("longitude") || amb.contains("city")) {
        read_pair(amb.value("latitude", Json(0)), amb.value("longitude", Json(0)));
        city = amb.contains("city") ? value_text(amb["city"]) : std::string(DEFAULT_CITY);
    } else {
        bool legacy = config_ && (config_->has("latitude") || config_->has("longitude") || config_->has("city"));
        if (legacy) {
            read_pair(config_->cfg("latitude", 0), config_->cfg("longitude", 0));
            city = value_text(config_->cfg("city", DEFAULT_CITY));
            // Copies the legacy place over, so the next start takes the branch above.
            if (lat != 0 || lon != 0 || !city.empty()) _persist_geo({lat, lon, city});
        }
        // With no location stored anywhere the city stays empty: no place is made up and
        // nothing is written unless the lookup below finds one.
    }
    if (lat != 0 || lon != 0) {
        _geo_cache = GeoCache{lat, lon, city};
        return;
    }
    if (auto found = lookup()) {
        _geo_cache = *found;
        _persist_geo(*found);
        return;
    }
    // The failure is cached too, so later prompts do not wait for another lookup in this run.
    _geo_cache = GeoCache{0, 0, city};
}

std::optional<GeoCache> read_geo_answer(std::string_view body) {
    auto doc = json_text::try_parse(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    const Json& d = *doc;
    auto status = d.find("status");
    if (status == d.end() || !status->is_string() || status->get_ref<const std::string&>() != "success")
        return std::nullopt;
    auto lat = coordinate(d, "lat", 90.0);
    auto lon = coordinate(d, "lon", 180.0);
    auto city = place_name(d, "city");
    auto region = place_name(d, "regionName");
    // One refused part discards the whole answer. Otherwise 37.7749 and -122.4194 are stored as
    // 37.77 and -122.42.
    if (!lat || !lon || !city || !region) return std::nullopt;
    return GeoCache{round2(*lat), round2(*lon), *city + ", " + *region};
}

std::optional<GeoCache> Ambience::lookup() {
    ++geo_requests_;
    try {
        auto body = fetch_geo_answer();
        if (!body) return std::nullopt;
        return read_geo_answer(*body);
    } catch (...) {
        return std::nullopt;
    }
}

// One GET of the service's "/json/" answer; no value on any failure.
std::optional<std::string> Ambience::fetch_geo_answer() const {
    auto parts = url_util::parse(geo_url_);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return std::nullopt;
    http::HttpSession session;
    http::Request req;
    req.url = geo_url_ + "/json/";
    req.params = {{"fields", "status,country,regionName,city,lat,lon"}};
    req.headers.set("User-Agent", GEO_USER_AGENT);
    // The prompt waits for this answer, so the whole exchange is held to three seconds.
    req.connect_timeout = std::chrono::milliseconds(3000);
    req.total_timeout = std::chrono::milliseconds(3000);
    req.verify_tls = true;
    req.follow_redirects = false;
    req.max_body_bytes = 64 * 1024;
    auto resp = session.request(req);
    if (!resp.ok()) return std::nullopt;
    return resp.body;
}

}  // namespace zandrel_ambience
