/*
 * Turns a JSON description of a drive past broadcasting units into a capture of adapter states,
 * locations and advertisements in time order. Loading checks each value strictly, fills gaps from
 * the reference data, signs every unit's message and fixes when the vehicle passes each route
 * unit. Writing rebuilds the vehicle's path from those passing times, works out when each unit is
 * within range and emits its frames through a queue that restores time order. It relies on what
 * loading guarantees: a route with at least one unit, a passing time on each route unit, and
 * passing times that strictly increase.
 */
#include "vellble/simulator/scenario.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <nlohmann/json.hpp>
#include <ostream>
#include <queue>
#include <set>
#include <string>
#include <system_error>

#include "vellble/common/strict_json.hpp"
#include "vellble/refdata/store.hpp"

namespace vellble {

namespace {

using Json = nlohmann::json;
using std::chrono::microseconds;

// ---- Reading the scenario file ------------------------------------------------

// Where a value sits in the scenario, for error messages: "route[3].travelTime".
class Reader {
  public:
    // The file name is kept only to start every error message, so one reader serves one scenario
    // file.
    Reader(std::string file) : file_(std::move(file)) {}

    // Builds "file: path: problem" and drops the middle part when the path is empty, which is how
    // errors about the whole document are reported. Being noreturn, it lets the callers below use
    // a value right after the check that guards it.
    [[noreturn]] void fail(const std::string& path, const std::string& problem) const {
        throw ScenarioError(file_ + ": " + (path.empty() ? "" : path + ": ") + problem);
    }

    // Runs before any key lookup on a section, so that a list or a number in its place gives a
    // message with the path instead of an error from the JSON library.
    void object(const Json& value, const std::string& path) const {
        if (!value.is_object()) fail(path, "must be an object, not " + value.dump());
    }

    // Refuses keys outside the list, so a misspelt key stops the load instead of quietly leaving a
    // default in force. The first unknown key ends the check.
    void onlyKeys(const Json& value, const std::string& path,
                  std::initializer_list<const char*> keys) const {
        for (const auto& item : value.items()) {
            const std::string& key = item.key();
            if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; }))
                fail(path, "unknown key \"" + key + "\"");
        }
    }

    // Reads an optional number. A missing key gives the fallback exactly as passed, without the
    // range test, so callers choose fallbacks that make sense by themselves. A value that is
    // present must lie between low and high.
    double number(const Json& parent, const std::string& path, const char* key, double fallback,
                  double low, double high) const {
        // The lookup below is on a const object, where operator[] needs the key to exist, so this
        // test has to come first.
        if (!parent.contains(key)) return fallback;
        const Json& value = parent[key];
        const auto read = strict_json::numberIn(value, low, high);
        if (!read)
            fail(join(path, key), "must be a number from " + Json(low).dump() + " to " +
                                      Json(high).dump() + ", not " + value.dump());
        return *read;
    }

    // Looks the key up in its parent and hands a present value to the overload below, with the key
    // added to the path. As with number, the fallback is not checked against the range.
    std::int64_t integer(const Json& parent, const std::string& path, const char* key,
                         std::int64_t fallback, std::int64_t low, std::int64_t high) const {
        if (!parent.contains(key)) return fallback;
        return integer(parent[key], join(path, key), low, high);
    }

    // Checks a value already in hand, which suits list elements: they have an index in their path
    // but no key, and there is no fallback for them.
    std::int64_t integer(const Json& value, const std::string& path, std::int64_t low,
                         std::int64_t high) const {
        const auto read = strict_json::integerIn(value, low, high);
        if (!read)
            fail(path, "must be a whole number from " + std::to_string(low) + " to " +
                           std::to_string(high) + ", not " + value.dump());
        return *read;
    }

    // An empty text is accepted as given; callers that need content must check for it themselves,
    // as load does for the direction.
    std::string text(const Json& parent, const std::string& path, const char* key,
                     std::string fallback) const {
        if (!parent.contains(key)) return fallback;
        if (!parent[key].is_string())
            fail(join(path, key), "must be a text, not " + parent[key].dump());
        return parent[key].get<std::string>();
    }

    // Leaves out the dot at the top level, so keys there read "speed" and not ".speed".
    static std::string join(const std::string& path, const std::string& key) {
        return path.empty() ? key : path + "." + key;
    }

  private:
    std::string file_;
};

// ---- Messages -----------------------------------------------------------------

// Speed class of the road segment and travel time records: tens of km/h, 0-15.
std::uint8_t speedClass(double metresPerSecond) {
    // At 25 m/s this is 25 * 3.6 / 10 = 9, so class 9. The clamp matters at the fast end: the
    // scenario allows 100 m/s, which would be class 36 and becomes 15.
    return static_cast<std::uint8_t>(
        std::clamp<long>(std::lround(metresPerSecond * 3.6 / 10), 0, 15));
}

