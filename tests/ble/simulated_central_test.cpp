/*
 * Checks when SimulatedCentral hands an advertisement to its delegate and when it only counts it
 * as undelivered. Each test brings a central into some state, calls deliver() with service data
 * and an RSSI, and compares the return value with the counters, the delegate's record or both. The
 * first test varies the order of power and scan operations, the second the services scanned for,
 * and the last two cover a repeated scan and a missing delegate.
 */
#include "vellble/ble/simulated_central.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/hex.hpp"
#include "vellble/ble/config.hpp"

namespace vellble {
namespace {

using State = Central::State;

// Records what the central reports, so a test can see both how many advertisements arrived and
// with which RSSI.
class CountingDelegate : public CentralDelegate {
  public:
    void centralManagerDidUpdateState(Central& central) override {
        states.push_back(central.state());
    }
    void didDiscover(Central&, const BLEDictionary&, std::int64_t rssi) override {
        rssis.push_back(rssi);
    }
    std::vector<State> states;
    std::vector<std::int64_t> rssis;
};

const std::vector<ServiceUUID> ff01AndFf03{Config::BT::bt_ff01, Config::BT::bt_ff03};

// After each sequence of adapter and scan operations, an advertisement under
// FF01 is handed on exactly when the central is scanning.
TEST(SimulatedCentral, HandsOnAdvertisementsOnlyWhileScanning) {
    using Step = std::function<void(SimulatedCentral&)>;
    // Steps are plain functions on a central, so a row of the table can list them in the order
    // they are to run.
    const Step on = [](SimulatedCentral& c) { c.setState(State::poweredOn); };
    const Step off = [](SimulatedCentral& c) { c.setState(State::poweredOff); };
    const Step resetting = [](SimulatedCentral& c) { c.setState(State::resetting); };
    const Step scan = [](SimulatedCentral& c) { c.scanForPeripherals(ff01AndFf03, {}); };
    const Step stop = [](SimulatedCentral& c) { c.stopScan(); };
    // The rows fix two rules. A scan asked for while the power is off is not remembered, so "scan,
    // on" does not scan; and losing power ends a scan for good, so "on, scan, off, on" needs a new
    // scan. Setting poweredOn again while already on leaves a running scan alone.
    const struct {
        const char* name;
        std::vector<Step> steps;
        bool scanning;
    } cases[] = {
        {"nothing", {}, false},
        {"powered on, no scan", {on}, false},
        {"scan before power", {scan}, false},
        {"scan before power, then on", {scan, on}, false},
        {"on, scan", {on, scan}, true},
        {"on, scan, stop", {on, scan, stop}, false},
        {"on, scan, stop, scan", {on, scan, stop, scan}, true},
        {"on, scan, off", {on, scan, off}, false},
        {"on, scan, off, on", {on, scan, off, on}, false},
        {"on, scan, off, on, scan", {on, scan, off, on, scan}, true},
        {"on, scan, resetting", {on, scan, resetting}, false},
        {"on, scan, on again", {on, scan, on}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new central for each row keeps the counters at zero and stops one row's state from
        // reaching the next. It is not powered on by default, which the "scan before power" row
        // depends on.
        SimulatedCentral central;
        auto delegate = std::make_shared<CountingDelegate>();
        central.setDelegate(delegate);
        for (const auto& step : c.steps) step(central);
        EXPECT_EQ(central.isScanning(), c.scanning);
        // The advertisement carries FF01, which is among the services scanned for, so the scanning
        // state alone decides the result.
        EXPECT_EQ(central.deliver(
                      std::map<ServiceUUID, Bytes>{{Config::BT::bt_ff01, test::hex("01")}}, -60),
                  c.scanning);
        // The single advertisement must show up in exactly one counter: delivered 1 and
        // undelivered 0 while scanning, or 0 and 1 otherwise.
        EXPECT_EQ(delegate->rssis.size(), c.scanning ? 1u : 0u);
        EXPECT_EQ(central.deliveredCount(), c.scanning ? 1u : 0u);
        EXPECT_EQ(central.undeliveredCount(), c.scanning ? 0u : 1u);
    }
}

TEST(SimulatedCentral, HandsOnOnlyAdvertisementsForAScannedService) {
    // One matching identifier among the service data is enough, even beside others that were not
    // asked for. An empty list to scan for means any service, whereas an advertisement without
    // service data does not match a list that names some.
    const struct {
        const char* name;
        std::vector<ServiceUUID> scannedFor;
        std::map<ServiceUUID, Bytes> serviceData;
        bool handedOn;
    } cases[] = {
        {"scanned identifier", ff01AndFf03, {{Config::BT::bt_ff03, test::hex("01")}}, true},
        {"other identifier", ff01AndFf03, {{Config::BT::bt_ff02, test::hex("01")}}, false},
        {"one of two scanned",
         ff01AndFf03,
         {{Config::BT::bt_ff02, test::hex("01")}, {Config::BT::bt_ff01, test::hex("02")}},
         true},
        {"no service data", ff01AndFf03, {}, false},
        {"scan for any service", {}, {{ServiceUUID(0x180F), test::hex("64")}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedCentral central(State::poweredOn);
        auto delegate = std::make_shared<CountingDelegate>();
        central.setDelegate(delegate);
        central.scanForPeripherals(c.scannedFor, {});
        EXPECT_EQ(central.deliver(c.serviceData, -70), c.handedOn);
        // Compares the whole list, so this checks that the delegate was called once at most and
        // that the RSSI of -70 arrived unchanged.
        EXPECT_EQ(delegate->rssis,
                  c.handedOn ? std::vector<std::int64_t>{-70} : std::vector<std::int64_t>{});
        EXPECT_EQ(central.undeliveredCount(), c.handedOn ? 0u : 1u);
    }
}

TEST(SimulatedCentral, ANewScanReplacesTheServicesScannedFor) {
    SimulatedCentral central(State::poweredOn);
    auto delegate = std::make_shared<CountingDelegate>();
    central.setDelegate(delegate);
    central.scanForPeripherals({Config::BT::bt_ff01}, {});
    // Scans again without stopScan() in between. If the lists were merged, FF01 would still be
    // delivered below.
    central.scanForPeripherals({Config::BT::bt_ff02}, {});
    EXPECT_FALSE(
        central.deliver(std::map<ServiceUUID, Bytes>{{Config::BT::bt_ff01, test::hex("01")}}, -60));
    // Uses a different RSSI and the new identifier, showing that the second scan is active and did
    // not merely cancel the first.
    EXPECT_TRUE(
        central.deliver(std::map<ServiceUUID, Bytes>{{Config::BT::bt_ff02, test::hex("01")}}, -61));
    EXPECT_EQ(central.scanRequestCount(), 2u);
    // Has to be an ASSERT: the next line dereferences the request, which must not happen when
    // there is none.
    ASSERT_TRUE(central.lastScanRequest());
    EXPECT_EQ(central.lastScanRequest()->services, std::vector<ServiceUUID>{Config::BT::bt_ff02});
}

TEST(SimulatedCentral, WithoutADelegateNothingIsDelivered) {
    SimulatedCentral central(State::poweredOn);
    // Powered on and scanning for any service, the central has no other reason to hold the
    // advertisement back than the missing delegate. It is still counted as undelivered.
    central.scanForPeripherals({}, {});
    EXPECT_FALSE(
        central.deliver(std::map<ServiceUUID, Bytes>{{Config::BT::bt_ff01, test::hex("01")}}, -60));
    EXPECT_EQ(central.undeliveredCount(), 1u);
}

}  // namespace
}  // namespace vellble
