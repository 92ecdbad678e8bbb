#pragma once

#include <memory>
#include <vector>

#include "vellble/export.hpp"
#include "vellble/platform/location.hpp"
#include "vellble/platform/location_source.hpp"

namespace vellble {

// Told of every new location the location tracker receives.
// kept name (docs/glossary.md)
class VELLBLE_EXPORT SaboLocationManagerDelegate {
  public:
    virtual ~SaboLocationManagerDelegate() = default;
    virtual void didUpdate(const Location& location) = 0;
};

// Keeps the device's latest location for the pass tracker. It configures the
// location service for vehicle navigation on first use and is started by the
// receiver (setup() after every assignment of the receiver's delegate). Lives on
// the run loop's thread; takes no locks.
// kept name (docs/glossary.md)
class VELLBLE_EXPORT SaboLocationManager {
  public:
    // Drives `source`, which is left untouched until first use.
    explicit SaboLocationManager(std::shared_ptr<LocationSource> source);
    SaboLocationManager(const SaboLocationManager&) = delete;
    SaboLocationManager& operator=(const SaboLocationManager&) = delete;

    // The shared instance. Built with gpsd (VELLBLE_WITH_GPSD), its source is a
    // GpsdLocationSource on the shared run loop and console, talking to the server
    // VELLBLE_GPSD names (std::invalid_argument on first use when that does not
    // read); otherwise a SimulatedLocationSource that never reports, so
    // latestLocation() stays the empty location.
    static SaboLocationManager& default_();

    // Told of every new location, before latestLocation() changes; held weakly.
    std::weak_ptr<SaboLocationManagerDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<SaboLocationManagerDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

    // The last location reported; the empty location (0, 0) before any.
    const Location& latestLocation() const { return latestLocation_; }
    void setLatestLocation(const Location& location) { latestLocation_ = location; }

    // The location service. The first use configures it, in this order: its
    // delegate is this tracker, best accuracy, a distance filter of ten metres,
    // automotive navigation. Later uses return it as it is.
    LocationSource& locationManager();

    // Asks for permission to use the location while in use, then starts updates.
    // Each call repeats both requests; updates are never stopped.
    void setup();

  private:
    class SourceDelegate;

    // For each location, oldest first: tells the delegate, then keeps it.
    void didUpdateLocations(const std::vector<Location>& locations);

    std::weak_ptr<SaboLocationManagerDelegate> delegate_;
    Location latestLocation_;
    std::shared_ptr<LocationSource> source_;
    std::shared_ptr<SourceDelegate> sourceDelegate_;  // set once the source is configured
};

}  // namespace vellble