// What a unit broadcasts when the scenario does not say: derived from its
// reference record and the vehicle's speed and direction.
struct MessageDefaults {
    std::uint8_t attr = 1;
    std::uint8_t directionBit = 1;
    std::uint16_t mileage = 0;
    std::uint8_t speedClass = 9;
    // Stays empty when the reference data gives no stretch to measure; buildMessage then leaves
    // the record out unless the scenario describes one.
    std::optional<testkit::TravelTimeFields> travelTime;
    // Kept unencoded because buildMessage uses it as the fallback for the "text" key and encodes
    // whichever of the two applies.
    std::string travelText;  // the travel time's text, before encoding
};

// Starts from what is known without a reference record, the vehicle's direction and speed class,
// and refines it as far as the record goes. A unit without a record, or with no stretch, returns
// early and has no travel time. The speed must be above zero because it divides the distance
// below; load enforces at least 0.5.
MessageDefaults defaultsFor(const std::optional<Entry::TC::Response>& tc, double speed,
                            std::uint8_t vehicleBit) {
    MessageDefaults defaults;
    defaults.directionBit = vehicleBit;
    defaults.speedClass = speedClass(speed);
    if (!tc) return defaults;

    // The order of the tests below is a priority: a main line location decides first, then the
    // section, and only then the type of the first offset. If none applies, attr keeps its initial
    // 1.
    const auto main = tc->location主線();
    const auto section = tc->location區段();
    if (main) {
        defaults.attr = 1;
    } else if (section && section->type.id == 5) {
        defaults.attr = tc->type == "btg" ? 3 : 5;
    } else if (section && section->type.id == 4) {
        defaults.attr = 4;
    } else if (!tc->locationOffsets.empty() && tc->locationOffsets.front().type.id == 2) {
        defaults.attr = 2;
    }

    // The stretch supplies direction, mileage and travel time. The main line wins over the first
    // offset. The pointer may refer into the local `main`, so it must not leave this function;
    // what is kept from it is copied into `defaults`.
    const Entry::Location::Response* stretch =
        main ? &*main : (!tc->locationOffsets.empty() ? &tc->locationOffsets.front() : nullptr);
    if (!stretch) return defaults;
    // The stretch's own direction replaces the vehicle's, but only when it is north or south; with
    // another direction the vehicle's bit stays.
    if (const auto direction = stretch->directionNS()) {
        if (direction->value() == BLEDecoder::Direction::Value::north) defaults.directionBit = 1;
        if (direction->value() == BLEDecoder::Direction::Value::south) defaults.directionBit = 0;
    }
    // Divides by 100 and then limits the result to 16 bits, so a position of 123456 gives 1234 and
    // a negative one gives 0 instead of wrapping round in the cast.
    defaults.mileage =
        static_cast<std::uint16_t>(std::clamp<std::int64_t>(stretch->here() / 100, 0, 65535));

    // The time to the end of the stretch at the vehicle's speed.
    const double metres = static_cast<double>(stretch->offset.value_or(0));
    // 6000 metres at 25 m/s take 240 seconds, so 4 minutes. The lower limit of 1 covers very short
    // stretches and a missing offset, which counts as 0 metres; the upper limit of 255 keeps the
    // value within its single byte.
    const auto minutes =
        static_cast<std::uint8_t>(std::clamp<long>(std::lround(metres / speed / 60), 1, 255));
    defaults.travelText = stretch->name + " " + std::to_string(minutes) + "分";
    defaults.travelTime =
        testkit::TravelTimeFields{.meta = {.msgType = 0, .metaOrder = 2, .metaPirority = 3},
                                  .averageSpeed = defaults.speedClass,
                                  .levelOfService = 1,
                                  .travelDelay = minutes,
                                  .freetext = testkit::utf16be(defaults.travelText)};
    return defaults;
}

// Shared by a unit entry and its "change" object, so both accept the same message keys. A key
// newly read by buildMessage has to be added here too, or unitFrom rejects it before buildMessage
// sees it.
const std::initializer_list<const char*> kMessageKeys{
    "attr", "directionBit", "mileage", "battery", "roadSegment", "travelTime", "events"};

