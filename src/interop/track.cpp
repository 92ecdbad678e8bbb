/*
 * Reads a track of timed positions from a GPX file or an NMEA log, told apart by the first
 * character that is not blank. GPX is strict: the first track point without a valid position or
 * time ends the reading with an error that names it. NMEA is lenient: a line that yields no point
 * is counted in skipped and reading goes on. Both yield points in file order, with speeds in
 * metres per second and -1 where none is known; GPX points without a speed get one from their
 * neighbours where the times allow.
 */
#include "vellble/interop/track.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <string_view>

namespace vellble {

namespace {

using namespace std::chrono;

// A nautical mile in metres over an hour in seconds: 10 knots are about 5.14 m/s.
constexpr double kKnot = 1852.0 / 3600.0;  // m/s

// The limits themselves are valid; NaN and infinities are not.
bool validPosition(double lat, double lng) {
    return std::isfinite(lat) && std::isfinite(lng) && lat >= -90 && lat <= 90 && lng >= -180 &&
           lng <= 180;
}

// The whole text must be a number: "", " 12" and "12x" give nothing. from_chars ignores the
// locale, so the decimal sign is always a point. It also accepts "inf" and "nan", which the finite
// check turns away.
std::optional<double> number(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// ---- GPX ----------------------------------------------------------------------

std::string_view localName(const char* name) {
    // Files may put a prefix before GPX names, so "gpx:trkpt" and "trkpt" must compare equal.
    const std::string_view text(name);
    const auto colon = text.find(':');
    return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

// Looks at direct children and takes the first match. Without one it returns an empty node, which
// tests false and whose text is "", so callers can chain calls on it.
pugi::xml_node child(pugi::xml_node node, std::string_view name) {
    for (auto c : node.children())
        if (localName(c.name()) == name) return c;
    return {};
}

Track readGPX(const std::filesystem::path& file) {
    const std::string name = file.string();
    pugi::xml_document document;
    const auto parsed = document.load_file(file.c_str());
    // The parser's offset into the file serves as the place; errors in track points name the point
    // instead.
    if (!parsed)
        throw RecordingError(name, static_cast<std::uint64_t>(parsed.offset),
                             std::string("not valid XML: ") + parsed.description());
    const auto gpx = document.document_element();
    if (localName(gpx.name()) != "gpx") throw RecordingError(name, 0, "not a GPX file (no <gpx>)");

    Track track;
    // Runs parallel to track.points: each point pushed there needs one entry here.
    std::vector<bool> hasSpeed;
    std::size_t index = 0;
    for (auto trk : gpx.children())
        if (localName(trk.name()) == "trk")
            for (auto segment : trk.children())
                if (localName(segment.name()) == "trkseg")
                    for (auto point : segment.children()) {
                        if (localName(point.name()) != "trkpt") continue;
                        // Counts through all tracks and segments from 1, so "trkpt 5" is the fifth
                        // in the file, not in its segment.
                        ++index;
                        const std::string place = "trkpt " + std::to_string(index);
                        // A missing attribute reads as "", which number() refuses, so absent and
                        // malformed values meet the same check.
                        const auto lat = number(point.attribute("lat").value());
                        const auto lng = number(point.attribute("lon").value());
                        if (!lat || !lng || !validPosition(*lat, *lng))
                            throw RecordingError(name, place,
                                                 "needs \"lat\" from -90 to 90 and \"lon\" from "
                                                 "-180 to 180");
                        const auto time = CaptureStart::parse(child(point, "time").text().get());
                        if (!time)
                            throw RecordingError(name, place,
                                                 "needs a <time> such as 2026-05-01T00:00:00Z");
                        TrackPoint trackPoint{time->time, {}};
                        trackPoint.location.coordinate = {*lat, *lng};
                        // Stays at -1 unless the file or the calculation below gives a speed.
                        trackPoint.location.speed = -1;
                        bool found = false;
                        if (const auto extensions = child(point, "extensions"))
                            for (auto node : extensions.select_nodes(".//*")) {
                                // The search covers all depths, because speed is often nested
                                // inside another extension element.
                                if (localName(node.node().name()) != "speed") continue;
                                // A negative or unreadable speed is passed over and the search
                                // goes on to the next one.
                                if (const auto speed = number(node.node().text().get());
                                    speed && *speed >= 0) {
                                    trackPoint.location.speed = *speed;
                                    found = true;
                                    break;
                                }
                            }
                        track.points.push_back(trackPoint);
                        hasSpeed.push_back(found);
                    }

    // Speeds from consecutive points where the file gives none.
    for (std::size_t i = 0; i < track.points.size(); ++i) {
        // A lone point has no neighbour to measure against and keeps -1.
        if (hasSpeed[i] || track.points.size() < 2) continue;
        // Each point is measured from the one before it; the first has none and uses the step to
        // the second, so points 0 and 1 can share a speed. Neighbours are taken from the whole
        // list, across segments.
        const auto& a = track.points[i == 0 ? 0 : i - 1];
        const auto& b = track.points[i == 0 ? 1 : i];
        const double seconds = duration<double>(b.time - a.time).count();
        // Equal or backward times leave -1, which also avoids a division by zero. A distance of 30
        // over 10 seconds gives 3.
        if (seconds > 0) track.points[i].location.speed = a.location.distance(b.location) / seconds;
    }
    return track;
}

// ---- NMEA ---------------------------------------------------------------------

std::vector<std::string_view> fields(std::string_view body) {
    // Empty fields are kept, because NMEA fields are known by position: "A,,B" gives three. There
    // is at least one field even for an empty body. The views point into the caller's text, which
    // must outlive them.
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const auto comma = body.find(',', start);
        // Without another comma the length is huge, and substr cuts it to what is left.
        out.push_back(body.substr(start, comma - start));
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

// "4916.45" with "N": degrees and minutes.
std::optional<double> angle(std::string_view value, std::string_view hemisphere, int degreeDigits) {
    // Latitudes have 2 degree digits and longitudes 3, so the caller must say where the minutes
    // start. With 2, "4916.45" splits into 49 and 16.45 and gives 49 + 16.45 / 60, about 49.2742.
    if (value.size() < static_cast<std::size_t>(degreeDigits) + 2) return std::nullopt;
    const auto degrees = number(value.substr(0, static_cast<std::size_t>(degreeDigits)));
    const auto minutes = number(value.substr(static_cast<std::size_t>(degreeDigits)));
    if (!degrees || !minutes || *minutes >= 60) return std::nullopt;
    const double result = *degrees + *minutes / 60;
    // South and west are negative: "12311.12" with "W" and 3 digits gives about -123.1853.
    if (hemisphere == "S" || hemisphere == "W") return -result;
    if (hemisphere == "N" || hemisphere == "E") return result;
    // An unknown or empty hemisphere gives nothing rather than a guess at the sign.
    return std::nullopt;
}

// "hhmmss.ss" as the time of day.
std::optional<microseconds> timeOfDay(std::string_view value) {
    if (value.size() < 6) return std::nullopt;
    const auto h = number(value.substr(0, 2));
    const auto m = number(value.substr(2, 2));
    const auto s = number(value.substr(4));
    // Seconds up to but not including 61 are let through, for a leap second written as 60.
    if (!h || !m || !s || *h > 23 || *m > 59 || *s < 0 || *s >= 61) return std::nullopt;
    // The fraction survives in microseconds: "123519.5" is 12 h, 35 min and 19500000 microseconds.
    return hours(static_cast<int>(*h)) + minutes(static_cast<int>(*m)) +
           microseconds(std::llround(*s * 1e6));
}

// "ddmmyy", the years 2000 to 2099.
std::optional<sys_days> date(std::string_view value) {
    if (value.size() != 6) return std::nullopt;
    const auto d = number(value.substr(0, 2));
    const auto m = number(value.substr(2, 2));
    const auto y = number(value.substr(4, 2));
    if (!d || !m || !y) return std::nullopt;
    // "010526" is 1 May 2026.
    const year_month_day day{year{2000 + static_cast<int>(*y)}, month{static_cast<unsigned>(*m)},
                             std::chrono::day{static_cast<unsigned>(*d)}};
    // Refuses days the calendar does not have, such as "300226", before the conversion would turn
    // them into another date.
    if (!day.ok()) return std::nullopt;
    return sys_days{day};
}

// The sentence between '$' and '*' when its checksum holds.
std::optional<std::string_view> verified(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
        line.remove_suffix(1);
    // Whatever stands before the dollar sign, such as a logger's prefix, is ignored. After the
    // star there must be exactly two characters, so trailing spaces and line ends are removed
    // first.
    const auto dollar = line.find('$');
    const auto star = line.rfind('*');
    if (dollar == std::string_view::npos || star == std::string_view::npos || star < dollar ||
        star + 3 != line.size())
        return std::nullopt;
    const auto body = line.substr(dollar + 1, star - dollar - 1);
    unsigned sum = 0;
    // The checksum is the XOR of all characters between the signs: "AB" gives 0x41 ^ 0x42 = 0x03,
    // so "$AB*03" holds.
    for (const char c : body) sum ^= static_cast<unsigned char>(c);
    unsigned given = 0;
    const auto [end, error] =
        std::from_chars(line.data() + star + 1, line.data() + line.size(), given, 16);
    // Both characters must be hexadecimal digits; from_chars takes either case.
    if (error != std::errc() || end != line.data() + line.size() || given != sum)
        return std::nullopt;
    return body;
}

// One line, of at most kMaxLine characters (a sentence has at most 82): the
// rest of a longer one is read past, and the line is left empty.
constexpr std::size_t kMaxLine = 1024;

// Returns false when the input ends before any character, so a last line without a newline is
// still delivered. The newline is not stored.
bool readLine(std::istream& in, std::string& line) {
    line.clear();
    bool any = false;
    bool tooLong = false;
    for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
        any = true;
        if (c == '\n') break;
        if (line.size() < kMaxLine)
            line.push_back(static_cast<char>(c));
        else
            tooLong = true;
    }
    // Not blank and without a checksum, so readNMEA counts it; an empty line would be passed over
    // uncounted.
    if (tooLong) line = "?";  // counted as skipped
    return any;
}

Track readNMEA(std::istream& in) {
    Track track;
    // The date of the latest RMC. GGA sentences carry a time but no date, so those before the
    // first dated RMC are skipped.
    std::optional<sys_days> day;
    std::string line;
    while (readLine(in, line)) {
        // Blank lines are not counted as skipped.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const auto body = verified(line);
        if (!body || body->size() < 6) {
            ++track.skipped;
            continue;
        }
        const auto f = fields(*body);
        // The last three letters name the sentence whatever the talker before them: GPRMC and
        // GNRMC both give "RMC".
        const auto kind = f[0].substr(f[0].size() >= 3 ? f[0].size() - 3 : 0);
        std::optional<TrackPoint> point;
        // "A" marks a valid fix. The field count is checked first because f[9], the date, is read
        // below.
        if (kind == "RMC" && f.size() >= 10 && f[2] == "A") {
            const auto time = timeOfDay(f[1]);
            const auto lat = angle(f[3], f[4], 2);
            const auto lng = angle(f[5], f[6], 3);
            // An empty speed does not reject the fix: it becomes a negative number, which is
            // stored as -1 below.
            const auto knots = f[7].empty() ? std::optional(-1.0 / kKnot) : number(f[7]);
            // Set even when the fix is then refused, and emptied by an unreadable date, so GGA
            // sentences wait for the next good one.
            day = date(f[9]);
            if (time && lat && lng && knots && day && validPosition(*lat, *lng)) {
                point = TrackPoint{*day + *time, {}};
                point->location.coordinate = {*lat, *lng};
                point->location.speed = *knots < 0 ? -1 : *knots * kKnot;
            }
        } else if (kind == "GGA" && f.size() >= 7 && !f[6].empty() && f[6] != "0" && day) {
            // Quality 0 or an empty quality means no fix and has been ruled out above.
            const auto time = timeOfDay(f[1]);
            const auto lat = angle(f[2], f[3], 2);
            const auto lng = angle(f[4], f[5], 3);
            // The same fix as the RMC before it adds nothing.
            if (time && lat && lng && validPosition(*lat, *lng) &&
                (track.points.empty() || track.points.back().time != *day + *time)) {
                point = TrackPoint{*day + *time, {}};
                point->location.coordinate = {*lat, *lng};
                // GGA has no speed. An RMC of the same time that follows replaces this point and
                // brings one.
                point->location.speed = -1;
            }
        }
        // Sentences of other kinds, invalid fixes and a GGA that repeats the last point's time all
        // count here, so a sound log has skipped lines too.
        if (!point) {
            ++track.skipped;
            continue;
        }
        // A GGA fix may come before the RMC of the same second.
        if (!track.points.empty() && track.points.back().time == point->time)
            track.points.back() = *point;
        else
            track.points.push_back(*point);
    }
    return track;
}

}  // namespace

// The extension plays no part in the choice of format.
Track Track::read(const std::filesystem::path& file) {
    const std::string name = file.string();
    if (std::filesystem::is_directory(file))
        throw RecordingError(name, 0, "is a directory, not a track");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the track " + name);
    char c = 0;
    // Passes over blanks and the three bytes of a UTF-8 byte order mark, leaving in c the first
    // character that counts.
    while (in.get(c) && (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\xEF' ||
                         c == '\xBB' || c == '\xBF')) {
    }
    if (c == '<') {
        // readGPX opens the file again by its path.
        in.close();
        return readGPX(file);
    }
    if (c == '$') {
        // Goes back to the start, since the dollar sign has been taken and the first sentence
        // needs it.
        in.clear();
        in.seekg(0);
        return readNMEA(in);
    }
    // An empty file ends here too, with c still 0.
    throw RecordingError(name, 0, "not a GPX file or an NMEA log");
}

}  // namespace vellble
