/*
 * Reads and writes a drive capture as text with one JSON object per line. The CaptureReader
 * constructor consumes the first line, which may give the start time, and next() then turns each
 * further line into one event. Lines pass through readLine(), parseObject() and parseTimed(),
 * which share the line number and the last time seen; a rule that is broken ends in a CaptureError
 * naming the line. CaptureWriter prints the same kinds of line but checks nothing, so its caller
 * must keep the order the reader demands.
 */
#include "vellble/drive/capture.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <vector>

namespace vellble {

namespace {

using namespace std::chrono;
using Json = nlohmann::json;

// centralStateFromDescription() searches this list, so a state left out of it could be written to
// a capture but not read back.
constexpr std::array<Central::State, 6> kStates{
    Central::State::unknown,      Central::State::resetting,  Central::State::unsupported,
    Central::State::unauthorized, Central::State::poweredOff, Central::State::poweredOn};

// Later times would not fit the replay's clock; a drive is hours, not years.
constexpr double kLatestT = 100.0 * 365 * 24 * 3600;
constexpr int kEarliestStartYear = 1970;
constexpr int kLatestStartYear = 2100;

// Reads a fixed number of decimal digits at `pos`, moving it on.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
    // pos moves only after all the digits have been accepted, so a failed read leaves it where it
    // was.
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

// Steps over one character if it is among `chars`, which lists alternatives and is not a word:
// "Tt" accepts either letter. The end of the text counts as a mismatch.
bool expect(std::string_view text, std::size_t& pos, std::string_view chars) {
    if (pos >= text.size() || chars.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
}

// The default error handler throws on invalid UTF-8; replacing the bad bytes lets an error message
// be built from whatever was read.
std::string jsonText(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// 1500000 microseconds become "1.5". dump() prints enough digits to read back the same double.
std::string secondsText(std::chrono::microseconds t) {
    return Json(static_cast<double>(t.count()) / 1e6).dump();
}

}  // namespace

std::optional<Central::State> centralStateFromDescription(std::string_view text) {
    for (const auto state : kStates)
        if (description(state) == text) return state;
    return std::nullopt;
}

// Moves one cursor through the text, so each part must directly follow the one before, and the
// shape is settled before the ranges are checked. "2026-05-01T08:00:00+08:00" gives midnight UTC
// on that day with an offset of 480 minutes.
std::optional<CaptureStart> CaptureStart::parse(std::string_view text) {
    std::size_t pos = 0;
    const auto y = digits(text, pos, 4);
    if (!y || !expect(text, pos, "-")) return std::nullopt;
    const auto mo = digits(text, pos, 2);
    if (!mo || !expect(text, pos, "-")) return std::nullopt;
    const auto d = digits(text, pos, 2);
    if (!d || !expect(text, pos, "Tt")) return std::nullopt;
    const auto h = digits(text, pos, 2);
    if (!h || !expect(text, pos, ":")) return std::nullopt;
    const auto mi = digits(text, pos, 2);
    if (!mi || !expect(text, pos, ":")) return std::nullopt;
    const auto s = digits(text, pos, 2);
    if (!s) return std::nullopt;
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                              day{static_cast<unsigned>(*d)}};
    // ok() refuses days the month does not have, such as 30 February. A leap second written as 60
    // is refused too.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    // The clock counts nanoseconds in 64 bits (up to the year 2262), and a
    // capture may run for kLatestT after its start.
    if (*y < kEarliestStartYear || *y > kLatestStartYear) return std::nullopt;

    microseconds fraction{0};
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        std::int64_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits after the sixth are stepped over but dropped, so the fraction is cut, not
            // rounded, and value cannot overflow: ".1234567" gives 123456.
            if (count < 6) value = value * 10 + (text[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return std::nullopt;
        // Scales short fractions up to microseconds: ".25" is read as 25 and becomes 250000.
        for (std::size_t i = count; i < 6; ++i) value *= 10;
        fraction = microseconds(value);
    }

    minutes offset{0};
    // Nothing is left to do for UTC, as expect() has already moved the cursor and offset is zero.
    if (expect(text, pos, "Zz")) {
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        const auto oh = digits(text, pos, 2);
        if (!oh || !expect(text, pos, ":")) return std::nullopt;
        const auto om = digits(text, pos, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        // The sign covers hours and minutes together, so "-05:30" is -330 minutes.
        offset = minutes(sign * (*oh * 60 + *om));
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;

    const auto local = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) + fraction;
    // A local time is ahead of UTC by its offset, so the offset is subtracted here and added back
    // in text().
    return CaptureStart{time_point_cast<system_clock::duration>(local - offset), offset};
}

// Prints local time followed by its offset, in the form that parse() accepts. Anything finer than
// a microsecond is lost.
std::string CaptureStart::text() const {
    const auto local = time_point_cast<microseconds>(time + utcOffset);
    // floor rounds down to midnight even for times before 1970, which keeps the time of day from
    // being negative.
    const auto day = floor<days>(local);
    const year_month_day date(day);
    const hh_mm_ss clock(local - day);
    char buffer[64];
    int n = std::snprintf(
        buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()));
    std::string result(buffer, static_cast<std::size_t>(n));
    if (const auto micros = clock.subseconds().count(); micros != 0) {
        n = std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(micros));
        // Trailing zeros are trimmed, so 250000 ends up as ".25". The loop stops before the point
        // because micros is not zero.
        std::string fraction(buffer, static_cast<std::size_t>(n));
        while (fraction.back() == '0') fraction.pop_back();
        result += fraction;
    }
    if (utcOffset == minutes(0)) return result + "Z";
    // The sign is printed separately, as dividing -330 directly would put a minus on both the
    // hours and the minutes. 330 gives 5 and 30, hence "-05:30".
    const auto total = utcOffset.count() < 0 ? -utcOffset.count() : utcOffset.count();
    n = std::snprintf(buffer, sizeof buffer, "%c%02lld:%02lld", utcOffset.count() < 0 ? '-' : '+',
                      static_cast<long long>(total / 60), static_cast<long long>(total % 60));
    return result + std::string(buffer, static_cast<std::size_t>(n));
}

// what() joins the parts as "file:line: problem", and each part is also kept separately.
CaptureError::CaptureError(const std::string& file, std::size_t line, const std::string& problem)
    : std::runtime_error(file + ":" + std::to_string(line) + ": " + problem),
      file_(file),
      line_(line),
      problem_(problem) {}

// A first line without "start" is already an event, so it is parsed here and held in pending_ for
// next(). Errors on the first line are therefore thrown by the constructor. Empty input is
// accepted and leaves both start_ and pending_ unset.
CaptureReader::CaptureReader(std::istream& in, std::string name) : in_(in), name_(std::move(name)) {
    const auto first = readLine();
    if (!first) return;
    const Json object = parseObject(*first);
    if (!object.contains("start")) {
        pending_ = parseTimed(object);
        return;
    }
    for (const auto& [key, value] : object.items())
        if (key != "start") fail("the start line holds only \"start\", not also \"" + key + "\"");
    const auto& value = object["start"];
    start_ = value.is_string() ? CaptureStart::parse(value.get<std::string>()) : std::nullopt;
    if (!start_)
        fail(
            "\"start\" must be a date and time from 1970 to 2100 with a UTC offset, such as "
            "\"2026-05-01T08:00:00+08:00\", not " +
            jsonText(value));
}

// Gives nothing at the end of the input. A read error throws instead, with the number of the line
// that could not be read, since lineNumber_ counts only the lines obtained.
std::optional<std::string> CaptureReader::readLine() {
    std::string line;
    if (!std::getline(in_, line)) {
        if (in_.bad()) throw CaptureError(name_, lineNumber_ + 1, "cannot be read");
        return std::nullopt;
    }
    ++lineNumber_;
    return line;
}

// Does not return. Code after a call relies on that, for instance when it dereferences an optional
// that has just been checked.
void CaptureReader::fail(const std::string& problem) const {
    throw CaptureError(name_, lineNumber_, problem);
}

std::optional<CaptureEvent> CaptureReader::next() {
    if (pending_) {
        auto event = std::move(*pending_);
        // Moving out of an optional leaves it engaged, so without the reset the first event would
        // be returned again.
        pending_.reset();
        return event;
    }
    const auto line = readLine();
    if (!line) return std::nullopt;
    return parseTimed(parseObject(*line));
}

Json CaptureReader::parseObject(const std::string& text) const {
    // Blank lines are errors even at the end of the input. A final newline does not make one, as
    // getline gives no further line after it.
    if (text.find_first_not_of(" \t\r") == std::string::npos) fail("empty line");

    // Repeated keys are errors: the JSON reader itself would keep the last one.
    std::vector<std::set<std::string>> keys;
    std::optional<std::string> repeated;
    // Keeps one set of keys for each object still open, so the same name may occur in an outer and
    // an inner object. In {"t":1,"t":2} the second insert fails and "t" is noted. The first repeat
    // is reported only after parsing, so a syntax error is reported ahead of it.
    const Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) keys.emplace_back();
        if (event == Json::parse_event_t::object_end) keys.pop_back();
        if (event == Json::parse_event_t::key && !keys.empty() &&
            !keys.back().insert(parsed.get<std::string>()).second && !repeated)
            repeated = parsed.get<std::string>();
        return true;
    };
    Json object;
    try {
        object = Json::parse(text, callback);
    } catch (const Json::exception& e) {
        // A syntax error, or a number too large for a double ("number overflow
        // parsing '25e449'").
        std::string message = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 8: ...; last read:
        // '...'": the column and the reason are what matter, and the text read may be no valid
        // UTF-8.
        if (const auto end = message.find("] "); end != std::string::npos)
            message.erase(0, end + 2);
        if (const auto at = message.find("line 1, "); at != std::string::npos)
            message.erase(0, at + 8);
        if (const auto read = message.find("; last read:"); read != std::string::npos)
            message.erase(read);
        fail("not valid JSON: " + message);
    }
    if (!object.is_object()) fail("expected a JSON object, not " + jsonText(object));
    if (repeated) fail("\"" + *repeated + "\" appears twice");
    return object;
}