// The message described by the message keys of `entry`, the rest from `defaults`.
testkit::Message buildMessage(const Reader& reader, const Json& entry, const std::string& path,
                              std::int64_t unit, const MessageDefaults& defaults) {
    // The unit record is always present, and each of its fields can be set on its own. The casts
    // cannot lose anything: the ranges passed to the reader fit the field types, and the unit
    // number was limited to 0 to 65535 by the caller.
    testkit::Message message;
    message.info = testkit::encode(testkit::UnitFields{
        .attr =
            static_cast<std::uint8_t>(reader.integer(entry, path, "attr", defaults.attr, 0, 15)),
        .directionBit = static_cast<std::uint8_t>(
            reader.integer(entry, path, "directionBit", defaults.directionBit, 0, 1)),
        .mileage = static_cast<std::uint16_t>(
            reader.integer(entry, path, "mileage", defaults.mileage, 0, 65535)),
        .battery =
            static_cast<std::uint16_t>(reader.integer(entry, path, "battery", 100, 0, 65535)),
        .tcID = static_cast<std::uint16_t>(unit)});

    // Road segment: 30 cells at the vehicle's speed unless given; null leaves it out.
    const Json road = entry.contains("roadSegment") ? entry["roadSegment"] : Json::object();
    const std::string roadPath = Reader::join(path, "roadSegment");
    // A missing key became an empty object above and so yields a record made of defaults, while an
    // explicit null arrives here and yields no record. The two must stay distinct.
    if (road.is_null()) {
        message.roadSegment.clear();
    } else {
        reader.object(road, roadPath);
        reader.onlyKeys(road, roadPath, {"speeds", "roadID", "priority"});
        testkit::RoadSegmentFields fields{
            .meta = {.msgType = 0,
                     .metaOrder = 1,
                     .metaPirority = static_cast<std::uint8_t>(
                         reader.integer(road, roadPath, "priority", 3, 0, 7))},
            .roadID =
                static_cast<std::uint8_t>(reader.integer(road, roadPath, "roadID", 0, 0, 127)),
            .speeds = std::vector<std::uint8_t>(30, defaults.speedClass)};
        // A given list replaces the 30 default cells entirely, so its length decides the number of
        // cells, and an empty list gives none. Each element is checked under its own path, such as
        // "route[0].roadSegment.speeds[2]".
        if (road.contains("speeds")) {
            const Json& speeds = road["speeds"];
            const std::string speedsPath = Reader::join(roadPath, "speeds");
            if (!speeds.is_array() || speeds.size() > 60)
                reader.fail(speedsPath, "must be a list of at most 60 speed classes (0 to 15)");
            fields.speeds.clear();
            for (std::size_t i = 0; i < speeds.size(); ++i)
                fields.speeds.push_back(static_cast<std::uint8_t>(
                    reader.integer(speeds[i], speedsPath + "[" + std::to_string(i) + "]", 0, 15)));
        }
        message.roadSegment = testkit::encode(fields);
    }

    // Travel time: from the unit's stretch unless given; null leaves it out.
    const std::string travelPath = Reader::join(path, "travelTime");
    const Json travel = entry.contains("travelTime") ? entry["travelTime"] : Json::object();
    // Unlike the road segment, a missing key is not always enough for a record: without a derived
    // travel time there is nothing to say. Giving an object, even an empty one, forces the record.
    if (travel.is_null() || (!entry.contains("travelTime") && !defaults.travelTime)) {
        message.travelTime.clear();
    } else {
        reader.object(travel, travelPath);
        reader.onlyKeys(travel, travelPath,
                        {"minutes", "text", "averageSpeed", "levelOfService", "priority"});
        // The starting point when the scenario asks for a travel time that could not be derived: 0
        // minutes and no text. The keys read below then override single fields.
        const auto base = defaults.travelTime.value_or(
            testkit::TravelTimeFields{.meta = {.msgType = 0, .metaOrder = 2, .metaPirority = 3},
                                      .averageSpeed = defaults.speedClass,
                                      .levelOfService = 1,
                                      .travelDelay = 0,
                                      .freetext = {}});
        testkit::TravelTimeFields fields = base;
        fields.meta.metaPirority = static_cast<std::uint8_t>(
            reader.integer(travel, travelPath, "priority", base.meta.metaPirority, 0, 7));
        fields.averageSpeed = static_cast<std::uint8_t>(
            reader.integer(travel, travelPath, "averageSpeed", base.averageSpeed, 0, 15));
        fields.levelOfService = static_cast<std::uint8_t>(
            reader.integer(travel, travelPath, "levelOfService", base.levelOfService, 0, 7));
        // Minutes and text are independent. Giving only "minutes" changes this field, while the
        // text below still falls back to the derived one.
        fields.travelDelay = static_cast<std::uint8_t>(
            reader.integer(travel, travelPath, "minutes", base.travelDelay, 0, 255));
        fields.freetext =
            testkit::utf16be(reader.text(travel, travelPath, "text", defaults.travelText));
        message.travelTime = testkit::encode(fields);
    }

    // Events: none unless given.
    std::vector<testkit::EventFields> events;
    if (entry.contains("events")) {
        const Json& list = entry["events"];
        const std::string eventsPath = Reader::join(path, "events");
        if (!list.is_array()) reader.fail(eventsPath, "must be a list of events");
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string eventPath = eventsPath + "[" + std::to_string(i) + "]";
            reader.object(list[i], eventPath);
            reader.onlyKeys(list[i], eventPath, {"text", "graph", "priority"});
            // The limit below counts encoded bytes. UTF-16 takes two bytes for most characters, so
            // 125 of them make 250 bytes and pass, while 126 make 252 and fail. Characters outside
            // the basic plane take four bytes and count twice.
            const Bytes text = testkit::utf16be(reader.text(list[i], eventPath, "text", ""));
            if (text.size() > 251)
                reader.fail(eventPath + ".text",
                            "is too long for one event (125 characters at most)");
            // Orders continue after the road segment's 1 and the travel time's 2: the first event
            // gets 3. From the 29th event on (i = 28) the order stays at 31, so later events share
            // it.
            events.push_back(testkit::EventFields{
                .meta = {.msgType = 0,
                         .metaOrder = static_cast<std::uint8_t>(std::min<std::size_t>(3 + i, 31)),
                         .metaPirority = static_cast<std::uint8_t>(
                             reader.integer(list[i], eventPath, "priority", 1, 0, 7))},
                .graph = static_cast<std::uint8_t>(
                    reader.integer(list[i], eventPath, "graph", 0, 0, 255)),
                .freetext = text,
                .length = std::nullopt});
        }
    }
    message.events = testkit::encodeEvents(events);
    return message;
}

