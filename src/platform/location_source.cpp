/*
 * Provides a location source driven by its caller, and the factory that picks the default source
 * for the build. The simulated source logs the name of each configuration or start call in order
 * and keeps the values it is given. Locations reach the delegate only through deliver, and only
 * after startUpdatingLocation.
 */
#include "vellble/platform/location_source.hpp"

#include "vellble/config.hpp"
#if VELLBLE_WITH_GPSD
#include "vellble/platform/gpsd_location_source.hpp"
#endif

namespace vellble {

void SimulatedLocationSource::setDelegate(std::weak_ptr<LocationSourceDelegate> delegate) {
    operations_.emplace_back("setDelegate");
    delegate_ = std::move(delegate);
}

void SimulatedLocationSource::setDesiredAccuracy(double metres) {
    operations_.emplace_back("setDesiredAccuracy");
    desiredAccuracy_ = metres;
}

void SimulatedLocationSource::setDistanceFilter(double metres) {
    operations_.emplace_back("setDistanceFilter");
    distanceFilter_ = metres;
}

void SimulatedLocationSource::setActivityType(LocationActivityType type) {
    operations_.emplace_back("setActivityType");
    activityType_ = type;
}

void SimulatedLocationSource::requestWhenInUseAuthorization() {
    operations_.emplace_back("requestWhenInUseAuthorization");
}

void SimulatedLocationSource::startUpdatingLocation() {
    operations_.emplace_back("startUpdatingLocation");
    updating_ = true;
}

bool SimulatedLocationSource::deliver(const std::vector<Location>& locations) {
    if (!updating_ || locations.empty()) return false;
    // The delegate is held weakly, so it may be gone by now; the lock keeps it alive through the
    // callback. True means that the delegate was called.
    auto delegate = delegate_.lock();
    if (!delegate) return false;
    delegate->didUpdateLocations(*this, locations);
    return true;
}

std::shared_ptr<LocationSource> defaultLocationSource(RunLoop& runLoop, Console& console) {
#if VELLBLE_WITH_GPSD
    return std::make_shared<GpsdLocationSource>(runLoop, console);
#else
    (void)runLoop;
    (void)console;
    return std::make_shared<SimulatedLocationSource>();
#endif
}

}  // namespace vellble
