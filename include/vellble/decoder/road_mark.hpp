#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vellble/export.hpp"

namespace vellble {

// One mark of the road-speed display: a place at a mileage and the speed cells
// that follow it, one per 1000 mileage units.
struct VELLBLE_EXPORT RoadMark {
    std::int64_t location = 0;
    std::string place;
    // On the start mark of a stretch: mileage units from the mark to the unit.
    std::optional<std::int64_t> gray;
    std::vector<std::int64_t> speeds;

    // A copy with `speeds` replaced.
    RoadMark create(std::vector<std::int64_t> newSpeeds) const {
        RoadMark mark = *this;
        mark.speeds = std::move(newSpeeds);
        return mark;
    }

    friend bool operator==(const RoadMark&, const RoadMark&) = default;
};

}  // namespace vellble