// ---- Drive geometry -------------------------------------------------------------

double distanceBetween(LocationCoordinate2D a, LocationCoordinate2D b) {
    // Wraps the coordinates in Location objects to use its distance method; the rest of this code
    // treats the result as metres.
    Location from;
    from.coordinate = a;
    Location to;
    to.coordinate = b;
    return from.distance(to);
}

// Interpolates latitude and longitude separately. `f` may lie outside 0 to 1, which Track uses to
// run past the ends: from latitude 24 to 25 with f = 1.5 the result is 25.5.
LocationCoordinate2D lerp(LocationCoordinate2D a, LocationCoordinate2D b, double f) {
    return {a.latitude + (b.latitude - a.latitude) * f,
            a.longitude + (b.longitude - a.longitude) * f};
}

// The vehicle's position over time: straight between the units of the route at
// their passing times, and straight on before the first and after the last.
class Track {
  public:
    // Dereferences each passing time, so every unit handed in must have one, and the times must be
    // in ascending order for the binary search in at(). Load sees to both for the route.
    Track(const std::vector<Broadcaster>& route, double speed) : speed_(speed) {
        for (const auto& unit : route) points_.push_back({*unit.passTime, unit.position});
    }

    LocationCoordinate2D position(double t) const { return at(t).first; }
    // Position and speed (m/s).
    std::pair<LocationCoordinate2D, double> at(double t) const {
        // One unit gives no segment and so no direction to drive in: the vehicle stands at the
        // unit for the whole capture, with speed 0.
        if (points_.size() == 1) return {points_[0].position, 0};
        std::size_t i = 0;  // segment points_[i] .. points_[i + 1]
        if (t >= points_.back().t) {
            i = points_.size() - 2;
        } else if (t > points_.front().t) {
            // upper_bound finds the first point later than t, so the one before it starts the
            // segment. With passes at 30, 50 and 90 and t = 60 it finds index 2 and i becomes 1.
            // The cases above keep i + 1 within the list when t is at or beyond an end.
            i = static_cast<std::size_t>(
                    std::upper_bound(points_.begin(), points_.end(), t,
                                     [](double v, const Point& p) { return v < p.t; }) -
                    points_.begin()) -
                1;
        }
        const Point& a = points_[i];
        const Point& b = points_[i + 1];
        const double span = b.t - a.t;
        const double metres = distanceBetween(a.position, b.position);
        const bool inside = t >= a.t && t <= b.t;
        // Outside the route the vehicle keeps the scenario's speed along the end segment.
        const double speed = inside ? (span > 0 ? metres / span : 0) : speed_;
        // Stays 0 when both ends of the segment share a position and t lies outside it, which
        // avoids dividing by zero metres.
        double f = 0;
        if (inside) {
            f = span > 0 ? (t - a.t) / span : 0;
        } else if (metres > 0) {
            // Before the first point f is negative, after the last it exceeds 1. With a first pass
            // at 30 s, 25 m/s and a 1000 metre segment, t = 10 gives -(20 * 25) / 1000 = -0.5,
            // half a segment ahead of the first unit.
            f = t < a.t ? -(a.t - t) * speed_ / metres : 1 + (t - b.t) * speed_ / metres;
        }
        return {lerp(a.position, b.position, f), speed};
    }

  private:
    struct Point {
        double t;
        LocationCoordinate2D position;
    };
    std::vector<Point> points_;
    double speed_;
};

// ---- Writing ------------------------------------------------------------------------

microseconds micros(double seconds) {
    return microseconds(std::llround(seconds * 1e6));
}

double round6(double value) {
    return std::round(value * 1e6) / 1e6;
}

}  // namespace

