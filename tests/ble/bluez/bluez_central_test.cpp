/*
 * Drives a BLEManager on top of a BlueZCentral against a mocked bluetoothd, and checks what
 * reaches the delegate, the console and the mock's call log. A test scripts the mock, then runs
 * the real run loop in short polls until a condition on one of those three holds. The fixture owns
 * the mock, loop, console, delegate, central and manager, and the mock has to be up before the
 * central is built. A derived fixture does the same for passive scanning through advertisement
 * monitors. The last test leaves the central out and checks the mock's own monitor rules over a
 * separate D-Bus connection.
 */
#include "vellble/ble/bluez_central.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ble/bluez/mock_bluez.hpp"
#include "support/scoped_environment.hpp"
#include "vellble/ble/ble_manager.hpp"
#include "vellble/ble/config.hpp"
#include "vellble/platform/run_loop.hpp"
#include "vellble/testing/capturing_console.hpp"

namespace vellble {
namespace {

using namespace std::chrono_literals;
using test::MockBlueZ;
using State = Central::State;

// One delivery to the delegate, held by value. The defaulted equality compares identifier, bytes
// and RSSI together, so a test can compare the whole list of deliveries, order included.
struct Received {
    ServiceUUID from;
    Bytes data;
    std::int64_t rssi;
    friend bool operator==(const Received&, const Received&) = default;
};

// GoogleTest finds this operator when it prints a failed comparison. The cast to int makes the
// bytes come out as numbers instead of characters: kFrame at -61 ends in "[1 80 2 3 ] -61".
std::ostream& operator<<(std::ostream& out, const Received& r) {
    out << r.from.uuidString() << " [";
    for (auto b : r.data) out << int(b) << ' ';
    return out << "] " << r.rssi;
}

class RecordingDelegate : public BLEManagerDelegate {
  public:
    // The bytes are copied out of the view, because the tests compare them long after this call
    // has returned.
    void receive(ServiceUUID from, ByteView data, std::int64_t rssi) override {
        calls.push_back(Received{from, Bytes(data.begin(), data.end()), rssi});
    }
    std::vector<Received> calls;
};

const std::string kUnit = "AA:00:00:00:00:01";
const std::string kOther = "AA:00:00:00:00:02";
const Bytes kFrame{0x01, 0x50, 0x02, 0x03};
// Differs from the frames the tests send, so the entry that sync() adds can be told apart in the
// list of calls.
const Bytes kMarker{0x7E, 0x7E};

// Service data with a single entry, keyed by the 128-bit text form of 0xFF01. Tests that need
// several identifiers, or a foreign one, write the map out themselves.
MockBlueZ::ServiceData ff01(const Bytes& bytes) {
    return {{MockBlueZ::uuid128(0xFF01), bytes}};
}

// The scanner of the eight identifiers on a BlueZ central, against a private
// bus with the BlueZ mock, on a real run loop.
class BlueZCentralTest : public ::testing::Test {
  protected:
    // Shorthand for tests that at most choose an adapter: the remaining settings keep their
    // defaults. With no arguments there is one adapter, hci0, and no name is asked for.
    void up(const std::vector<std::string>& adapters = {"hci0"},
            std::optional<std::string> adapter = std::nullopt) {
        up(adapters, BlueZCentral::Settings{std::move(adapter)});
    }
    // Tests of the watchdog come in here, since they have to fill in more than the adapter name.
    void up(const std::vector<std::string>& adapters, BlueZCentral::Settings settings) {
        // A bus or mock that does not come up throws, which ends the test.
        bluez = std::make_unique<MockBlueZ>(adapters);
        // Comes after the mock, so that the private bus is already there when the central is
        // built.
        makeScanner(std::move(settings));
    }

    // Also called alone, to put a second central and manager on a mock that is already running.
    // The delegate and console stay the same, so calls and lines from the earlier scanner remain
    // until a test clears them.
    void makeScanner(BlueZCentral::Settings settings = {}) {
        central = std::make_shared<BlueZCentral>(loop, console.console(), std::move(settings));
        manager = std::make_unique<BLEManager>(
            std::vector<ServiceUUID>(Config::BT::uuids.begin(), Config::BT::uuids.end()), central,
            loop, console.console());
        manager->setDelegate(delegate);
    }

    // Runs the loop until `done` holds; false when it still fails after `limit`.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        // A condition that already holds returns without running the loop, so no pending event is
        // handled in that case.
        if (done()) return true;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Polls, because many conditions look at the mock's log, which changes without an event on
        // this loop. The deadline is tested in the same callback, so the loop also stops when
        // nothing else happens on it.
        Timer check = loop.repeatingTimer(5ms, [&] {
            if (done() || std::chrono::steady_clock::now() > deadline) loop.stop();
        });
        loop.run();
        // Asked once more because the loop may have stopped for the deadline. The condition is
        // therefore evaluated repeatedly and must have no side effects.
        return done();
    }

