#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "vellble/decoder/tc_info.hpp"
#include "vellble/platform/location.hpp"
#include "vellble/refdata/entry.hpp"

namespace vellble::VellBLE {

// How close to the off-ramp reference point a mainline unit still counts as
// within the off-ramp's range, in metres (the limit included).
inline constexpr double offRampRangeMetres = 1000;

// Whether a result of the unit `tc` with road status `status` is to be held back
// because the vehicle is still within the off-ramp's range of `offRampLocation`:
// only for a mainline unit, and never without a reference point.
inline bool isWithinOffRampRange(const Entry::TC::Response& tc, BLEDecoder::TCInfo::Status status,
                                 const std::optional<Location>& offRampLocation) {
    const Location unit{.coordinate = {tc.coordinate.latitude, tc.coordinate.longitude}};
    if (!offRampLocation) return false;
    if (status != BLEDecoder::TCInfo::Status::主線) return false;
    return unit.distance(*offRampLocation) <= offRampRangeMetres;
}

}  // namespace vellble::VellBLE
