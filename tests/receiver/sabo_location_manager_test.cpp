/*
 * Checks how the location tracker sets up its source and hands on what the source delivers, using
 * a simulated source that logs the operations called on it. The source is configured on first use,
 * and each setup then asks for permission and starts updates. A delivered location goes to the
 * delegate first and becomes the latest one afterwards. The last test looks at the shared tracker,
 * whose source is gpsd where the build includes it.
 */
#include "vellble/receiver/sabo_location_manager.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vellble/config.hpp"

#if VELLBLE_WITH_GPSD
#include "vellble/platform/gpsd_location_source.hpp"
#endif

namespace vellble {
namespace {

using namespace std::chrono_literals;

// The time is fixed, so two calls with the same numbers give equal locations and the tests can
// compare whole values.
Location at(double latitude, double longitude, double speed) {
    return Location{
        {latitude, longitude}, speed, std::chrono::system_clock::time_point{} + 1'700'000'000s};
}

// Records each location it is told of together with the tracker's latest location
// at that moment.
class LocationRecordingDelegate : public SaboLocationManagerDelegate {
  public:
    // Keeps a reference, so the manager must outlive the delegate.
    explicit LocationRecordingDelegate(const SaboLocationManager& manager) : manager_(manager) {}
    // Reads the manager during the call, which is what lets a test see whether the latest location
    // changes before or after the delegate is told.
    void didUpdate(const Location& location) override {
        told.push_back(location);
        latestWhenTold.push_back(manager_.latestLocation());
    }
    std::vector<Location> told;
    // Runs parallel to `told`: entry i is what the manager held when told[i] arrived.
    std::vector<Location> latestWhenTold;

  private:
    const SaboLocationManager& manager_;
};

class SaboLocationManagerTest : public ::testing::Test {
  protected:
    std::shared_ptr<SimulatedLocationSource> source = std::make_shared<SimulatedLocationSource>();
    // The order of these members matters: the manager is built from the source and the delegate
    // from the manager, and they are destroyed the other way round.
    SaboLocationManager manager{source};
    std::shared_ptr<LocationRecordingDelegate> delegate =
        std::make_shared<LocationRecordingDelegate>(manager);
};

TEST_F(SaboLocationManagerTest, ConfiguresTheSourceOnceOnFirstUse) {
    EXPECT_TRUE(source->operations().empty());
    LocationSource& first = manager.locationManager();
    LocationSource& second = manager.locationManager();
    EXPECT_EQ(&first, source.get());
    EXPECT_EQ(&second, source.get());
    // The second call added nothing to the log, so the four steps ran once. The comparison also
    // fixes their order, with the delegate set first.
    EXPECT_EQ(source->operations(),
              (std::vector<std::string>{"setDelegate", "setDesiredAccuracy", "setDistanceFilter",
                                        "setActivityType"}));
    EXPECT_EQ(source->desiredAccuracy(), kLocationAccuracyBest);
    EXPECT_EQ(source->distanceFilter(), 10.0);
    EXPECT_EQ(source->activityType(), LocationActivityType::automotiveNavigation);
}

TEST_F(SaboLocationManagerTest, EverySetupAsksForPermissionThenStartsUpdates) {
    manager.setup();
    manager.setup();
    // Four configuration steps from the first setup, then two operations for each of the two
    // setups, eight in all.
    EXPECT_EQ(source->operations(),
              (std::vector<std::string>{"setDelegate", "setDesiredAccuracy", "setDistanceFilter",
                                        "setActivityType", "requestWhenInUseAuthorization",
                                        "startUpdatingLocation", "requestWhenInUseAuthorization",
                                        "startUpdatingLocation"}));
    EXPECT_TRUE(source->isUpdating());
}

TEST_F(SaboLocationManagerTest, TellsTheDelegateOfEachLocationBeforeKeepingIt) {
    EXPECT_EQ(manager.latestLocation(), Location{});
    manager.setDelegate(delegate);
    manager.setup();
    // All three go in with one delivery. The second has a speed of -1, and it is passed on and
    // kept like the others.
    const std::vector<Location> locations{at(25.01, 121.2, 20), at(25.02, 121.3, -1),
                                          at(25.03, 121.4, 27.5)};
    ASSERT_TRUE(source->deliver(locations));

    EXPECT_EQ(delegate->told, locations);
    // While location n is being told, the manager still holds the one before it, and the empty
    // location for the first. A delegate can therefore compare old and new during the call.
    EXPECT_EQ(delegate->latestWhenTold,
              (std::vector<Location>{Location{}, locations[0], locations[1]}));
    EXPECT_EQ(manager.latestLocation(), locations[2]);

    // An empty list changes nothing.
    EXPECT_FALSE(source->deliver({}));
    EXPECT_EQ(manager.latestLocation(), locations[2]);
    EXPECT_EQ(delegate->told.size(), 3u);
}

TEST_F(SaboLocationManagerTest, KeepsLocationsWithoutADelegateOrAfterItIsGone) {
    manager.setup();
    ASSERT_TRUE(source->deliver({at(1, 2, 3)}));
    EXPECT_EQ(manager.latestLocation(), at(1, 2, 3));

    manager.setDelegate(delegate);
    // Drops the fixture's pointer while the manager still has the delegate set, so the next
    // delivery has to cope with one that is gone.
    delegate.reset();
    ASSERT_TRUE(source->deliver({at(4, 5, 6)}));
    EXPECT_EQ(manager.latestLocation(), at(4, 5, 6));
}

TEST(SaboLocationManagerDefault, IsOneTrackerStartingAtTheEmptyLocation) {
    SaboLocationManager& shared = SaboLocationManager::default_();
    EXPECT_EQ(&shared, &SaboLocationManager::default_());
    EXPECT_EQ(shared.latestLocation(), Location{});
#if VELLBLE_WITH_GPSD
    // Built with gpsd, the shared tracker's source is gpsd, configured for driving.
    auto* gpsd = dynamic_cast<GpsdLocationSource*>(&shared.locationManager());
    // Ends the test here if the source is of another type, since the next lines use the pointer.
    ASSERT_NE(gpsd, nullptr);
    EXPECT_EQ(gpsd->distanceFilter(), kLocationAccuracyNearestTenMeters);
    EXPECT_EQ(gpsd->activityType(), LocationActivityType::automotiveNavigation);
#endif
}

}  // namespace
}  // namespace vellble
