#include "vellble/receiver/plausibility.hpp"

#include <algorithm>

namespace vellble::VellBLE {

std::optional<PlausibilitySettings::Action> PlausibilitySettings::actionFromName(
    std::string_view name) {
    if (name == "mark") return Action::mark;
    if (name == "hold") return Action::hold;
    return std::nullopt;
}

std::string_view implausibilityName(Implausibility why) {
    switch (why) {
        case Implausibility::farFromVehicle:
            return "far-from-vehicle";
        case Implausibility::tooFarToDrive:
            return "too-far-to-drive";
    }
    return {};
}

std::string_view implausibilityText(Implausibility why) {
    switch (why) {
        case Implausibility::farFromVehicle:
            return "the unit stands far from the vehicle";
        case Implausibility::tooFarToDrive:
            return "the unit stands farther from the unit heard before than the vehicle could "
                   "have driven";
    }
    return {};
}

double PlausibilityCheck::driven(std::chrono::system_clock::duration elapsed) const {
    return settings_.maximumSpeed * std::max(0.0, std::chrono::duration<double>(elapsed).count());
}

namespace {

double distanceBetween(const LocationCoordinate2D& a, const LocationCoordinate2D& b) {
    Location from, to;
    from.coordinate = a;
    to.coordinate = b;
    return from.distance(to);
}

}  // namespace

std::optional<Verdict> PlausibilityCheck::judge(const LocationCoordinate2D& unitPosition,
                                                const std::optional<Location>& fix,
                                                std::chrono::system_clock::time_point now) {
    // The vehicle is within the range of the unit, give or take how far it may
    // have driven since its fix.
    if (fix) {
        const double distance = distanceBetween(fix->coordinate, unitPosition);
        if (distance > settings_.range + driven(now - fix->timestamp))
            return Verdict{Implausibility::farFromVehicle, distance};
    }
    // The vehicle was within the range of the last plausible message's unit then
    // and is within the range of this one now.
    if (last_) {
        const double apart = distanceBetween(last_->unitPosition, unitPosition);
        if (apart > 2 * settings_.range + driven(now - last_->at))
            return Verdict{Implausibility::tooFarToDrive, apart};
    }
    last_ = Heard{unitPosition, now};
    return std::nullopt;
}

}  // namespace vellble::VellBLE
