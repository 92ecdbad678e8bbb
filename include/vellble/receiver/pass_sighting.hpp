#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "vellble/export.hpp"
#include "vellble/platform/location.hpp"

// kept name (docs/glossary.md)
namespace vellble::CKEntry {

// One sighting of a roadside unit, made by the pass tracker.
struct VELLBLE_EXPORT Sighting {
    std::int64_t btID = 0;                              // roadside unit identifier
    std::chrono::system_clock::time_point receiveTime;  // when the frame was handled
    std::int64_t rssi = 0;  // signal strength as the scanner delivered it
    Location location;      // the device's latest location
    // The UTC offset "record_time" is written in; none: the machine's time zone
    // (TZ) at receiveTime. A replay gives its capture's offset, so that a drive
    // gives the same reports on every machine.
    std::optional<std::chrono::minutes> utcOffset;

    // The report body: "data_source" "KORVEL", "collect_id" `collectID`,
    // "node_id", "record_time" (receiveTime in utcOffset, "yyyy-MM-dd HH:mm:ss.SSS"),
    // "rssi", "device_lat", "device_lng" and "speed" in km/h (metres per
    // second / 1000 * 3600, also for a negative, invalid speed).
    nlohmann::json parameters(std::string_view collectID) const;

    friend bool operator==(const Sighting&, const Sighting&) = default;
};

}  // namespace vellble::CKEntry
