#include "vellble/platform/location.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vellble {

namespace {

constexpr double kMeanEarthRadius = 6'371'008.8;  // metres (IUGG mean radius)

double radians(double degrees) {
    return degrees * std::numbers::pi / 180.0;
}

}  // namespace

double Location::distance(const Location& other) const {
    // Haversine formula; stable for short distances, which are the ones we measure.
    const double lat1 = radians(coordinate.latitude);
    const double lat2 = radians(other.coordinate.latitude);
    const double dLat = lat2 - lat1;
    const double dLon = radians(other.coordinate.longitude - coordinate.longitude);
    const double a = std::pow(std::sin(dLat / 2), 2) +
                     std::cos(lat1) * std::cos(lat2) * std::pow(std::sin(dLon / 2), 2);
    return 2 * kMeanEarthRadius * std::asin(std::sqrt(std::clamp(a, 0.0, 1.0)));
}

}  // namespace vellble