// Checks the keys, then the kind of line, then the time, then the fields of that kind. It also
// advances lastT_, so it must run once per line and in the order of the input.
CaptureEvent CaptureReader::parseTimed(const Json& object) {
    static const std::set<std::string> known{"t",    "state", "lat",      "lng", "speed",
                                             "uuid", "data",  "services", "rssi"};
    for (const auto& [key, value] : object.items()) {
        if (key == "start") fail("\"start\" is allowed only on the first line");
        if (!known.contains(key)) fail("unknown key \"" + key + "\"");
    }

    // Exactly one kind of line.
    const bool isState = object.contains("state");
    const bool isLocation =
        object.contains("lat") || object.contains("lng") || object.contains("speed");
    const bool isAdvertisement = object.contains("uuid") || object.contains("data");
    const bool isServices = object.contains("services");
    // {"state":"poweredOn","lat":1} counts as two kinds and is refused. "t" and "rssi" do not
    // count, so a line with only those has nothing to replay.
    const int kinds = int{isState} + int{isLocation} + int{isAdvertisement} + int{isServices};
    if (kinds == 0)
        fail(
            "nothing to replay: a line holds \"state\", \"lat\" and \"lng\", \"uuid\" and "
            "\"data\", or \"services\"");
    if (kinds > 1) {
        std::vector<std::string> found;
        if (isState) found.emplace_back("\"state\"");
        if (isLocation) found.emplace_back("a location");
        if (isAdvertisement) found.emplace_back("\"uuid\"/\"data\"");
        if (isServices) found.emplace_back("\"services\"");
        fail(found[0] + " and " + found[1] + " do not belong on one line");
    }
    if (object.contains("rssi") && !isAdvertisement && !isServices)
        fail("\"rssi\" belongs only on advertisement lines");

    CaptureEvent event;
    event.line = lineNumber_;

    if (!object.contains("t")) fail("missing \"t\"");
    const auto& t = object["t"];
    if (!t.is_number()) fail("\"t\" must be a number of seconds, not " + jsonText(t));
    const double seconds = t.get<double>();
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kLatestT)
        fail("\"t\" must be from 0 to " + Json(kLatestT).dump() + " seconds, not " + jsonText(t));
    // Rounds to the nearest microsecond, because many decimal fractions have no exact double and
    // truncating could land one too low. The range check above keeps the product near 3.15e15 at
    // most, well within 64 bits.
    event.t = microseconds(std::llround(seconds * 1e6));
    // Equal times are accepted, so several events may share one moment.
    if (event.t < lastT_)
        fail("\"t\" " + jsonText(t) + " is earlier than the line before (" + secondsText(lastT_) +
             ")");
    lastT_ = event.t;

    // On a const object, operator[] requires that the key exists, so its presence is checked
    // first.
    const auto require = [&](const char* key) -> const Json& {
        if (!object.contains(key)) fail(std::string("missing \"") + key + "\"");
        return object[key];
    };
    const auto number = [&](const char* key, double low, double high) {
        const Json& value = require(key);
        if (!value.is_number() || !std::isfinite(value.get<double>()) ||
            value.get<double>() < low || value.get<double>() > high)
            fail(std::string("\"") + key + "\" must be a number from " + Json(low).dump() + " to " +
                 Json(high).dump() + ", not " + jsonText(value));
        return value.get<double>();
    };
    const auto hexData = [&](const Json& value, const std::string& what) {
        // A value that is not a string takes the same path as bad digits, so both end in one
        // message.
        const auto bytes = value.is_string() ? fromHex(value.get<std::string>()) : std::nullopt;
        if (!bytes)
            fail(what + " must be hexadecimal text with two digits per byte, not " +
                 jsonText(value));
        return *bytes;
    };
    const auto uuid = [&](const std::string& text, const std::string& what) {
        const auto id = ServiceUUID::fromString(text);
        if (!id)
            fail(what + " must be a 16-bit service identifier (four hexadecimal digits), not \"" +
                 text + "\"");
        return *id;
    };

    if (isState) {
        const Json& value = object["state"];
        const auto state = value.is_string() ? centralStateFromDescription(value.get<std::string>())
                                             : std::nullopt;
        if (!state)
            fail(
                "\"state\" must be one of \"unknown\", \"resetting\", \"unsupported\", "
                "\"unauthorized\", "
                "\"poweredOff\", \"poweredOn\", not " +
                jsonText(value));
        event.what = *state;
        return event;
    }
    if (isLocation) {
        // Any one of the three keys leads here, so a line with only "speed" fails for its missing
        // "lat". Without "speed", the field keeps the default that Location gives it.
        Location location;
        location.coordinate.latitude = number("lat", -90, 90);
        location.coordinate.longitude = number("lng", -180, 180);
        if (object.contains("speed")) location.speed = number("speed", -1e6, 1e6);
        event.what = location;
        return event;
    }

    CaptureAdvertisement advertisement;
    // Either key alone makes the line an advertisement; require() then reports the one that is
    // absent.
    if (isAdvertisement) {
        const Json& id = require("uuid");
        if (!id.is_string())
            fail("\"uuid\" must be a 16-bit service identifier (four hexadecimal digits), not " +
                 jsonText(id));
        advertisement.serviceData.emplace(uuid(id.get<std::string>(), "\"uuid\""),
                                          hexData(require("data"), "\"data\""));
    } else {
        const Json& services = object["services"];
        if (!services.is_object() || services.empty())
            fail(
                "\"services\" must be an object of service identifiers and hexadecimal data, not " +
                jsonText(services));
        for (const auto& [key, value] : services.items()) {
            const auto id = uuid(key, "a key of \"services\"");
            // parseObject() catches only keys with identical text. Two different spellings that
            // parse to one identifier are caught here, when emplace refuses the second.
            if (!advertisement.serviceData.emplace(id, hexData(value, "\"services\" " + key))
                     .second)
                fail("\"services\" holds " + id.uuidString() + " twice");
        }
    }
    const Json& rssi = require("rssi");
    // Whole numbers that are not negative are stored unsigned. Read as signed,
    // 18446744073709551615 would become -1 and pass, so the last test compares it as unsigned. A
    // value such as -60.0 is a floating-point number and is refused.
    if (!rssi.is_number_integer() || rssi.get<std::int64_t>() < -128 ||
        rssi.get<std::int64_t>() > 127 ||
        (rssi.is_number_unsigned() && rssi.get<std::uint64_t>() > 127))
        fail("\"rssi\" must be a whole number of dBm from -128 to 127, not " + jsonText(rssi));
    advertisement.rssi = rssi.get<std::int64_t>();
    event.what = std::move(advertisement);
    return event;
}

