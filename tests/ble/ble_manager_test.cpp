/*
 * Drives a BLE scanner through a simulated central, so adapter states, advertisements and time are
 * all under the test's control. State changes and deliveries go in through the central; results
 * come out as console lines, scan counts and calls recorded by the delegate. The scanner remembers
 * that it was started, and the tests follow that memory through power changes. Timers run when a
 * test advances the virtual loop, so nothing here waits for real time.
 */
#include "vellble/ble/ble_manager.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.hpp"
#include "vellble/ble/advertisement_data.hpp"
#include "vellble/ble/config.hpp"
#include "vellble/ble/scan_config.hpp"
#include "vellble/ble/simulated_central.hpp"
#include "vellble/platform/virtual_run_loop.hpp"
#include "vellble/testing/capturing_console.hpp"

namespace vellble {
namespace {

using namespace std::chrono_literals;
using State = Central::State;
using Lines = std::vector<std::string>;

// The defaulted comparison lets a whole list of calls be checked at once, order included.
struct Received {
    ServiceUUID from;
    Bytes data;
    std::int64_t rssi;
    friend bool operator==(const Received&, const Received&) = default;
};

class RecordingDelegate : public BLEManagerDelegate {
  public:
    void receive(ServiceUUID from, ByteView data, std::int64_t rssi) override {
        // The view does not own its bytes, so they are copied to stay valid after the call
        // returns.
        calls.push_back(Received{from, Bytes(data.begin(), data.end()), rssi});
    }
    std::vector<Received> calls;
};

// A scanner for the eight service identifiers on a simulated central, with
// virtual time and a captured console.
class BLEManagerTest : public ::testing::Test {
  protected:
    VirtualRunLoop loop{RunLoop::TimePoint{} + 1'700'000'000s};
    CapturingConsole console;
    std::shared_ptr<SimulatedCentral> central = std::make_shared<SimulatedCentral>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    // Declared last and so destroyed first, while the loop, console and central it was built with
    // still exist.
    std::unique_ptr<BLEManager> manager = std::make_unique<BLEManager>(
        std::vector<ServiceUUID>(Config::BT::uuids.begin(), Config::BT::uuids.end()), central, loop,
        console.console());

    void SetUp() override { manager->setDelegate(delegate); }
    const Lines& lines() const { return console.lines(); }
};

TEST_F(BLEManagerTest, StartBeforeTheAdapterIsKnownScansOncePoweredOn) {
    manager->start();
    EXPECT_EQ(lines(), Lines{"BLE State : can't scan"});
    // The start is remembered although no scan could begin; the power-on below relies on that.
    EXPECT_TRUE(manager->isStart());
    EXPECT_EQ(central->scanRequestCount(), 0u);

    // No second start is needed. The scan line comes before the state line, so the scan is
    // requested before the new state is logged.
    central->setState(State::poweredOn);
    EXPECT_EQ(lines(), (Lines{"BLE State : can't scan", "BLE State : start Scanning",
                              "BLE State : poweredOn"}));
    ASSERT_EQ(central->scanRequestCount(), 1u);
    // Ends the test here if there is no request, since the next line dereferences it.
    ASSERT_TRUE(central->lastScanRequest());
    const auto& request = *central->lastScanRequest();
    EXPECT_EQ(request.services,
              std::vector<ServiceUUID>(Config::BT::uuids.begin(), Config::BT::uuids.end()));
    // Exactly two options: allow duplicates, and an empty list of solicited services.
    EXPECT_EQ(request.options,
              (BLEDictionary{{std::string(CBCentralManagerScanOptionAllowDuplicatesKey), true},
                             {std::string(CBCentralManagerScanOptionSolicitedServiceUUIDsKey),
                              BLEValue::List{}}}));
    EXPECT_TRUE(central->isScanning());
}

// Power alone must not begin a scan; it takes a start as well.
TEST_F(BLEManagerTest, PoweredOnWithoutStartDoesNotScan) {
    central->setState(State::poweredOn);
    EXPECT_EQ(lines(), Lines{"BLE State : poweredOn"});
    EXPECT_EQ(central->scanRequestCount(), 0u);
    EXPECT_FALSE(manager->isStart());
}

TEST_F(BLEManagerTest, EachStartWithTheAdapterOnAsksForAScan) {
    central->setState(State::poweredOn);
    console.clear();
    manager->start();
    // A repeated start is not swallowed: it makes a second request and a second line, even with a
    // scan already running.
    manager->start();
    EXPECT_EQ(central->scanRequestCount(), 2u);
    EXPECT_EQ(lines(), (Lines{"BLE State : start Scanning", "BLE State : start Scanning"}));
}

TEST_F(BLEManagerTest, StopWithTheAdapterOffStillStopsTheScan) {
    central->setState(State::poweredOff);
    manager->start();
    console.clear();
    manager->stop();
    EXPECT_FALSE(manager->isStart());
    // Neither the power-off nor the start counts as a stop, so the single one comes from the call
    // above.
    EXPECT_EQ(central->stopScanCount(), 1);
    EXPECT_EQ(lines(), Lines{"BLE State : stop Scanning"});
}

TEST_F(BLEManagerTest, PowerCycleRestartsTheScanOnlyWhileStarted) {
    central->setState(State::poweredOn);
    manager->start();
    central->setState(State::poweredOff);
    EXPECT_FALSE(central->isScanning());
    central->setState(State::poweredOn);
    // One request came from start and one from the power returning.
    EXPECT_EQ(central->scanRequestCount(), 2u);
    EXPECT_TRUE(central->isScanning());

    manager->stop();
    console.clear();
    central->setState(State::poweredOff);
    central->setState(State::poweredOn);
    // Still two: after stop, the same power cycle logs its states but asks for no scan.
    EXPECT_EQ(central->scanRequestCount(), 2u);
    EXPECT_FALSE(central->isScanning());
    EXPECT_EQ(lines(), (Lines{"BLE State : poweredOff", "BLE State : poweredOn"}));
}

TEST_F(BLEManagerTest, EveryStateButPoweredOnArmsTheFiveSecondCheck) {
    const struct {
        State state;
        const char* line;
    } cases[] = {
        {State::unknown, "BLE State : unknown"},
        {State::resetting, "BLE State : resetting"},
        {State::unsupported, "BLE State : unsupported"},
        {State::unauthorized, "BLE State : unauthorized"},
        {State::poweredOff, "BLE State : poweredOff"},
    };
    // Started once for all cases, so a check that wrongly began a scan would show in the request
    // count.
    manager->start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        console.clear();
        central->setState(c.state);
        EXPECT_EQ(lines(), Lines{c.line});
        // Exactly one timer can be pending because the case before ran its own out. Time moves on
        // 5 s per case, so the due time is measured from the current loop time.
        EXPECT_EQ(loop.pendingCount(), 1u);
        EXPECT_EQ(loop.nextDueTime(), loop.now() + 5s);

        // The check only reads the state: no scan, no line.
        loop.advanceBy(5s);
        EXPECT_EQ(loop.pendingCount(), 0u);
        EXPECT_EQ(lines(), Lines{c.line});
        EXPECT_EQ(central->scanRequestCount(), 0u);
    }
    central->setState(State::poweredOn);
    // Powering on arms no check, and none is left over from the cases.
    EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST_F(BLEManagerTest, ScannerGoneBeforeItsTimerOrCallbacksIsSafe) {
    central->setState(State::poweredOn);
    manager->start();
    // Arms the five-second check, so a timer is still pending when the scanner is destroyed.
    central->setState(State::poweredOff);
    manager.reset();
    // Runs past the 5 s due time with the scanner gone. The central outlives it too, and the
    // power-on that follows must not reach it: the count stays at the one request from before.
    loop.advanceBy(10s);
    central->setState(State::poweredOn);
    EXPECT_EQ(central->scanRequestCount(), 1u);
}

TEST_F(BLEManagerTest, EachServiceDataEntryReachesTheDelegate) {
    central->setState(State::poweredOn);
    manager->start();
    ASSERT_TRUE(
        central->deliver(std::map<ServiceUUID, Bytes>{{Config::BT::bt_ff03, test::hex("03 aa")},
                                                      {Config::BT::bt_ff01, test::hex("01 bb cc")}},
                         -67));
    // FF03 was listed first, but the std::map sorts by identifier, so FF01 arrives first. Both
    // entries carry the signal strength of the one advertisement.
    EXPECT_EQ(delegate->calls,
              (std::vector<Received>{{Config::BT::bt_ff01, test::hex("01 bb cc"), -67},
                                     {Config::BT::bt_ff03, test::hex("03 aa"), -67}}));

    delegate->calls.clear();
    manager->stop();
    // With the scan stopped, the central itself refuses the delivery, so the delegate has nothing
    // to record.
    EXPECT_FALSE(central->deliver(
        std::map<ServiceUUID, Bytes>{{Config::BT::bt_ff01, test::hex("01")}}, -50));
    EXPECT_TRUE(delegate->calls.empty());
}

TEST_F(BLEManagerTest, AdvertisementsWithoutUsableServiceDataGiveNoCall) {
    const std::string serviceDataKey(CBAdvertisementDataServiceDataKey);
    // The central hands on only advertisements whose service data names a
    // scanned identifier; the scanner must still ignore values of the wrong kind.
    const struct {
        BLEDictionary advertisement;
        // What deliver should return. True means the advertisement passed the central's filter, so
        // the scanner is what has to drop it.
        bool handedOn;
    } cases[] = {
        {{}, false},
        {{{std::string(CBAdvertisementDataManufacturerDataKey), test::hex("4c 00 02")}}, false},
        {{{serviceDataKey, test::hex("01 02")}}, false},
        {{{serviceDataKey, "FF01"}}, false},
        {{{serviceDataKey, BLEValue::List{test::hex("01")}}}, false},
        {{{serviceDataKey, BLEValue::ServiceMap{{Config::BT::bt_ff01, "01 02"}}}}, true},
        {{{serviceDataKey,
           BLEValue::ServiceMap{{Config::BT::bt_ff01, test::hex("01")}, {Config::BT::bt_ff02, 7}}}},
         true},
        {{{"serviceData", BLEValue::ServiceMap{{Config::BT::bt_ff01, test::hex("01")}}}}, false},
    };
    central->setState(State::poweredOn);
    manager->start();
    for (const auto& c : cases) {
        EXPECT_EQ(central->deliver(c.advertisement, -40), c.handedOn);
    }
    // Holds for the cases handed on as well. Where FF01 has proper bytes but FF02 holds the number
    // 7, the valid entry is dropped along with the bad one.
    EXPECT_TRUE(delegate->calls.empty());
}

TEST_F(BLEManagerTest, PayloadsForADelegateThatIsGoneAreDropped) {
    central->setState(State::poweredOn);
    manager->start();
    // Shows that the scanner keeps no ownership: once the fixture lets go, the delegate is
    // destroyed although it is still set on the manager.
    std::weak_ptr<RecordingDelegate> watch = delegate;
    delegate.reset();
    EXPECT_TRUE(watch.expired());
    // Still true, because the central did hand the advertisement on; the payload is lost at the
    // scanner, without a crash.
    EXPECT_TRUE(central->deliver(
        std::map<ServiceUUID, Bytes>{{Config::BT::bt_ff01, test::hex("01")}}, -50));
}

TEST(BLEManagerDefault, IsOneScannerForTheEightIdentifiersThatCannotScanYet) {
    BLEManager& shared = BLEManager::default_();
    // Comparing addresses proves that both calls give the same object. As it is shared, the test
    // just reads from it and leaves it unstarted for other users in the process.
    EXPECT_EQ(&shared, &BLEManager::default_());
    EXPECT_EQ(shared.uuids(),
              std::vector<ServiceUUID>(Config::BT::uuids.begin(), Config::BT::uuids.end()));
    EXPECT_FALSE(shared.isStart());
}

}  // namespace
}  // namespace vellble
