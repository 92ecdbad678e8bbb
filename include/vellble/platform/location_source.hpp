#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vellble/export.hpp"
#include "vellble/platform/location.hpp"

namespace vellble {
class Console;
class RunLoop;
}  // namespace vellble

namespace vellble {

// Desired accuracies in metres, as the location service understands them.
inline constexpr double kLocationAccuracyBest = -1;              // the best the device can do
inline constexpr double kLocationAccuracyNearestTenMeters = 10;  // about ten metres

// What the device is used for, so the location service can tune its updates.
enum class LocationActivityType : int {
    other = 1,
    automotiveNavigation = 2,
    fitness = 3,
    otherNavigation = 4,
    airborne = 5,
};

class LocationSource;

// Told of new locations. Called on the run loop's thread.
class VELLBLE_EXPORT LocationSourceDelegate {
  public:
    virtual ~LocationSourceDelegate() = default;
    // `locations` holds at least one location, oldest first.
    virtual void didUpdateLocations(LocationSource& source,
                                    const std::vector<Location>& locations) = 0;
};

// The device's location service. An implementation delivers its callbacks on the
// library's run loop thread and holds its delegate weakly.
class VELLBLE_EXPORT LocationSource {
  public:
    virtual ~LocationSource() = default;

    virtual void setDelegate(std::weak_ptr<LocationSourceDelegate> delegate) = 0;
    // Accuracy wanted, in metres (or kLocationAccuracyBest).
    virtual void setDesiredAccuracy(double metres) = 0;
    // A new location is reported only after a move of about this many metres.
    virtual void setDistanceFilter(double metres) = 0;
    virtual void setActivityType(LocationActivityType type) = 0;
    // Asks for permission to use the location while the application is in use.
    virtual void requestWhenInUseAuthorization() = 0;
    virtual void startUpdatingLocation() = 0;
};

// A location service driven by code, for tests and replays. It keeps what it was
// told and delivers locations only once updates have been started.
class VELLBLE_EXPORT SimulatedLocationSource final : public LocationSource {
  public:
    void setDelegate(std::weak_ptr<LocationSourceDelegate> delegate) override;
    void setDesiredAccuracy(double metres) override;
    void setDistanceFilter(double metres) override;
    void setActivityType(LocationActivityType type) override;
    void requestWhenInUseAuthorization() override;
    void startUpdatingLocation() override;

    // Reports `locations` (oldest first) to the delegate. Returns false, and
    // reports nothing, while updates are not started, when the list is empty or
    // when there is no delegate.
    bool deliver(const std::vector<Location>& locations);

    // Every operation received so far, by name ("setDelegate",
    // "setDesiredAccuracy", "setDistanceFilter", "setActivityType",
    // "requestWhenInUseAuthorization", "startUpdatingLocation"), in order.
    const std::vector<std::string>& operations() const { return operations_; }
    std::optional<double> desiredAccuracy() const { return desiredAccuracy_; }
    std::optional<double> distanceFilter() const { return distanceFilter_; }
    std::optional<LocationActivityType> activityType() const { return activityType_; }
    bool isUpdating() const { return updating_; }

  private:
    std::weak_ptr<LocationSourceDelegate> delegate_;
    std::vector<std::string> operations_;
    std::optional<double> desiredAccuracy_;
    std::optional<double> distanceFilter_;
    std::optional<LocationActivityType> activityType_;
    bool updating_ = false;
};

// The platform's location source on `runLoop`: a GpsdLocationSource (the
// server VELLBLE_GPSD names) where the library was built with gpsd, else a
// SimulatedLocationSource that never reports a location.
VELLBLE_EXPORT std::shared_ptr<LocationSource> defaultLocationSource(RunLoop& runLoop,
                                                                     Console& console);

}  // namespace vellble