// Must be written before anything else, since the reader accepts "start" only on the first line.
void CaptureWriter::start(const CaptureStart& start) {
    out_ << R"({"start":")" << start.text() << "\"}\n";
}

// Across all the event methods, t must not decrease from one call to the next, or the reader will
// refuse the line.
void CaptureWriter::state(std::chrono::microseconds t, Central::State state) {
    out_ << R"({"t":)" << secondsText(t) << R"(,"state":")" << description(state) << "\"}\n";
}

void CaptureWriter::location(std::chrono::microseconds t, const Location& location) {
    out_ << R"({"t":)" << secondsText(t) << R"(,"lat":)"
         << Json(location.coordinate.latitude).dump() << R"(,"lng":)"
         << Json(location.coordinate.longitude).dump() << R"(,"speed":)"
         << Json(location.speed).dump() << "}\n";
}

void CaptureWriter::advertisement(std::chrono::microseconds t,
                                  const CaptureAdvertisement& advertisement) {
    out_ << R"({"t":)" << secondsText(t);
    // A single service uses the short "uuid" and "data" form, while several share one "services"
    // object. The reader turns both into the same kind of map.
    if (advertisement.serviceData.size() == 1) {
        const auto& [uuid, data] = *advertisement.serviceData.begin();
        out_ << R"(,"uuid":")" << uuid.uuidString() << R"(","data":")" << toHex(data) << '"';
    } else {
        out_ << R"(,"services":{)";
        bool first = true;
        for (const auto& [uuid, data] : advertisement.serviceData) {
            out_ << (first ? "" : ",") << '"' << uuid.uuidString() << R"(":")" << toHex(data)
                 << '"';
            first = false;
        }
        out_ << '}';
    }
    out_ << R"(,"rssi":)" << advertisement.rssi << "}\n";
}

}  // namespace vellble
