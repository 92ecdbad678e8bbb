/*
 * Checks the wiring of the live receiver with simulated parts in place of a radio, a positioning
 * source and a real clock. Frames given to the simulated central travel through the receiver to a
 * delegate, and the resulting pass goes to a recording sender once the virtual loop has moved on.
 * A last test looks at which central and location source are created when none are passed in.
 */
#include "vellble/receiver/live_receiver.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "receiver/receiver_rig.hpp"
#include "vellble/ble/config.hpp"
#include "vellble/ble/simulated_central.hpp"
#include "vellble/config.hpp"
#include "vellble/platform/virtual_run_loop.hpp"

#if VELLBLE_WITH_BLUEZ
#include "vellble/ble/bluez_central.hpp"
#endif
#if VELLBLE_WITH_GPSD
#include "vellble/platform/gpsd_location_source.hpp"
#endif

namespace vellble {
namespace {

using namespace test;

// The live wiring over parts passed in: the store knows unit 18, the central's
// adapter is on.
struct LiveRig {
    // This body runs after the members below are built, so the key and the unit are not on file
    // yet while LiveReceiver is being constructed.
    LiveRig() {
        data.writeTestKey();
        data.writeUnits({unit({.id = 18})});
    }

    TestStore data;
    // This shared_ptr shares an empty owner, so it points to the store without owning it. The data
    // member must therefore be declared first, to outlive it.
    std::shared_ptr<SaboBLEDecoderDelegate> store{std::shared_ptr<void>(), &data.store()};
    CapturingConsole console;
    VirtualRunLoop loop{rigStart};
    std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
    std::shared_ptr<SimulatedCentral> central =
        std::make_shared<SimulatedCentral>(Central::State::poweredOn);
    std::shared_ptr<SimulatedLocationSource> source = std::make_shared<SimulatedLocationSource>();
    // Declared last because it is built from the members above, and so destroyed before them.
    LiveReceiver live{loop, store, console.console(), sender, central, source};
};

TEST(LiveReceiver, UsesThePartsPassedIn) {
    LiveRig rig;
    EXPECT_EQ(&rig.live.loop(), &rig.loop);
    EXPECT_EQ(&rig.live.central(), rig.central.get());
    EXPECT_EQ(&rig.live.locationSource(), rig.source.get());
    EXPECT_EQ(rig.live.store(), rig.store);
    // The scanner hands out its delegate as a weak pointer, so this also shows that something in
    // the receiver keeps the delegate alive.
    EXPECT_NE(rig.live.scanner().delegate().lock(), nullptr);
}

TEST(LiveReceiver, ScansTheCentralPassedInForTheConfiguredServices) {
    LiveRig rig;
    EXPECT_EQ(rig.central->scanRequestCount(), 0u);  // nothing started
    rig.live.receiver().start();
    // Must stop the test on failure, since the next line dereferences the last request.
    ASSERT_EQ(rig.central->scanRequestCount(), 1u);
    EXPECT_EQ(rig.central->lastScanRequest()->services,
              std::vector<ServiceUUID>(Config::BT::uuids.begin(), Config::BT::uuids.end()));
    rig.live.receiver().stop();
    EXPECT_FALSE(rig.central->isScanning());
}

TEST(LiveReceiver, DeliversWhatTheCentralHearsAndReportsThePassToTheSender) {
    LiveRig rig;
    auto delegate = std::make_shared<RecordingDelegate>();
    rig.live.receiver().setDelegate(delegate);
    EXPECT_TRUE(rig.source->isUpdating());  // the location manager is the source's
    Location here;
    here.coordinate = {24.5, 121.25};
    ASSERT_TRUE(rig.source->deliver({here}));
    rig.live.receiver().start();
    rig.live.receiver().pathFilter.predict("16");  // going north, as unit 18
    // The message is split into several frames, yet they must add up to a single delivery.
    for (const Bytes& frame : payloads(message(18)))
        ASSERT_TRUE(rig.central->deliver({{ff01, frame}}, -60));
    EXPECT_EQ(delegate->received.size(), 1u);
    EXPECT_EQ(rig.live.receiver().counters().delivered, 1u);
    // The pass tracker reports the unit after its silence, on the loop passed in.
    rig.loop.advanceBy(std::chrono::seconds(20));
    ASSERT_EQ(rig.sender->sent.size(), 1u);
    EXPECT_EQ(rig.sender->sent[0].btID, 18);
    // The location was delivered before the frames, so the report can carry it. 24.5 is exact in
    // binary, which allows a plain comparison.
    EXPECT_EQ(rig.sender->sent[0].location.coordinate.latitude, 24.5);
}

TEST(LiveReceiver, DefaultPartsAreThoseOfTheBuild) {
    CapturingConsole console;
    VirtualRunLoop loop;
    const auto central = BLEManager::defaultCentral(loop, console.console());
    const auto source = defaultLocationSource(loop, console.console());
#if VELLBLE_WITH_BLUEZ
    // The cast gives null for any other class. The macro that picks the expected class also guards
    // its header, so the two conditions must stay the same.
    EXPECT_NE(dynamic_cast<BlueZCentral*>(central.get()), nullptr);
#else
    EXPECT_NE(dynamic_cast<SimulatedCentral*>(central.get()), nullptr);
#endif
#if VELLBLE_WITH_GPSD
    EXPECT_NE(dynamic_cast<GpsdLocationSource*>(source.get()), nullptr);
#else
    EXPECT_NE(dynamic_cast<SimulatedLocationSource*>(source.get()), nullptr);
#endif
}

}  // namespace
}  // namespace vellble
