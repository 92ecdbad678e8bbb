#pragma once

#include <chrono>

#include "vellble/export.hpp"

namespace vellble {

// A position on the Earth in degrees (WGS 84).
struct VELLBLE_EXPORT LocationCoordinate2D {
    // Degrees north; negative south.
    double latitude = 0;
    // Degrees east; negative west.
    double longitude = 0;

    friend bool operator==(const LocationCoordinate2D&, const LocationCoordinate2D&) = default;
};

// One location reported by the location service. The plain value is the empty
// location: latitude 0, longitude 0, no valid speed, course or accuracy, time at
// the epoch.
struct VELLBLE_EXPORT Location {
    // Where the vehicle was.
    LocationCoordinate2D coordinate;
    double speed = -1;  // metres per second; negative when there is no valid speed
    // When it was there.
    std::chrono::system_clock::time_point timestamp{};
    double course = -1;  // degrees clockwise from true north, [0, 360); negative when unknown
    double horizontalAccuracy = -1;  // radius of uncertainty in metres; negative when unknown

    // The straight-line (great-circle) distance to `other` in metres, on a sphere
    // of the Earth's mean radius.
    double distance(const Location& other) const;

    friend bool operator==(const Location&, const Location&) = default;
};

}  // namespace vellble