    // Matches a complete console line, unlike linesContaining(), which looks for a part of one.
    bool hasLine(const std::string& text) const {
        const auto& lines = console.lines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    // Counts lines, not occurrences: a line that holds the text twice counts once. Tests compare
    // the result with 1 to show that a message is not repeated.
    int linesContaining(const std::string& text) const {
        const auto& lines = console.lines();
        return static_cast<int>(std::count_if(
            lines.begin(), lines.end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    // How often the mock's adapters were asked `entry`; -1 while the mock is
    // off the bus.
    int logCount(const std::string& entry) {
        // While the mock restarts, the call to it throws. The -1 keeps conditions such as "== 2"
        // or ">= 1" false, so runUntil() goes on polling through the outage instead of the test
        // ending with an exception.
        try {
            const auto log = bluez->log();
            // Compares whole entries, so "hci0 StartDiscovery InProgress" does not count as "hci0
            // StartDiscovery".
            return static_cast<int>(std::count(log.begin(), log.end(), entry));
        } catch (const sdbus::Error&) {
            return -1;
        }
    }
    // Streamed into assertions, so that a failure shows what the central had reported up to then.
    std::string consoleText() const {
        std::string text;
        for (const auto& line : console.lines()) text += line + "\n";
        return text;
    }

    // Starts the scan and waits until the mock's adapter discovers.
    void startScanning(const std::string& adapter = "hci0", int starts = 1) {
        // The start is asked for once only; any wait for the adapter to power on, or a retry after
        // a failure, is up to the central. A failing ASSERT here returns from this helper but not
        // from the test that called it, which then runs on.
        manager->start();
        ASSERT_TRUE(runUntil([&] { return logCount(adapter + " StartDiscovery") >= starts; }))
            << consoleText();
        ASSERT_TRUE(central->isScanning());
    }

    // Sends a marker advertisement and waits for it: everything the mock sent
    // before it has been handled by then.
    void sync(std::int16_t rssi = -40) {
        const auto before = delegate->calls.size();
        bluez->advertise("hci0", kUnit, rssi, ff01(kMarker));
        ASSERT_TRUE(runUntil([&] { return delegate->calls.size() > before; }));
    }

    // The order of these members matters, as they are destroyed from the last to the first: the
    // manager and central go before the console and loop they were given by reference, and the
    // mock with its bus goes last.
    std::unique_ptr<MockBlueZ> bluez;
    AsioRunLoop loop;
    CapturingConsole console;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<BlueZCentral> central;
    std::unique_ptr<BLEManager> manager;
};

TEST_F(BlueZCentralTest, ScansWithDuplicatesAndHandsOnTheFirstAdvertisementInsideInterfacesAdded) {
    up();
    // The central reaches poweredOn only while the loop runs, so its state and adapter name are
    // read after this wait.
    ASSERT_TRUE(runUntil([&] { return central->state() == State::poweredOn; })) << consoleText();
    EXPECT_EQ(central->adapterName(), "hci0");
    startScanning();
    // The comparison of the whole log also fixes the order: the filter is set before discovery
    // starts, and the adapter is asked nothing else.
    EXPECT_EQ(bluez->log(), (std::vector<std::string>{
                                "hci0 SetDiscoveryFilter DuplicateData=1 RSSI=-127 Transport=le",
                                "hci0 StartDiscovery"}));

    // One device with two of the scanned identifiers gives two deliveries, one per identifier,
    // both with the device's RSSI of -61.
    bluez->addDevice("hci0", kUnit, -61,
                     {{MockBlueZ::uuid128(0xFF01), kFrame}, {MockBlueZ::uuid128(0xFF03), {9}}});
    ASSERT_TRUE(runUntil([&] { return delegate->calls.size() == 2; }));
    EXPECT_EQ(delegate->calls, (std::vector<Received>{{ServiceUUID(0xFF01), kFrame, -61},
                                                      {ServiceUUID(0xFF03), {9}, -61}}));

    manager->stop();
    ASSERT_TRUE(runUntil([&] { return logCount("hci0 StopDiscovery") == 1; }));
    EXPECT_FALSE(central->isScanning());
}

TEST_F(BlueZCentralTest,
       RepeatedFramesAllArriveAndAChangeOfRSSIAloneIsNoAdvertisementButIsRemembered) {
    up();
    startScanning();
    // The device's first appearance is itself a delivery, at -70. The loop's first frame has -70
    // too, so the expected list begins with two equal entries.
    bluez->addDevice("hci0", kUnit, -70, ff01(kFrame));
    for (int i = 0; i < 5; ++i)
        bluez->advertise("hci0", kUnit, static_cast<std::int16_t>(-70 + i), ff01(kFrame));
    // Neither change may produce a delivery, but the central has to keep the latest value: the
    // frame that follows carries no RSSI and must arrive with -31, not with -30 or the -66 of the
    // last full advertisement.
    bluez->changeRSSI("hci0", kUnit, -30);
    bluez->changeRSSI("hci0", kUnit, -31);
    bluez->advertiseServiceData("hci0", kUnit, ff01(kFrame));  // with the last RSSI
    sync(-45);
    // Eight deliveries in all: the first appearance, five repeats from -70 to -66, the frame with
    // the remembered -31 and the marker at -45.
    std::vector<Received> expected{{ServiceUUID(0xFF01), kFrame, -70}};
    for (int i = 0; i < 5; ++i) expected.push_back({ServiceUUID(0xFF01), kFrame, -70 + i});
    expected.push_back({ServiceUUID(0xFF01), kFrame, -31});
    expected.push_back({ServiceUUID(0xFF01), kMarker, -45});
    EXPECT_EQ(delegate->calls, expected);
}

TEST_F(BlueZCentralTest, IgnoresWhatIsNoRoadsideAdvertisement) {
    up({"hci0", "hci1"});
    startScanning();
    // The marker sent at the end comes from this same device, so the test also shows that a unit
    // first seen without service data is heard once it advertises some.
    bluez->addDevice("hci0", kUnit, -50, {});  // first seen without service data
    // Only manufacturer data; a foreign 16-bit identifier; a 128-bit identifier
    // outside the base form; a device of the other adapter.
    bluez->addDevice("hci0", "BB:00:00:00:00:01", -50, {}, {{0x004C, {1, 2, 3}}});
    bluez->addDevice("hci0", "BB:00:00:00:00:02", -50, {{MockBlueZ::uuid128(0xFE2C), {1}}});
    // Begins with 0000ff01 but differs in the second group, so a check of the first group alone
    // would wrongly take it for 0xFF01.
    bluez->addDevice("hci0", "BB:00:00:00:00:03", -50,
                     {{"0000ff01-1234-1000-8000-00805f9b34fb", {1}}});
    // Identifier and frame would be accepted on hci0. Only the adapter is different, which shows
    // that signals are told apart by the adapter the device belongs to.
    bluez->addDevice("hci1", "BB:00:00:00:00:04", -50, ff01(kFrame));
    bluez->advertise("hci1", "BB:00:00:00:00:04", -50, ff01(kFrame));
    sync();
    EXPECT_EQ(delegate->calls, (std::vector<Received>{{ServiceUUID(0xFF01), kMarker, -40}}));
}

TEST_F(BlueZCentralTest, SkipsMistypedPropertiesWithOneLinePerKind) {
    up();
    startScanning();
    bluez->addDevice("hci0", kUnit, -50, {});
    // Each kind is sent twice, so a count of 1 below means that the second occurrence was skipped
    // silently. None of the six may reach the delegate or change the state.
    for (const char* kind : {"array", "text", "rssi", "array", "text", "rssi"})
        bluez->advertiseMistyped("hci0", kUnit, kind);
    sync();
    EXPECT_EQ(delegate->calls, (std::vector<Received>{{ServiceUUID(0xFF01), kMarker, -40}}));
    EXPECT_EQ(linesContaining("ServiceData of type variant of aa{sv}"), 1) << consoleText();
    EXPECT_EQ(linesContaining("ServiceData entry of type variant of s"), 1) << consoleText();
    EXPECT_EQ(linesContaining("RSSI of type variant of s"), 1) << consoleText();
    EXPECT_EQ(central->state(), State::poweredOn);
}

TEST_F(BlueZCentralTest, PowerOffEndsTheScanAndPowerOnResumesIt) {
    up();
    startScanning();
    bluez->setPowered("hci0", false);
    ASSERT_TRUE(runUntil([&] { return central->state() == State::poweredOff; }));
    EXPECT_FALSE(central->isScanning());
    EXPECT_TRUE(hasLine("BLE State : poweredOff"));

    bluez->setPowered("hci0", true);
    // No second manager->start(): the central remembers that a scan was wanted. The count of 2
    // includes the start before the power cycle.
    ASSERT_TRUE(runUntil([&] { return logCount("hci0 StartDiscovery") == 2; })) << consoleText();
    bluez->addDevice("hci0", kUnit, -50, ff01(kFrame));
    ASSERT_TRUE(runUntil([&] { return delegate->calls.size() == 1; }));

    // Stopped before a power cycle: it stays stopped.
    manager->stop();
    bluez->setPowered("hci0", false);
    ASSERT_TRUE(runUntil([&] { return central->state() == State::poweredOff; }));
    bluez->setPowered("hci0", true);
    ASSERT_TRUE(runUntil([&] { return central->state() == State::poweredOn; }));
    EXPECT_FALSE(central->isScanning());
    bluez->advertise("hci0", kUnit, -50, ff01(kFrame));
    // Switching the power off again gives the test something to wait for. sync() would not do
    // here, because it waits for a delivery and a stopped scanner must not make one.
    bluez->setPowered("hci0", false);  // handled after the advertisement
    ASSERT_TRUE(runUntil([&] { return central->state() == State::poweredOff; }));
    EXPECT_EQ(delegate->calls.size(), 1u);
    // Still the two starts from before stop(), so neither power-on since then has started
    // discovery.
    EXPECT_EQ(logCount("hci0 StartDiscovery"), 2);
}

TEST_F(BlueZCentralTest, ResumesAfterBluetoothdRestarts) {
    up();
    startScanning();
    bluez->restart(300ms);
    // Looks for the console line rather than the state, because the line stays even if the central
    // has already moved on to the next state.
    ASSERT_TRUE(runUntil([&] { return hasLine("BLE State : resetting"); })) << consoleText();
    // logCount() gives -1 while the mock is away, so this wait spans the whole 300 ms. The 2
    // counts the start from before the restart as well.
    ASSERT_TRUE(runUntil([&] { return logCount("hci0 StartDiscovery") == 2; })) << consoleText();
    EXPECT_EQ(central->state(), State::poweredOn);
    bluez->addDevice("hci0", kUnit, -50, ff01(kFrame));
    ASSERT_TRUE(runUntil([&] { return delegate->calls.size() == 1; }));
}

TEST_F(BlueZCentralTest, FollowsAnAdapterPluggedInAndOut) {
    up({});
    ASSERT_TRUE(runUntil([&] { return central->state() == State::unsupported; })) << consoleText();
    // The loop does not run between this call and the check below, so start() itself has to write
    // the line. The wish to scan is kept even so: discovery begins when an adapter appears,
    // without another start().
    manager->start();
    EXPECT_TRUE(hasLine("BLE State : can't scan"));

    bluez->addAdapter("hci0", true);
    ASSERT_TRUE(runUntil([&] { return logCount("hci0 StartDiscovery") == 1; })) << consoleText();
    bluez->removeAdapter("hci0");
    ASSERT_TRUE(runUntil([&] { return central->state() == State::unsupported; })) << consoleText();
    // The removal passes through resetting before it ends in unsupported. That state may be too
    // brief to be seen by polling, but its line remains.
    EXPECT_TRUE(hasLine("BLE State : resetting"));
    EXPECT_FALSE(central->isScanning());

    bluez->addAdapter("hci0", true);
    ASSERT_TRUE(runUntil([&] { return logCount("hci0 StartDiscovery") == 2; })) << consoleText();
    bluez->addDevice("hci0", kUnit, -50, ff01(kFrame));
    ASSERT_TRUE(runUntil([&] { return delegate->calls.size() == 1; }));
}

TEST_F(BlueZCentralTest, UsesTheNamedAdapter) {
    // The other tests with two adapters and no name end up on hci0, so hci1 has to be asked for
    // here.
    up({"hci0", "hci1"}, "hci1");
    startScanning("hci1");
    EXPECT_EQ(central->adapterName(), "hci1");
    EXPECT_EQ(logCount("hci0 StartDiscovery"), 0);
    bluez->addDevice("hci1", kUnit, -50, ff01(kFrame));
    ASSERT_TRUE(runUntil([&] { return delegate->calls.size() == 1; }));
}

TEST_F(BlueZCentralTest, TheAdapterComesFromTheEnvironmentAndMustBeAName) {
    {
        // The variable is set only while the central is built. The scan starts after this block
        // and still uses hci1, so the name is taken at construction.
        test::ScopedEnvironment adapter("VELLBLE_ADAPTER", "hci1");
        up({"hci0", "hci1"});
    }
    startScanning("hci1");
    // The name becomes part of an object path such as /org/bluez/hci0, so it must be hci followed
    // by a number and nothing else. Anything different is refused in the constructor, before there
    // is a central to use.
    for (const char* bad : {"hci", "hci0/..", "wlan0", "hci-1", ""}) {
        EXPECT_THROW(BlueZCentral(loop, console.console(), bad), std::invalid_argument) << bad;
    }
    // The name from the environment has to pass the same check as one handed over directly.
    test::ScopedEnvironment adapter("VELLBLE_ADAPTER", "eth0");
    EXPECT_THROW(BlueZCentral(loop, console.console()), std::invalid_argument);
}

TEST_F(BlueZCentralTest, RefusedCallsMakeItUnauthorized) {
    up();
    ASSERT_TRUE(runUntil([&] { return central->state() == State::poweredOn; }));
    // Set only after poweredOn, so that the calls refused are those made to start the scan and not
    // those by which the central finds its adapter.
    bluez->refuse(true);
    manager->start();
    ASSERT_TRUE(runUntil([&] { return central->state() == State::unauthorized; })) << consoleText();
    EXPECT_TRUE(hasLine("BLE State : unauthorized"));
    // However many calls the mock refuses, the error is reported once.
    EXPECT_EQ(linesContaining("org.freedesktop.DBus.Error.AccessDenied"), 1) << consoleText();
    EXPECT_FALSE(central->isScanning());
}

TEST_F(BlueZCentralTest, AFailedStartIsTriedAgain) {
    up();
    ASSERT_TRUE(runUntil([&] { return central->state() == State::poweredOn; }));
    // Only the first start fails. The test asks for the scan once, so the later StartDiscovery has
    // to come from the central's own retry.
    bluez->failStarts(1);
    startScanning();
    EXPECT_EQ(linesContaining("StartDiscovery failed (org.bluez.Error.Failed"), 1) << consoleText();
    bluez->addDevice("hci0", kUnit, -50, ff01(kFrame));
    ASSERT_TRUE(runUntil([&] { return delegate->calls.size() == 1; }));
}

TEST_F(BlueZCentralTest, UnsupportedWithoutBluetoothdOrWithoutABus) {
    up();
    ASSERT_TRUE(runUntil([&] { return central->state() == State::poweredOn; }));
    // bluetoothd gone for longer than the test: a new central finds no org.bluez.
    bluez->restart(600s);
    ASSERT_TRUE(runUntil([&] { return central->state() == State::resetting; }));
    makeScanner();
    ASSERT_TRUE(runUntil([&] { return central->state() == State::unsupported; })) << consoleText();
    EXPECT_EQ(linesContaining("org.bluez is not on the system bus"), 1) << consoleText();

    // The bus itself goes away: the central notices and says so.
    bluez->stopBus();
    ASSERT_TRUE(runUntil([&] { return linesContaining("lost the system bus") == 1; }))
        << consoleText();

    // No bus at all.
    test::ScopedEnvironment address("DBUS_SYSTEM_BUS_ADDRESS",
                                    "unix:path=/nonexistent/vellble-test-bus");
    // Drops the lines of the two earlier centrals, so the count below covers the new one alone.
    console.clear();
    makeScanner();
    ASSERT_TRUE(runUntil([&] { return central->state() == State::unsupported; }));
    EXPECT_EQ(linesContaining("no system bus"), 1) << consoleText();
}

// Discovery that bluetoothd answered but does not run, or that stops later,
// is started again after the backoff, with one console line per outage.
TEST_F(BlueZCentralTest, AnInProgressAnswerWithoutDiscoveringIsAFailureThatIsTriedAgain) {
    up();
    ASSERT_TRUE(runUntil([&] { return central->state() == State::poweredOn; }));
    bluez->inProgressStarts(1);
    manager->start();
    // The mock logs the InProgress answer under a different entry, so this wait ends at the retry
    // that succeeds, and both entries then stand at 1.
    ASSERT_TRUE(runUntil([&] { return logCount("hci0 StartDiscovery") == 1; })) << consoleText();
    EXPECT_EQ(logCount("hci0 StartDiscovery InProgress"), 1);
    EXPECT_EQ(linesContaining("StartDiscovery answered org.bluez.Error.InProgress but "
                              "/org/bluez/hci0 is not discovering, trying again in 1 s"),
              1)
        << consoleText();
    // An answer of InProgress without discovery counts as an outage, just like discovery that ran
    // and then stopped.
    EXPECT_EQ(central->statistics().discoveryRestarts, 1u);
    bluez->addDevice("hci0", kUnit, -50, ff01(kFrame));
    ASSERT_TRUE(runUntil([&] { return delegate->calls.size() == 1; }));
}

TEST_F(BlueZCentralTest, DiscoveryEndedByOthersIsStartedAgainWithAGrowingBackoff) {
    up();
    startScanning();
    bluez->addDevice("hci0", kUnit, -50, ff01(kFrame));
    ASSERT_TRUE(runUntil([&] { return delegate->calls.size() == 1; }));

    // Twice in a row: the second outage comes soon after the first ended, so it
    // waits longer; each outage is one line.
    for (const auto& outage : {std::pair{2, "1 s"}, std::pair{3, "2 s"}}) {
        // Named copies: clang 14 does not let a lambda capture a structured binding.
        const int starts = outage.first;
        const std::string delay = outage.second;
        bluez->endDiscovery("hci0");
        ASSERT_TRUE(runUntil([&] { return logCount("hci0 StartDiscovery") == starts; }))
            << consoleText();
        EXPECT_EQ(linesContaining(std::string("discovery on /org/bluez/hci0 stopped (another "
                                              "program, the kernel or a suspend ended it), "
                                              "trying again in ") +
                                  delay),
                  1)
            << consoleText();
        // The mock logs the call before the central has its answer, so the central's own view is
        // waited for separately.
        ASSERT_TRUE(runUntil([&] { return central->isScanning(); }));
        const auto before = delegate->calls.size();
        // Hearing a unit shows that the new discovery works. It does not bring the delay back to 1
        // s, as the next round expects 2 s.
        bluez->advertise("hci0", kUnit, -50, ff01(kFrame));
        ASSERT_TRUE(runUntil([&] { return delegate->calls.size() > before; })) << consoleText();
    }
    // The two outage lines are the only ones with this prefix, so neither the retries nor their
    // success add any.
    EXPECT_EQ(linesContaining("BlueZ: "), 2) << consoleText();
    EXPECT_EQ(central->statistics().discoveryRestarts, 2u);

    // Turning the adapter off also ends discovery: that is no outage.
    bluez->setPowered("hci0", false);
    ASSERT_TRUE(runUntil([&] { return central->state() == State::poweredOff; }));
    EXPECT_EQ(linesContaining("BlueZ: "), 2) << consoleText();
}

// Newer bluetoothd signals small RSSI changes only to a filter with an RSSI
// entry: the central's filter has one, so every advertisement's RSSI arrives.
TEST_F(BlueZCentralTest, EveryAdvertisementsRSSIArrivesUnderTheThresholdRule) {
    up();
    // Set before the scan starts, so that the rule is in force when the central hands over its
    // filter.
    bluez->rssiThreshold(true);
    startScanning();
    bluez->addDevice("hci0", kUnit, -70, ff01(kFrame));
    // Steps of 1 dBm, small enough for the threshold to swallow. With -70 from the first
    // appearance, -69 to -65 from here and -64 from the marker, seven values are expected.
    for (int i = 1; i <= 5; ++i)
        bluez->advertise("hci0", kUnit, static_cast<std::int16_t>(-70 + i), ff01(kFrame));
    sync(-64);
    std::vector<std::int64_t> rssi;
    for (const auto& call : delegate->calls) rssi.push_back(call.rssi);
    EXPECT_EQ(rssi, (std::vector<std::int64_t>{-70, -69, -68, -67, -66, -65, -64}));
}

// The watchdog: a deaf adapter gets its discovery restarted, then (when
// allowed) a power cycle; anything heard ends the watch.
TEST_F(BlueZCentralTest, AnAdapterThatHearsNothingIsRestartedThenTurnedOffAndOn) {
    // The settings are given by position: no adapter name, a watchdog time of 1 s, and power
    // cycles allowed.
    up({"hci0"}, BlueZCentral::Settings{std::nullopt, 1s, true});
    startScanning();
    bluez->silence("hci0", "power");
    ASSERT_TRUE(runUntil([&] { return logCount("hci0 Powered=1") == 1; })) << consoleText();
    EXPECT_EQ(linesContaining("nothing heard on /org/bluez/hci0 for 1 s, restarting discovery"), 1)
        << consoleText();
    EXPECT_EQ(linesContaining("still nothing heard on /org/bluez/hci0 for"), 1) << consoleText();
    // One stop, from the restart of discovery. The power cycle sends no StopDiscovery of its own.
    EXPECT_EQ(logCount("hci0 StopDiscovery"), 1);
    EXPECT_EQ(logCount("hci0 Powered=0"), 1);
    // The three starts are the original one, the watchdog's restart and the one after the power
    // cycle.
    ASSERT_TRUE(runUntil([&] { return logCount("hci0 StartDiscovery") == 3; })) << consoleText();
    ASSERT_TRUE(runUntil([&] { return central->isScanning(); }));
    bluez->addDevice("hci0", kUnit, -50, ff01(kFrame));
    ASSERT_TRUE(runUntil([&] { return delegate->calls.size() == 1; })) << consoleText();
    // No restart after an outage, one by the watchdog and one power cycle: the watchdog's work is
    // counted apart from discovery that ended by itself.
    EXPECT_EQ(central->statistics(), (BlueZCentral::Statistics{0, 1, 1}));
}

TEST_F(BlueZCentralTest, WithoutPowerCyclesTheWatchdogOnlyRestartsDiscovery) {
    up({"hci0"}, BlueZCentral::Settings{std::nullopt, 1s, false});
    startScanning();
    bluez->silence("hci0", "power");
    // With power cycles forbidden, the second silent period ends in another restart of discovery,
    // so the count of stops goes on to 2.
    ASSERT_TRUE(runUntil([&] { return logCount("hci0 StopDiscovery") == 2; })) << consoleText();
    EXPECT_EQ(linesContaining("(turning the adapter off and on is not allowed)"), 1)
        << consoleText();
    EXPECT_EQ(logCount("hci0 Powered=0"), 0);
    EXPECT_EQ(central->statistics().watchdogRestarts, 2u);

    // Heard again: the watch starts over.
    bluez->silence("hci0", "discovery");
    // One original start plus two restarts make three, so the fourth belongs to the watchdog's
    // next restart.
    ASSERT_TRUE(runUntil([&] { return logCount("hci0 StartDiscovery") == 4; })) << consoleText();
    ASSERT_TRUE(runUntil([&] { return central->isScanning(); }));
    bluez->addDevice("hci0", kUnit, -50, ff01(kFrame));
    ASSERT_TRUE(runUntil([&] { return delegate->calls.size() == 1; })) << consoleText();
    EXPECT_EQ(central->statistics().powerCycles, 0u);
}

// --- passive scanning through advertisement monitors ---------------------

using ScanMode = BlueZCentral::ScanMode;

// Leaves the adapter, watchdog and power cycle at their defaults. The wait is a parameter so that
// the fallback cases can shorten it.
BlueZCentral::Settings passiveSettings(ScanMode mode = ScanMode::passive,
                                       std::chrono::milliseconds activationWait = 5s) {
    BlueZCentral::Settings settings;
    settings.scanMode = mode;
    settings.activationWait = activationWait;
    return settings;
}

class BlueZPassiveTest : public BlueZCentralTest {
  protected:
    // The flag decides whether the mock's adapter offers a monitor manager at all. It is fixed
    // when the mock is built, so a case that needs the other value needs a new mock.
    void upPassive(bool monitorManager, BlueZCentral::Settings settings = passiveSettings()) {
        bluez = std::make_unique<MockBlueZ>(std::vector<std::string>{"hci0"},
                                            MockBlueZ::Options{monitorManager});
        makeScanner(std::move(settings));
    }
    // A new mock and central for the next case of a table.
    void down() {
        // Takes things down in the reverse order of upPassive(), with the mock last. Console and
        // delegate outlive the case and are cleared by hand, since the next one counts lines and
        // calls from zero.
        manager.reset();
        central.reset();
        bluez.reset();
        console.clear();
        delegate->calls.clear();
    }
    // Starts the scan and waits until every monitor of registration `n` is
    // active on the central's side.
    void startPassive(int registration = 1) {
        // A registration has three monitors, numbered 0 to 2, so the Activate of the last one is
        // what to wait for on the mock's side. The central is asked too, as it may not have
        // handled that call yet.
        manager->start();
        ASSERT_TRUE(runUntil([&] {
            return central->isScanningPassively() &&
                   logCount("hci0 Activate " + root(registration) + "/2") == 1;
        })) << consoleText();
    }
    // The central puts each registration under a new root: scan1, then scan2 after the monitors
    // were registered again. A new central begins at 1 again.
    static std::string root(int registration) {
        return "/org/vellble/scan" + std::to_string(registration);
    }
    // Keeps the log's entries that describe a monitor and its patterns, in the order in which they
    // were logged.
    std::vector<std::string> monitorLines() {
        std::vector<std::string> lines;
        for (const auto& line : bluez->log())
            if (line.rfind("hci0 monitor ", 0) == 0) lines.push_back(line);
        return lines;
    }
};

const Bytes kOrder1{0x01, 0x50, 0x02, 0x03};  // a frame's first byte is its order
// Starts with an order that has a pattern, and differs from kOrder1, so bluetoothd signals it as
// changed service data.
const Bytes kOrder2{0x02, 0x60, 0x04};

// Passive scanning registers monitors with the identifiers' bytes (for a
// controller that matches) and the frame orders (for bluetoothd's own
// matching, after the identifier), at most seven patterns each, and hears
// units without discovery either way. What bluetoothd signals without a
// discovery session: changed service data only, RSSI in steps of 8 dBm.
TEST_F(BlueZPassiveTest, HearsUnitsThroughTheMonitorsWithoutDiscovery) {
    for (const char* matching : {"bluetoothd", "controller"}) {
        SCOPED_TRACE(matching);
        upPassive(true);
        // Chosen before the scan starts, so that the monitors meet this kind of matching from the
        // beginning.
        bluez->setMonitorMatching(matching);
        startPassive();
        // Eight identifiers and ten orders make 18 patterns, split 7, 7 and 4. In 16@0:01ff, 16 is
        // the AD type in hex, 0 the offset and 01ff the two bytes of 0xFF01, low byte first;
        // 16@0:0a is order 10.
        EXPECT_EQ(monitorLines(),
                  (std::vector<std::string>{
                      "hci0 monitor /org/vellble/scan1/0 period=0 16@0:01ff 16@0:02ff 16@0:03ff "
                      "16@0:04ff 16@0:05ff 16@0:06ff 16@0:07ff",
                      "hci0 monitor /org/vellble/scan1/1 period=0 16@0:08ff 16@0:01 16@0:02 "
                      "16@0:03 16@0:04 16@0:05 16@0:06",
                      "hci0 monitor /org/vellble/scan1/2 period=0 16@0:07 16@0:08 16@0:09 "
                      "16@0:0a"}));

        bluez->addDevice("hci0", kUnit, -61, ff01(kOrder1));
        bluez->advertise("hci0", kUnit, -60, ff01(kOrder1));  // the same frame: not signalled
        // The changed frame is signalled, but -58 is only 3 dBm from the last signalled -61, so
        // the central still reports -61. The next one, at -50, is 11 dBm away and arrives with its
        // own value.
        bluez->advertise("hci0", kUnit, -58, ff01(kOrder2));  // RSSI moved too little
        bluez->advertise("hci0", kUnit, -50, ff01(kOrder1));
        // Matches no pattern: bluetoothd drops it.
        bluez->addDevice("hci0", kOther, -40, {{MockBlueZ::uuid128(0xFE2C), {0x20, 0xFF}}});
        // Order 10 is the last pattern of the last monitor, and 0xFF08 the last identifier, so
        // this device tests the far end of the split with either kind of matching.
        bluez->addDevice("hci0", "AA:00:00:00:00:03", -45, {{MockBlueZ::uuid128(0xFF08), {10}}});
        ASSERT_TRUE(runUntil([&] { return delegate->calls.size() == 4; })) << consoleText();
        EXPECT_EQ(delegate->calls, (std::vector<Received>{{ServiceUUID(0xFF01), kOrder1, -61},
                                                          {ServiceUUID(0xFF01), kOrder2, -61},
                                                          {ServiceUUID(0xFF01), kOrder1, -50},
                                                          {ServiceUUID(0xFF08), {10}, -45}}));
        // Once per monitor it matched (both, when the controller matches).
        EXPECT_GE(logCount("hci0 DeviceFound /org/vellble/scan1/0 dev_AA_00_00_00_00_01") +
                      logCount("hci0 DeviceFound /org/vellble/scan1/1 dev_AA_00_00_00_00_01"),
                  1);
        EXPECT_EQ(logCount("hci0 StartDiscovery"), 0);
        EXPECT_TRUE(central->isScanning());
        EXPECT_EQ(linesContaining("BlueZ: "), 0) << consoleText();

        manager->stop();
        // Waits for the release of the last monitor, after which the unregistration can be read
        // from the log without further waiting.
        ASSERT_TRUE(runUntil([&] { return logCount("hci0 Release /org/vellble/scan1/2") == 1; }));
        EXPECT_EQ(logCount("hci0 UnregisterMonitor /org/vellble/scan1"), 1);
        EXPECT_FALSE(central->isScanning());
        EXPECT_FALSE(central->isScanningPassively());
        EXPECT_EQ(logCount("hci0 StopDiscovery"), 0);
        down();
    }
}

// Where passive scanning is not to be had, the scan is active, with one
// console line saying why, and hears the units.
TEST_F(BlueZPassiveTest, FallsBackToDiscoveryWithOneLineNamingWhy) {
    // One way in which passive scanning fails: whether the mock has a monitor manager, how it
    // answers a registration, the complete line expected, and how many times the monitors must be
    // unregistered. That is 0 where registration never succeeded and 1 where it did and has to be
    // taken back.
    struct Case {
        const char* name;
        bool monitorManager;
        const char* answer;
        const char* line;
        int unregistered;
    };
    for (const Case& c : {
             Case{"no manager", false, "activate",
                  "BlueZ: /org/bluez/hci0 has no advertisement monitor manager (bluetoothd runs "
                  "without Experimental), scanning actively instead",
                  0},
             Case{"refused", true, "org.bluez.Error.Failed",
                  "BlueZ: RegisterMonitor failed (org.bluez.Error.Failed: refused by the mock), "
                  "scanning actively instead",
                  0},
             Case{"no Activate", true, "silent",
                  "BlueZ: bluetoothd did not activate the advertisement monitors within 300 ms, "
                  "scanning actively instead",
                  1},
             Case{"released", true, "release",
                  "BlueZ: bluetoothd released the advertisement monitor /org/vellble/scan1/0 "
                  "before activating it (a pattern it does not take, or a kernel without pattern "
                  "monitors), scanning actively instead",
                  1},
         }) {
        SCOPED_TRACE(c.name);
        // The 300 ms show up again in the line expected for the case that never activates; that
        // case would otherwise take the default 5 s.
        upPassive(c.monitorManager, passiveSettings(ScanMode::passive, 300ms));
        bluez->setMonitorAnswer(c.answer);
        startScanning();
        // Together these two checks say that the expected line is there and that it is the only
        // one.
        EXPECT_EQ(linesContaining("BlueZ: "), 1) << consoleText();
        EXPECT_TRUE(hasLine(c.line)) << consoleText();
        EXPECT_FALSE(central->isScanningPassively());
        // Read without waiting, so the monitors must already be unregistered when discovery is
        // seen to start.
        EXPECT_EQ(logCount("hci0 UnregisterMonitor /org/vellble/scan1"), c.unregistered);
        bluez->addDevice("hci0", kUnit, -50, ff01(kOrder1));
        ASSERT_TRUE(runUntil([&] { return delegate->calls.size() == 1; })) << consoleText();
        down();
    }
}

// automatic: passive where the daemon offers it, else active without a word.
TEST_F(BlueZPassiveTest, AutomaticIsPassiveWhereAvailable) {
    for (const bool monitorManager : {true, false}) {
        SCOPED_TRACE(monitorManager);
        upPassive(monitorManager, passiveSettings(ScanMode::automatic));
        if (monitorManager)
            startPassive();
        else
            startScanning();
        // Exactly one of the two ways is used: with a manager a single registration and no
        // discovery, without one the reverse.
        EXPECT_EQ(logCount("hci0 StartDiscovery"), monitorManager ? 0 : 1);
        EXPECT_EQ(logCount("hci0 RegisterMonitor /org/vellble/scan1"), monitorManager ? 1 : 0);
        EXPECT_EQ(linesContaining("BlueZ: "), 0) << consoleText();
        bluez->addDevice("hci0", kUnit, -50, ff01(kOrder1));
        ASSERT_TRUE(runUntil([&] { return delegate->calls.size() == 1; })) << consoleText();
        down();
    }
    // The default stays active, monitor manager or not.
    upPassive(true, BlueZCentral::Settings{});
    startScanning();
    EXPECT_EQ(logCount("hci0 RegisterMonitor /org/vellble/scan1"), 0);
}

// In passive mode the watchdog registers the monitors again and never turns
// the adapter off and on (a road without units is silent); monitors the
// kernel removed are registered again after the backoff; a power cycle
// unregisters them and the resumed scan registers anew.
TEST_F(BlueZPassiveTest, MonitorsLostOrSilentAreRegisteredAgain) {
    auto settings = passiveSettings();
    settings.watchdog = 1s;
    // Allowed on purpose, so that the absence of Powered=0 below is due to passive mode and not to
    // the setting.
    settings.powerCycle = true;
    upPassive(true, settings);
    startPassive();
    // The third registration means that the watchdog has acted twice: scan1 was silent and gave
    // way to scan2, then scan2 to scan3. Hence the two lines and the two counted restarts.
    ASSERT_TRUE(runUntil([&] { return logCount("hci0 RegisterMonitor " + root(3)) == 1; }))
        << consoleText();
    EXPECT_EQ(linesContaining("s, registering the advertisement monitors again"), 2)
        << consoleText();
    EXPECT_EQ(logCount("hci0 UnregisterMonitor " + root(1)), 1);
    EXPECT_EQ(logCount("hci0 Powered=0"), 0);
    EXPECT_EQ(central->statistics().watchdogRestarts, 2u);
    // The log entry for the registration comes before the monitors are active, so the unit appears
    // only after this wait.
    ASSERT_TRUE(runUntil([&] { return central->isScanningPassively(); }));
    bluez->addDevice("hci0", kUnit, -50, ff01(kOrder1));
    ASSERT_TRUE(runUntil([&] { return delegate->calls.size() == 1; })) << consoleText();
    EXPECT_EQ(logCount("hci0 StartDiscovery"), 0);
    down();

    upPassive(true);
    startPassive();
    // These monitors were already active, so losing them is an outage with a backoff. A release
    // before activation, as in the fallback test, makes the central scan actively instead.
    bluez->releaseMonitors("hci0");
    ASSERT_TRUE(runUntil([&] { return logCount("hci0 Activate " + root(2) + "/2") == 1; }))
        << consoleText();
    // All three monitors belong to the registration, yet one line is written, naming the first of
    // them.
    EXPECT_EQ(linesContaining("bluetoothd released the advertisement monitor " + root(1) +
                              "/0, trying again in 1 s"),
              1)
        << consoleText();
    EXPECT_EQ(central->statistics().discoveryRestarts, 1u);

    bluez->setPowered("hci0", false);
    // Waiting here makes sure the power-off was handled before the power returns; otherwise the
    // two changes could follow each other too closely to show the unregistration.
    ASSERT_TRUE(runUntil([&] { return logCount("hci0 UnregisterMonitor " + root(2)) == 1; }));
    bluez->setPowered("hci0", true);
    ASSERT_TRUE(runUntil([&] { return logCount("hci0 Activate " + root(3) + "/2") == 1; }))
        << consoleText();
    ASSERT_TRUE(runUntil([&] { return central->isScanningPassively(); }));
    bluez->addDevice("hci0", kUnit, -50, ff01(kOrder1));
    ASSERT_TRUE(runUntil([&] { return delegate->calls.size() == 1; })) << consoleText();
    EXPECT_EQ(logCount("hci0 StartDiscovery"), 0);
}

// The mock takes monitors as bluetoothd does: monitors of a client of its own
// here, each under a root of its own.
TEST(MockBlueZMonitors, TakesOrReleasesMonitorsAsBluetoothdDoes) {
    using Pattern = sdbus::Struct<std::uint8_t, std::uint8_t, std::vector<std::uint8_t>>;
    // Has to exist before the connection below is opened, as that connection goes to the mock's
    // bus.
    MockBlueZ bluez({"hci0"}, MockBlueZ::Options{true});
    // The handles of the calls outlive the connection: the connection's
    // event-loop thread frees a call's data after its reply, and a handle
    // released while that thread runs would race with it.
    std::vector<sdbus::PendingAsyncCall> pending;
    auto connection = sdbus::createSystemBusConnection();
    // Runs the connection on a thread of its own, so that the mock's reads of the monitor
    // properties are answered while the test thread is blocked waiting for a reply.
    connection->enterEventLoopAsync();
    struct Case {
        const char* name;
        std::string type;
        std::uint16_t period;
        std::vector<Pattern> patterns;
        std::string problem;  // empty: activated
    };
    // A pattern that is acceptable in itself: offset 0, AD type 0x16 and one byte. Cases built
    // from it fail for their number of patterns, type or period alone.
    const Pattern one{std::uint8_t{0}, std::uint8_t{0x16}, std::vector<std::uint8_t>{1}};
    // The cases sit on either side of a limit where there is one: seven patterns pass and eight do
    // not, and offset 30 with length 2 reaches 32, just past 31 bytes. The others each spoil one
    // property.
    const std::vector<Case> cases{
        {"seven patterns", "or_patterns", 0, std::vector<Pattern>(7, one), ""},
        // One more wraps the length of bluetoothd's kernel command.
        {"eight patterns", "or_patterns", 0, std::vector<Pattern>(8, one), "the kernel refused it"},
        {"past 31 bytes",
         "or_patterns",
         0,
         {Pattern{std::uint8_t{30}, std::uint8_t{0x16}, {1, 2}}},
         "a pattern of offset 30 and length 2"},
        {"no bytes",
         "or_patterns",
         0,
         {Pattern{std::uint8_t{0}, std::uint8_t{0x16}, {}}},
         "a pattern of offset 0 and length 0"},
        {"AD type",
         "or_patterns",
         0,
         {Pattern{std::uint8_t{0}, std::uint8_t{0x50}, {1}}},
         "a pattern of AD type 0x50"},
        {"no pattern", "or_patterns", 0, {}, "no pattern"},
        {"Type", "and_patterns", 0, {one}, "Type and_patterns"},
        {"sampling period", "or_patterns", 300, {one}, "RSSISamplingPeriod out of range"},
    };
    // Keeps the exported objects alive for the whole test, since /test0 is registered again at the
    // end. Declared after the connection, so they are destroyed before it.
    std::vector<std::unique_ptr<sdbus::IObject>> objects;
    auto manager = sdbus::createProxy(*connection, "org.bluez", "/org/bluez/hci0");
    // Asynchronous: the mock reads this connection's objects before it answers.
    const auto call = [&](const char* method, const std::string& root) {
        // Shared with the callback, which runs on the event-loop thread. Exactly one value is set,
        // the error's name or "success", and the calling thread blocks until then, so this must
        // not be called from the event-loop thread.
        auto answer = std::make_shared<std::promise<std::string>>();
        pending.push_back(manager->callMethodAsync(method)
                              .onInterface("org.bluez.AdvertisementMonitorManager1")
                              .withArguments(sdbus::ObjectPath(root))
                              .uponReplyInvoke([answer](const sdbus::Error* error) {
                                  answer->set_value(error ? error->getName() : "success");
                              }));
        return answer->get_future().get();
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string root = "/test" + std::to_string(i);
        auto rootObject = sdbus::createObject(*connection, root);
        // The object manager on the root is what lets the mock list the monitor below it; the
        // registration call passes the root's path only.
        rootObject->addObjectManager();
        rootObject->finishRegistration();
        auto monitor = sdbus::createObject(*connection, root + "/m");
        const char* interface = "org.bluez.AdvertisementMonitor1";
        // The handlers do nothing, because the outcome is read from the mock's log. The methods
        // still have to exist for the mock's calls to be answered.
        for (const char* method : {"Release", "Activate"})
            monitor->registerMethod(interface, method, "", "", [](sdbus::MethodCall) {});
        // The getters capture copies, as they run on the event-loop thread whenever the mock reads
        // a property.
        monitor->registerProperty(interface, "Type", "s",
                                  [type = c.type](sdbus::PropertyGetReply& r) { r << type; });
        monitor->registerProperty(interface, "RSSISamplingPeriod", "q",
                                  [period = c.period](sdbus::PropertyGetReply& r) { r << period; });
        monitor->registerProperty(
            interface, "Patterns", "a(yyay)",
            [patterns = c.patterns](sdbus::PropertyGetReply& r) { r << patterns; });
        monitor->finishRegistration();
        objects.push_back(std::move(rootObject));
        objects.push_back(std::move(monitor));
        // Registration succeeds even for monitors that are turned down: the verdict comes
        // afterwards, as a call of Activate or Release.
        EXPECT_EQ(call("RegisterMonitor", root), "success");
        // The second case, for example, expects "hci0 Release /test1/m (the kernel refused it)".
        const std::string expected = c.problem.empty()
                                         ? "hci0 Activate " + root + "/m"
                                         : "hci0 Release " + root + "/m (" + c.problem + ")";
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::vector<std::string> log;
        while (std::find(log.begin(), log.end(), expected) == log.end() &&
               std::chrono::steady_clock::now() < deadline) {
            // There is no run loop in this test, so the log is polled with a plain sleep.
            std::this_thread::sleep_for(10ms);
            log = bluez.log();
        }
        EXPECT_NE(std::find(log.begin(), log.end(), expected), log.end()) << expected;
    }
    // Registered twice: AlreadyExists; unregistering what is not: DoesNotExist.
    EXPECT_EQ(call("RegisterMonitor", "/test0"), "org.bluez.Error.AlreadyExists");
    EXPECT_EQ(call("UnregisterMonitor", "/test0"), "success");
    EXPECT_EQ(call("UnregisterMonitor", "/test0"), "org.bluez.Error.DoesNotExist");
    // Stops the event-loop thread before the locals go away, so no handler or reply runs while the
    // objects, connection and pending calls are destroyed.
    connection->leaveEventLoop();
}

}  // namespace
}  // namespace vellble