// Reads and checks the whole scenario, throwing ScenarioError at the first problem. The order of
// the steps matters: speed, range, lead-in and signal limits are read before the units, because
// the units' messages, passing times and default ranges are computed from them.
Scenario Scenario::load(const std::filesystem::path& file, SaboBLEDecoderDelegate& store) {
    const Reader reader(file.string());
    std::error_code error;
    // Checked apart because some platforms open a directory as a stream without complaint and fail
    // only on reading. The error_code overload keeps a failed query from throwing, so a missing
    // file is reported by the open below.
    if (std::filesystem::is_directory(file, error))
        throw ScenarioError(file.string() + ": Is a directory");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ScenarioError(file.string() + ": " + std::strerror(errno));
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw ScenarioError(file.string() + ": " + std::strerror(errno));
    Json root;
    try {
        root = Json::parse(text);
    } catch (const Json::parse_error& e) {
        // The line and column of the byte the parser stopped at.
        const std::size_t at = std::min<std::size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
        std::size_t line = 1, column = 1;
        for (std::size_t i = 0; i < at; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        const std::string what = e.what();
        // Cuts off the library's own prefix, which repeats the position, and keeps the part from
        // "syntax error" on. If that phrase is absent, only the position computed here is
        // reported.
        const auto reason = what.find("syntax error");
        reader.fail("", "is not valid JSON: line " + std::to_string(line) + ", column " +
                            std::to_string(column) +
                            (reason == std::string::npos ? "" : ": " + what.substr(reason)));
    }
    reader.object(root, "");
    reader.onlyKeys(root, "",
                    {"start", "direction", "speed", "leadIn", "tail", "broadcast", "rssi",
                     "location", "adapter", "route", "faint"});

    // Both parts of the key are needed before a unit is built, since each message is signed as
    // soon as it is made.
    const auto& encryption = store.encryption();
    const auto key_n = store.key_n();
    const auto key_d = store.key_d();
    if (!encryption || encryption->key_d.empty() || !key_n || !key_d)
        throw ScenarioError(
            "the reference data (resources " + store.paths().resources().string() +
            ") has no signing key: simulate signs every message with \"key_d\" of its "
            "encryption record, and this set has none");
    const testkit::KeyPair key{*key_n, *key_d};

    Scenario scenario;
    if (root.contains("start")) {
        const Json& start = root["start"];
        // A start that is not a string takes the same path as one that does not parse, so both
        // give the message below. Without the key the scenario simply has no start.
        scenario.start =
            start.is_string() ? CaptureStart::parse(start.get<std::string>()) : std::nullopt;
        if (!scenario.start)
            reader.fail("start",
                        "must be a date and time from 1970 to 2100 with a UTC offset, such as "
                        "\"2026-05-01T08:00:00+08:00\"");
    }
    // The empty fallback fails the test below, which makes the direction a required key.
    const std::string direction = reader.text(root, "", "direction", "");
    if (direction != "north" && direction != "south")
        reader.fail("direction", "must be \"north\" or \"south\"");
    const std::uint8_t vehicleBit = direction == "north" ? 1 : 0;
    // The lower limit keeps the speed away from zero; passing times and travel times divide by it.
    scenario.speed = reader.number(root, "", "speed", 25, 0.5, 100);
    scenario.leadIn = reader.number(root, "", "leadIn", 30, 0, 3600);
    scenario.tail = reader.number(root, "", "tail", 30, 0, 3600);

    // Stands in for each optional section that is missing, so the same checks and defaults run in
    // both cases. It needs a name because the references below bind to it directly.
    const Json none = Json::object();
    const Json& broadcast = root.contains("broadcast") ? root["broadcast"] : none;
    reader.object(broadcast, "broadcast");
    reader.onlyKeys(broadcast, "broadcast", {"interval", "range"});
    scenario.interval = reader.number(broadcast, "broadcast", "interval", 1.0, 0.01, 60);
    scenario.range = reader.number(broadcast, "broadcast", "range", 400, 1, 10000);

    const Json& rssi = root.contains("rssi") ? root["rssi"] : none;
    reader.object(rssi, "rssi");
    reader.onlyKeys(rssi, "rssi", {"peak", "edge"});
    const std::int64_t peak = reader.integer(rssi, "rssi", "peak", -45, -128, 127);
    // The peak is the upper limit for a given edge value, so that a signal cannot be set to grow
    // stronger with distance.
    scenario.edgeRSSI = reader.integer(rssi, "rssi", "edge", -95, -128, peak);

    const Json& location = root.contains("location") ? root["location"] : none;
    reader.object(location, "location");
    reader.onlyKeys(location, "location", {"interval"});
    scenario.locationInterval = reader.number(location, "location", "interval", 1.0, 0.01, 3600);

    if (root.contains("adapter")) {
        const Json& list = root["adapter"];
        if (!list.is_array()) reader.fail("adapter", "must be a list of {\"at\", \"state\"}");
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string path = "adapter[" + std::to_string(i) + "]";
            reader.object(list[i], path);
            reader.onlyKeys(list[i], path, {"at", "state"});
            if (!list[i].contains("at")) reader.fail(path, "missing \"at\"");
            const double at = reader.number(list[i], path, "at", 0, 0, 1e7);
            const auto state = centralStateFromDescription(reader.text(list[i], path, "state", ""));
            if (!state)
                reader.fail(path + ".state",
                            "must be the name of an adapter state, such as \"poweredOff\"");
            // Scenario::write walks this list once with a single index, so the times must not go
            // backwards. Two changes at the same time are allowed and keep their order.
            if (!scenario.adapter.empty() && at < scenario.adapter.back().at)
                reader.fail(path + ".at", "is earlier than the change before");
            scenario.adapter.push_back({at, *state});
        }
    }

    // A route unit or a faint unit: position, identifier, messages.
    const auto unitFrom = [&](const Json& entry, const std::string& path, ServiceUUID uuid,
                              std::int64_t peakRSSI, std::initializer_list<const char*> extraKeys) {
        reader.object(entry, path);
        std::vector<const char*> keys(kMessageKeys);
        keys.insert(keys.end(), {"unit", "lat", "lng", "uuid", "change", "forged"});
        keys.insert(keys.end(), extraKeys);
        for (const auto& item : entry.items()) {
            const std::string& k = item.key();
            if (std::ranges::find_if(keys, [&](const char* known) { return k == known; }) ==
                keys.end())
                reader.fail(path, "unknown key \"" + k + "\"");
        }
        if (!entry.contains("unit")) reader.fail(path, "missing \"unit\"");
        Broadcaster unit;
        unit.unit = reader.integer(entry["unit"], path + ".unit", 0, 65535);
        // A unit found in the reference data may leave out its coordinates or override just one of
        // them. An unknown unit needs both, since no position could be filled in.
        const auto tc = store.search(unit.unit);
        const std::string unitPath = path + " (unit " + std::to_string(unit.unit) + ")";
        if (!tc && (!entry.contains("lat") || !entry.contains("lng")))
            reader.fail(unitPath,
                        "the unit is not in the reference data: give its \"lat\" and \"lng\"");
        unit.position.latitude =
            reader.number(entry, path, "lat", tc ? tc->coordinate.latitude : 0, -90, 90);
        unit.position.longitude =
            reader.number(entry, path, "lng", tc ? tc->coordinate.longitude : 0, -180, 180);
        unit.uuid = uuid;
        if (entry.contains("uuid")) {
            const auto given = entry["uuid"].is_string()
                                   ? ServiceUUID::fromString(entry["uuid"].get<std::string>())
                                   : std::nullopt;
            if (!given)
                reader.fail(path + ".uuid", "must be four hexadecimal digits, such as \"FF01\"");
            unit.uuid = *given;
        }
        unit.peakRSSI = peakRSSI;
        unit.range = scenario.range;

        const MessageDefaults defaults = defaultsFor(tc, scenario.speed, vehicleBit);
        const bool forged = entry.contains("forged") && entry["forged"] == true;
        if (entry.contains("forged") && !entry["forged"].is_boolean())
            reader.fail(path + ".forged", "must be true or false");
        const auto payloads = [&](const testkit::Message& message) {
            Bytes signature = message.signature(key);
            // Flips the lowest bit of the last byte: the signature keeps its length and the
            // message itself is untouched, but the two no longer belong together.
            if (forged) signature.back() ^= 0x01;  // a unit without the key
            return message.payloads(signature);
        };
        // An invalid_argument thrown while a message is encoded or signed does not know where it
        // came from; catching it here adds the entry's path and unit number.
        try {
            unit.payloads = payloads(buildMessage(reader, entry, path, unit.unit, defaults));
            if (entry.contains("change")) {
                const Json& change = entry["change"];
                const std::string changePath = path + ".change";
                reader.object(change, changePath);
                std::vector<const char*> changeKeys(kMessageKeys);
                changeKeys.push_back("at");
                for (const auto& item : change.items()) {
                    const std::string& k = item.key();
                    if (std::ranges::find_if(changeKeys, [&](const char* known) {
                            return k == known;
                        }) == changeKeys.end())
                        reader.fail(changePath, "unknown key \"" + k + "\"");
                }
                if (!change.contains("at")) reader.fail(changePath, "missing \"at\"");
                // Seconds relative to the pass, so a negative value changes the message before the
                // vehicle arrives.
                unit.changeAt = reader.number(change, changePath, "at", 0, -3600, 3600);
                // The changed message is the entry with the change laid over it, key by key. A key
                // replaces its whole value: if the entry gives a roadSegment with "speeds" and
                // "roadID" and the change gives one with only "roadID", the speeds return to the
                // default. Keys the change does not mention carry over.
                Json merged = entry;
                for (const auto& [k, item] : change.items())
                    if (k != "at") merged[k] = item;
                unit.changedPayloads =
                    payloads(buildMessage(reader, merged, changePath, unit.unit, defaults));
            }
        } catch (const std::invalid_argument& e) {
            reader.fail(unitPath, e.what());
        }
        return unit;
    };

    if (!root.contains("route") || !root["route"].is_array() || root["route"].empty())
        reader.fail("route", "must be a list of at least one unit");
    const Json& route = root["route"];
    double previousTime = 0;
    for (std::size_t i = 0; i < route.size(); ++i) {
        const std::string path = "route[" + std::to_string(i) + "]";
        // The default identifier cycles with the position in the list: FF01 to FF04, then FF01
        // again for the fifth unit. Faint units do the same from FF05 to FF08.
        auto unit = unitFrom(route[i], path,
                             ServiceUUID(static_cast<std::uint16_t>(0xFF01 + i % 4)), peak, {"at"});
        // The first pass falls at the end of the lead-in; each later one follows from the distance
        // at the scenario's speed. With a pass at 30 s and the next unit 1000 metres on at 25 m/s,
        // it is passed at 70 s. An explicit "at" replaces this time and shifts the units computed
        // after it.
        double passTime = scenario.leadIn;
        if (i > 0)
            passTime =
                previousTime +
                distanceBetween(scenario.route.back().position, unit.position) / scenario.speed;
        const bool timed = route[i].is_object() && route[i].contains("at");
        passTime = reader.number(route[i], path, "at", passTime, 0, 1e7);
        // Strictly later, not merely equal, because Track looks units up by time and divides by
        // the time between them. Without an "at", the cause is two units at the same position,
        // hence the separate message.
        if (i > 0 && passTime <= previousTime) {
            if (timed) reader.fail(path + ".at", "must be later than the pass before");
            reader.fail(path,
                        "is where the unit before is, so the drive would pass both at "
                        "once: give it an \"at\" later than the pass before or another "
                        "position");
        }
        unit.passTime = passTime;
        // Turns the offset into a time on the capture's clock, which is what write compares with:
        // a pass at 70 s and an "at" of -5 give 65.
        if (unit.changeAt) *unit.changeAt += passTime;
        previousTime = passTime;
        scenario.route.push_back(std::move(unit));
    }

    if (root.contains("faint")) {
        const Json& faint = root["faint"];
        if (!faint.is_array()) reader.fail("faint", "must be a list of units");
        for (std::size_t i = 0; i < faint.size(); ++i) {
            const std::string path = "faint[" + std::to_string(i) + "]";
            // Read ahead of the object check inside unitFrom. An element that is not an object has
            // no such key, so it takes the fallback here and is refused there.
            const std::int64_t faintPeak =
                reader.integer(faint[i], path, "rssi", -85, scenario.edgeRSSI, 127);
            auto unit =
                unitFrom(faint[i], path, ServiceUUID(static_cast<std::uint16_t>(0xFF05 + i % 4)),
                         faintPeak, {"rssi", "range"});
            // Replaces the full range set by unitFrom: a faint unit carries half as far unless
            // told otherwise, 200 metres for the default 400.
            unit.range = reader.number(faint[i], path, "range", scenario.range / 2, 1, 10000);
            // A change is timed from the pass, and a faint unit has no passing time to count from.
            if (unit.changeAt) reader.fail(path + ".change", "is only for units of the route");
            scenario.faint.push_back(std::move(unit));
        }
    }
    return scenario;
}

