#pragma once

// Whether a verified message can have been heard where the vehicle is. The
// broadcast format binds a message neither to a place nor to a time, so a
// genuine message recorded at one unit and sent again elsewhere verifies like
// any other; this compares where the unit stands with where the vehicle is.
// It goes beyond what the broadcast format asks of a receiver: by default it only marks.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vellble/export.hpp"
#include "vellble/platform/location.hpp"

namespace vellble::VellBLE {

struct VELLBLE_EXPORT PlausibilitySettings {
    enum class Action {
        mark,  // counted, named and shown; delivered as any other
        hold,  // held back instead of delivered
    };
    Action action = Action::mark;
    // The farthest a unit may stand from the vehicle, in metres: far beyond the
    // reach of Bluetooth Low Energy.
    double range = 3000;
    // The fastest the vehicle is taken to drive, in metres per second (250 km/h):
    // a fix of some age widens the range by as far as the vehicle may have driven
    // since.
    double maximumSpeed = 250.0 / 3.6;

    // "mark" or "hold"; nothing for any other text.
    static std::optional<Action> actionFromName(std::string_view name);
    friend bool operator==(const PlausibilitySettings&, const PlausibilitySettings&) = default;
};

// Why a message is implausible.
enum class Implausibility {
    farFromVehicle,  // the unit's position in the reference data is beyond the range
    tooFarToDrive,   // the unit stands farther from the unit of the last plausible
                     // message than the vehicle could have driven since (with or
                     // without a fix)
};

// The report's name of a reason ("far-from-vehicle") and its words.
VELLBLE_EXPORT std::string_view implausibilityName(Implausibility why);
VELLBLE_EXPORT std::string_view implausibilityText(Implausibility why);

struct Verdict {
    Implausibility why;
    double distance;  // metres: from the vehicle, or from the unit heard before
};

// The checks of one receiver. The last plausible message's unit is kept.
class VELLBLE_EXPORT PlausibilityCheck {
  public:
    explicit PlausibilityCheck(PlausibilitySettings settings = {}) : settings_(settings) {}

    const PlausibilitySettings& settings() const { return settings_; }
    void setSettings(PlausibilitySettings settings) { settings_ = settings; }

    // A verified message of the unit whose reference position is `unitPosition`,
    // handled at `now` with the vehicle's latest fix `fix` (nothing without one:
    // then only the units' positions are compared).
    std::optional<Verdict> judge(const LocationCoordinate2D& unitPosition,
                                 const std::optional<Location>& fix,
                                 std::chrono::system_clock::time_point now);

    // True the first time it is asked for `unit`: the console names each unit once.
    bool firstFor(std::int64_t unit) { return named_.insert(unit).second; }

  private:
    // How far the vehicle may have driven in `elapsed` (none when negative).
    double driven(std::chrono::system_clock::duration elapsed) const;

    PlausibilitySettings settings_;
    struct Heard {
        LocationCoordinate2D unitPosition;
        std::chrono::system_clock::time_point at;
    };
    std::optional<Heard> last_;
    std::set<std::int64_t> named_;
};

}  // namespace vellble::VellBLE
