#pragma once

#include <chrono>
#include <cstdint>

#include "vellble/platform/location.hpp"

namespace vellble::CKEntry {

// One pass report: a sighting of a roadside unit sent to the pass-report server.
struct TravelTime {
    // One sighting of a roadside unit, made by the pass tracker.
    struct Request {
        std::int64_t btID = 0;                              // roadside unit identifier
        std::chrono::system_clock::time_point receiveTime;  // when the frame was handled
        std::int64_t rssi = 0;  // signal strength as the scanner delivered it
        Location location;      // the device's latest location

        friend bool operator==(const Request&, const Request&) = default;
    };
};

}  // namespace vellble::CKEntry
