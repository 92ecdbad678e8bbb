/*
 * Starts location updates and hands each location to a weakly held delegate, keeping the last one
 * as the latest. Both calls in setup() go through locationManager(), which configures the source
 * on first use, so updates never start on an unconfigured source.
 */
#include "vellble/receiver/sabo_location_manager.hpp"

#include "vellble/platform/console.hpp"
#include "vellble/platform/location_source.hpp"
#include "vellble/platform/run_loop.hpp"

namespace vellble {

// Receives the location service's callbacks for the tracker. The tracker owns it
// and the service holds it weakly, so no callback reaches a tracker that is gone.
class SaboLocationManager::SourceDelegate final : public LocationSourceDelegate {
  public:
    explicit SourceDelegate(SaboLocationManager& owner) : owner_(owner) {}
    void didUpdateLocations(LocationSource&, const std::vector<Location>& locations) override {
        owner_.didUpdateLocations(locations);
    }

  private:
    SaboLocationManager& owner_;
};

SaboLocationManager::SaboLocationManager(std::shared_ptr<LocationSource> source)
    : source_(std::move(source)) {}

SaboLocationManager& SaboLocationManager::default_() {
    static SaboLocationManager instance(
        defaultLocationSource(RunLoop::default_(), Console::default_()));
    return instance;
}

LocationSource& SaboLocationManager::locationManager() {
    // sourceDelegate_ also marks the source as configured, so the settings below are applied once
    // per tracker.
    if (!sourceDelegate_) {
        sourceDelegate_ = std::make_shared<SourceDelegate>(*this);
        source_->setDelegate(sourceDelegate_);
        source_->setDesiredAccuracy(kLocationAccuracyBest);
        source_->setDistanceFilter(kLocationAccuracyNearestTenMeters);
        source_->setActivityType(LocationActivityType::automotiveNavigation);
    }
    return *source_;
}

void SaboLocationManager::setup() {
    locationManager().requestWhenInUseAuthorization();
    locationManager().startUpdatingLocation();
}

void SaboLocationManager::didUpdateLocations(const std::vector<Location>& locations) {
    for (const Location& location : locations) {
        // The delegate runs before latestLocation_ changes and can compare with the previous
        // location: for a batch A, B it gets B while A is still stored. Without a delegate the
        // location is still recorded.
        if (auto delegate = delegate_.lock()) delegate->didUpdate(location);
        latestLocation_ = location;
    }
}

}  // namespace vellble
