#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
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

    // The report body: "data_source" "KORVEL", "collect_id" `collectID`,
    // "node_id", "record_time" (local time, "yyyy-MM-dd HH:mm:ss.SSS"),
    // "rssi", "device_lat", "device_lng" and "speed" in km/h (metres per
    // second / 1000 * 3600, also for a negative, invalid speed).
    nlohmann::json parameters(std::string_view collectID) const;

    friend bool operator==(const Sighting&, const Sighting&) = default;
};

}  // namespace vellble::CKEntry