// Needs at least one route unit with a passing time, as load provides. It first finds when each
// unit can be heard, then makes the frames unit by unit and lets the queue merge them with the
// locations and adapter states.
void Scenario::write(std::ostream& out) const {
    CaptureWriter writer(out);
    if (start) writer.start(*start);

    const Track track(route, speed);
    const double end = *route.back().passTime + tail;

    // Every unit is heard around its closest approach: for route units their
    // passing time, for the others the nearest point of the track.
    struct Window {
        const Broadcaster* unit;
        std::size_t rank;  // place in the scenario, for a stable order
        double from;
        double to;
    };
    std::vector<Window> windows;
    const double step = 0.1;
    // Starts at the closest approach and widens in steps of 0.1 s while the unit stays in range,
    // then adds one step on each side and trims to the capture. The extra step catches frames
    // between the last step in range and the true edge; the frame loop drops those too far away. A
    // unit gets a single window, the unbroken stretch around its closest approach.
    const auto windowOf = [&](const Broadcaster& unit, std::size_t rank) -> std::optional<Window> {
        double closest = unit.passTime.value_or(0);
        // Without a passing time the track is sampled once a second up to the end. Only a strictly
        // smaller distance counts, so the earliest of equally near moments wins.
        if (!unit.passTime) {
            double best = distanceBetween(track.position(0), unit.position);
            for (double t = 0; t <= end; t += 1.0) {
                const double d = distanceBetween(track.position(t), unit.position);
                if (d < best) {
                    best = d;
                    closest = t;
                }
            }
        }
        if (distanceBetween(track.position(closest), unit.position) > unit.range)
            return std::nullopt;
        double from = closest;
        while (from > 0 &&
               distanceBetween(track.position(from - step), unit.position) <= unit.range)
            from -= step;
        double to = closest;
        while (to < end && distanceBetween(track.position(to + step), unit.position) <= unit.range)
            to += step;
        return Window{&unit, rank, std::max(0.0, from - step), std::min(end, to + step)};
    };
    for (std::size_t i = 0; i < route.size(); ++i)
        if (auto window = windowOf(route[i], i)) windows.push_back(*window);
    for (std::size_t i = 0; i < faint.size(); ++i)
        if (auto window = windowOf(faint[i], route.size() + i)) windows.push_back(*window);
    // Needed by the loop below, which writes out everything earlier than the start of the window
    // it is about to handle.
    std::ranges::sort(windows, [](const Window& a, const Window& b) { return a.from < b.from; });

    // Lines wait in a queue ordered by time, then kind (adapter, location,
    // frames), then unit, then order of making; they are written once no unit
    // still to come can hear anything earlier.
    struct Line {
        microseconds t;
        std::size_t rank;
        std::uint64_t sequence;
        std::function<void()> write;
        // std::greater compares through this operator, which puts the earliest line on top of the
        // queue. At equal times rank decides, 0 for adapter, 1 for location and 2 upwards for
        // units, and the sequence number keeps lines of equal rank in the order they were made.
        bool operator>(const Line& other) const {
            return std::tie(t, rank, sequence) > std::tie(other.t, other.rank, other.sequence);
        }
    };
    std::priority_queue<Line, std::vector<Line>, std::greater<>> queue;
    std::uint64_t sequence = 0;
    std::size_t nextAdapter = 0;
    std::uint64_t nextLocation = 0;
    // Queues the adapter and location lines due before the limit, then writes every queued line
    // earlier than it. Lines exactly at the limit wait, because the next window may still add one
    // for the same moment that sorts ahead. Limits must not decrease between calls, which the
    // sorted windows ensure.
    const auto flushBefore = [&](double limit) {
        for (; nextAdapter < adapter.size() && adapter[nextAdapter].at < limit; ++nextAdapter) {
            const auto change = adapter[nextAdapter];
            queue.push({micros(change.at), 0, sequence++,
                        [&writer, change] { writer.state(micros(change.at), change.state); }});
        }
        for (;; ++nextLocation) {
            // Multiplying the index, instead of adding the interval again and again, keeps
            // rounding errors from building up over a long drive. The last location is at or
            // before the end.
            const double t = static_cast<double>(nextLocation) * locationInterval;
            if (t >= limit || t > end) break;
            const auto [position, metresPerSecond] = track.at(t);
            Location location;
            location.coordinate = {round6(position.latitude), round6(position.longitude)};
            location.speed = std::round(metresPerSecond * 100) / 100;
            queue.push({micros(t), 1, sequence++,
                        [&writer, t, location] { writer.location(micros(t), location); }});
        }
        while (!queue.empty() && queue.top().t < micros(limit)) {
            queue.top().write();
            queue.pop();
        }
    };

    for (const Window& window : windows) {
        // No frame of this window or a later one comes before window.from, so everything earlier
        // is final and can be written.
        flushBefore(window.from);
        const Broadcaster& unit = *window.unit;
        // Each unit starts its rounds at its own phase, so units are not in step.
        const double phase =
            std::fmod(static_cast<double>(window.rank) * interval * 0.35, interval);
        // A round sends ten frames spread evenly over the interval, so each set of payloads must
        // hold at least ten entries.
        const double frameGap = interval / 10;
        // Starts with the round already under way when the window opens, so its remaining frames
        // are not lost. For a window from 13.9 s, phase 0.35 and interval 1, the round is 13 and
        // begins at 13.35; the check below skips its frames until 13.95.
        for (double round = std::floor((window.from - phase) / interval);
             phase + round * interval <= window.to; round += 1) {
            for (std::size_t frame = 0; frame < 10; ++frame) {
                const double t = phase + round * interval + static_cast<double>(frame) * frameGap;
                if (t < window.from || t > window.to || t < 0) continue;
                const double d = distanceBetween(track.position(t), unit.position);
                if (d > unit.range) continue;
                // Decided per frame and not per round, so a round that spans the change sends its
                // first frames from the old message and the rest from the new one.
                const bool changed = unit.changeAt && t >= *unit.changeAt;
                // The signal falls in a straight line from the peak at distance 0 to the edge
                // value at the limit of the range. With -45, -95 and 400 metres, a unit 200 metres
                // away gives -45 + (-50 * 200 / 400) = -70.
                CaptureAdvertisement advertisement{
                    {{unit.uuid, (changed ? unit.changedPayloads : unit.payloads)[frame]}},
                    std::lround(static_cast<double>(unit.peakRSSI) +
                                static_cast<double>(edgeRSSI - unit.peakRSSI) * d / unit.range)};
                // The offset of 2 places frames after adapter and location lines of the same
                // microsecond. The advertisement is moved into the closure, so the line owns its
                // data until it is written.
                queue.push({micros(t), 2 + window.rank, sequence++,
                            [&writer, t, advertisement = std::move(advertisement)] {
                                writer.advertisement(micros(t), advertisement);
                            }});
            }
        }
    }
    // All frames and locations lie at or before the end, so a limit one second later empties the
    // queue. Adapter changes are included up to that limit.
    flushBefore(end + 1);
}

}  // namespace vellble
