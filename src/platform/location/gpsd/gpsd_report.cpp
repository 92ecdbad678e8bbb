/*
 * Turns one line of gpsd's JSON into a GpsdReport, or throws GpsdReportError when the line is
 * malformed. readGpsdReport parses the line with a filter that drops unused members, picks the
 * kind from "class" and, where that class carries more data, fills in the rest. The typed helpers
 * give an empty optional for an absent member, but reject the whole line when a member is present
 * with the wrong type.
 */
#include "vellble/platform/gpsd_report.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>

#include "vellble/common/rfc3339.hpp"
#include "vellble/common/strict_json.hpp"

namespace vellble {

namespace {

using Json = nlohmann::json;

// gpsd's reports nest three levels at most (SKY's satellites, DEVICES' list).
constexpr int kMaxDepth = 8;

[[noreturn]] void fail(const std::string& why) {
    throw GpsdReportError(why);
}

// The members read below, at any depth.
bool isUsed(std::string_view key) {
    // The parser drops members whose key is not listed here, so a new field must be added here as
    // well as to its reader. Otherwise it reads as absent, without an error.
    static constexpr std::string_view kUsed[] = {
        "class", "device", "mode", "status", "time",    "lat",  "lon",       "speed",
        "track", "eph",    "epx",  "epy",    "devices", "path", "activated", "message"};
    return std::find(std::begin(kUsed), std::end(kUsed), key) != std::end(kUsed);
}

// The pointer refers into object and is valid only while that lives. A member that is present but
// null still gives a pointer, so the typed helpers reject "lat": null instead of taking it as
// absent.
const Json* member(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<double> number(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_number()) fail(std::string("\"") + key + "\" is not a number");
    const double read = value->get<double>();
    if (!std::isfinite(read)) fail(std::string("\"") + key + "\" is not a finite number");
    return read;
}

std::optional<int> integer(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    // The narrow range keeps the cast to int below lossless.
    const auto read = strict_json::integerIn(*value, -1000, 1000);
    if (!read) fail(std::string("\"") + key + "\" is not a small whole number");
    return static_cast<int>(*read);
}

std::optional<std::string> text(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) fail(std::string("\"") + key + "\" is not a string");
    return value->get<std::string>();
}

void readTpv(const Json& object, GpsdReport& report) {
    report.device = text(object, "device");
    // A missing mode becomes 0, while a missing status stays empty.
    report.mode = integer(object, "mode").value_or(0);
    report.status = integer(object, "status");
    if (const auto time = text(object, "time")) {
        const auto read = parseRfc3339(*time);
        if (!read) fail("\"time\" is not an RFC 3339 time");
        // The clock counts nanoseconds in 64 bits; a time it cannot hold would
        // overflow on the way to it.
        using std::chrono::microseconds;
        using Clock = std::chrono::system_clock;
        // Both bounds round inwards so that they still fit when converted to nanoseconds: a
        // maximum of 9223372036854775807 ns becomes 9223372036854775 us, while rounding up to
        // 9223372036854776 us would overflow.
        constexpr auto earliest = std::chrono::ceil<microseconds>(Clock::duration::min());
        constexpr auto latest = std::chrono::floor<microseconds>(Clock::duration::max());
        const auto since = read->time.time_since_epoch();
        if (since < earliest || since > latest)
            report.timeBeyondClock = true;
        else
            report.time = read->time;
    }
    report.latitude = number(object, "lat");
    report.longitude = number(object, "lon");
    report.speed = number(object, "speed");
    report.track = number(object, "track");
    report.eph = number(object, "eph");
    report.epx = number(object, "epx");
    report.epy = number(object, "epy");
}

void readDevices(const Json& object, GpsdReport& report) {
    const Json* list = member(object, "devices");
    if (list == nullptr) return;
    if (!list->is_array()) fail("\"devices\" is not a list");
    for (const Json& device : *list) {
        if (!device.is_object()) fail("an entry of \"devices\" is not an object");
        // An entry without a path is skipped, but a path that is not a string rejects the whole
        // report.
        if (auto path = text(device, "path")) report.devices.push_back(std::move(*path));
    }
}

void readDevice(const Json& object, GpsdReport& report) {
    // A DEVICE report names its device in "path", where TPV uses "device".
    report.device = text(object, "path");
    // A missing or non-numeric "activated" leaves deactivated false.
    const Json* activated = member(object, "activated");
    // A time while the device is in use; the number 0 once it has gone.
    report.deactivated = activated != nullptr && activated->is_number() && *activated == 0;
}

}  // namespace

GpsdReport readGpsdReport(std::string_view line) {
    Json object;
    try {
        // Members no report the source reads uses are parsed (the line must be
        // JSON throughout) but not kept.
        const Json::parser_callback_t limit = [](int depth, Json::parse_event_t event,
                                                 Json& value) {
            // The outermost value has depth 0, so eight levels pass and a ninth fails. Levels
            // inside dropped members count too.
            if ((event == Json::parse_event_t::object_start ||
                 event == Json::parse_event_t::array_start) &&
                depth >= kMaxDepth)
                fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
            if (event == Json::parse_event_t::key)
                return isUsed(value.get_ref<const std::string&>());
            return true;
        };
        object = Json::parse(line.begin(), line.end(), limit);
    } catch (const Json::exception&) {
        fail("not JSON");
    }
    if (!object.is_object()) fail("not a JSON object");
    const auto className = text(object, "class");
    if (!className) fail("no \"class\"");

    // A class without a branch below is no error: the report keeps its default kind.
    GpsdReport report;
    if (*className == "TPV") {
        report.kind = GpsdReport::Kind::tpv;
        readTpv(object, report);
    } else if (*className == "WATCH") {
        report.kind = GpsdReport::Kind::watch;
    } else if (*className == "DEVICES") {
        report.kind = GpsdReport::Kind::devices;
        readDevices(object, report);
    } else if (*className == "DEVICE") {
        report.kind = GpsdReport::Kind::device;
        readDevice(object, report);
    } else if (*className == "ERROR") {
        report.kind = GpsdReport::Kind::error;
        report.message = text(object, "message").value_or("");
    }
    return report;
}

}  // namespace vellble
