// The replay's order of lines and timers, in process: timers due at or before a
// line first, equal times in file order, advertisements only while scanning,
// the adapter at t = 0 and the tail after the last line.
#include "vellble/replay/replay.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/test_store.hpp"
#include "receiver/recording_sender.hpp"
#include "support/hex.hpp"
#include "support/time_zone.hpp"
#include "vellble/ble/config.hpp"
#include "vellble/testing/capturing_console.hpp"

namespace vellble {
namespace {

using namespace std::chrono;
using State = Central::State;

const auto start = system_clock::time_point{} + seconds(1'800'000'000);
const Bytes unit42 = test::hex("0110800000000c002a");  // frame 1 of unit 42

CaptureEvent frameAt(double t, std::int64_t rssi, ServiceUUID uuid = Config::BT::bt_ff01) {
    return {duration_cast<microseconds>(duration<double>(t)), 0,
            CaptureAdvertisement{{{uuid, unit42}}, rssi}};
}
CaptureEvent locationAt(double t, double lat) {
    Location location;
    location.coordinate = {lat, 121.0};
    location.speed = 10;
    return {duration_cast<microseconds>(duration<double>(t)), 0, location};
}
CaptureEvent stateAt(double t, State state) {
    return {duration_cast<microseconds>(duration<double>(t)), 0, state};
}

class QuietDelegate : public VellBLEReceiverDelegate {
  public:
    void didReceiveNewSet(const std::string&) override {}
};

struct ReplayRig {
    ReplayRig() {
        replay.forwardReportsTo(sender);
        replay.receiver().setDelegate(delegate);
    }
    void playAll(const std::vector<CaptureEvent>& lines) {
        replay.begin(lines.empty() ? std::nullopt : std::optional(lines.front()));
        for (const auto& line : lines) replay.play(line);
        replay.end();
    }
    // Seconds after the start of each report's sighting, with its strength.
    std::vector<std::pair<double, std::int64_t>> reports() const {
        std::vector<std::pair<double, std::int64_t>> out;
        for (const auto& report : sender->sent)
            out.emplace_back(duration<double>(report.receiveTime - start).count(), report.rssi);
        return out;
    }

    test::TestStore data;
    std::shared_ptr<SaboBLEDecoderDelegate> store{std::shared_ptr<void>(), &data.store()};
    CapturingConsole console;
    std::shared_ptr<test::RecordingSender> sender = std::make_shared<test::RecordingSender>();
    std::shared_ptr<VellBLEReceiverDelegate> delegate = std::make_shared<QuietDelegate>();
    Replay replay{store, console.console(), start};
};

// The pass check due at 12 s runs before the line at 12 s: the first pass (one
// sighting) is reported then, and the frame at 12 s starts a second pass. Had
// the line come first, one pass of four sightings would give three reports.
TEST(Replay, TimersDueAtOrBeforeALineRunFirst) {
    ReplayRig rig;
    rig.playAll({frameAt(1, -70), frameAt(12, -80), frameAt(13, -60), frameAt(14, -75)});
    EXPECT_EQ(rig.reports(), (std::vector<std::pair<double, std::int64_t>>{
                                 {1, -70}, {12, -80}, {13, -60}, {14, -75}}));
}

// Lines of one time are handled in their order: the sighting takes the location
// that came before it, not the one after.
TEST(Replay, LinesOfEqualTimesAreHandledInFileOrder) {
    const struct {
        std::vector<CaptureEvent> lines;
        double lat;
    } cases[] = {
        {{locationAt(5, 24.1), locationAt(6, 24.2), frameAt(6, -60)}, 24.2},
        {{locationAt(5, 24.1), frameAt(6, -60), locationAt(6, 24.2)}, 24.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lat);
        ReplayRig rig;
        rig.playAll(c.lines);
        ASSERT_EQ(rig.sender->sent.size(), 1u);
        EXPECT_DOUBLE_EQ(rig.sender->sent[0].location.coordinate.latitude, c.lat);
    }
}

// The adapter powers on at t = 0 unless the first line is a state at t = 0;
// advertisements while it is off, or under an identifier not scanned for, are
// not received.
TEST(Replay, AdvertisementsReachTheReceiverOnlyWhileScanning) {
    const struct {
        const char* name;
        std::vector<CaptureEvent> lines;
        std::uint64_t notReceived;
        std::vector<std::string> console;
    } cases[] = {
        {"powered on by itself",
         {frameAt(1, -60), frameAt(2, -61, ServiceUUID(0x180F))},
         1,
         {"BLE State : can't scan", "BLE State : start Scanning", "BLE State : poweredOn"}},
        {"off at t = 0, on at 3 s",
         {stateAt(0, State::poweredOff), frameAt(1, -60), stateAt(3, State::poweredOn),
          frameAt(4, -61)},
         1,
         {"BLE State : can't scan", "BLE State : poweredOff", "BLE State : start Scanning",
          "BLE State : poweredOn"}},
        {"off at 0.5 s",
         {frameAt(0.2, -60), stateAt(0.5, State::poweredOff), frameAt(1, -61)},
         1,
         {"BLE State : can't scan", "BLE State : start Scanning", "BLE State : poweredOn",
          "BLE State : poweredOff"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayRig rig;
        rig.playAll(c.lines);
        const auto summary = rig.replay.summary();
        EXPECT_EQ(summary.advertisements, 2u);
        EXPECT_EQ(summary.notReceived, c.notReceived);
        EXPECT_EQ(summary.counters.payloadsReceived, 2 - c.notReceived);
        EXPECT_EQ(rig.console.lines(), c.console);
    }
}

// After the last line the drive goes on 12 s: the pass of a frame at 5 s is
// reported by the check at 16 s (silent for more than 10 s), within the tail.
TEST(Replay, TheDriveGoesOnForTheTailAfterTheLastLine) {
    ReplayRig rig;
    rig.replay.begin(frameAt(5, -60));
    rig.replay.play(frameAt(5, -60));
    rig.replay.wiring().loop().advance(start + seconds(15));
    EXPECT_TRUE(rig.sender->sent.empty());
    rig.replay.end();
    ASSERT_EQ(rig.sender->sent.size(), 1u);
    const auto summary = rig.replay.summary();
    EXPECT_EQ(summary.driven, seconds(17));
    EXPECT_EQ(summary.unitsHeard, 1u);
    EXPECT_EQ(summary.counters.passReportsSent, 1u);
    EXPECT_EQ(rig.replay.wiring().loop().now(), start + seconds(17));
}

// run() reads the capture itself; a malformed line stops it after the lines
// before it were played.
TEST(Replay, RunPlaysACaptureAndStopsAtAMalformedLine) {
    {
        std::istringstream in(
            "{\"t\":1,\"uuid\":\"FF01\",\"data\":\"0110800000000c002a\",\"rssi\":-70}\n");
        CaptureReader reader(in, "drive.jsonl");
        ReplayRig rig;
        std::size_t lines = 0;
        const auto summary = rig.replay.run(reader, [&](const CaptureEvent&) { ++lines; });
        EXPECT_EQ(lines, 1u);
        EXPECT_EQ(summary.driven, seconds(13));
        EXPECT_EQ(summary.unitsHeard, 1u);
    }
    {
        std::istringstream in(
            "{\"t\":1,\"uuid\":\"FF01\",\"data\":\"0110800000000c002a\",\"rssi\":-70}\n"
            "{\"t\":2,\"uuid\":\"FF01\"}\n");
        CaptureReader reader(in, "drive.jsonl");
        ReplayRig rig;
        EXPECT_THROW(rig.replay.run(reader), CaptureError);
        EXPECT_EQ(rig.replay.summary().counters.payloadsReceived, 1u);
    }
}

// A replay of a capture with a start line gives every report the capture's UTC
// offset, so record_time is the capture's time of day on any machine; one
// started at a bare time leaves the machine's zone.
TEST(Replay, ReportsOfACaptureCarryItsUtcOffset) {
    const struct {
        std::optional<minutes> utcOffset;  // none: started at a bare time
        const char* machine;
        const char* recordTime;  // of the sighting at 1 s: 2027-01-15 08:00:01 UTC
    } cases[] = {
        {minutes{8 * 60}, "UTC", "2027-01-15 16:00:01.000"},
        {minutes{8 * 60}, "Asia/Taipei", "2027-01-15 16:00:01.000"},
        {minutes{0}, "Asia/Taipei", "2027-01-15 08:00:01.000"},
        {minutes{-10 * 60}, "UTC", "2027-01-14 22:00:01.000"},
        {std::nullopt, "UTC", "2027-01-15 08:00:01.000"},
        {std::nullopt, "Asia/Taipei", "2027-01-15 16:00:01.000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.machine) + " " +
                     (c.utcOffset ? std::to_string(c.utcOffset->count()) : "none"));
        test::ScopedTimeZone zone(c.machine);
        test::TestStore data;
        std::shared_ptr<SaboBLEDecoderDelegate> store{std::shared_ptr<void>(), &data.store()};
        CapturingConsole console;
        auto sender = std::make_shared<test::RecordingSender>();
        const auto at = sys_days{year{2027} / 1 / 15} + hours{8};
        std::optional<Replay> replay;
        if (c.utcOffset)
            replay.emplace(store, console.console(), CaptureStart{at, *c.utcOffset});
        else
            replay.emplace(store, console.console(), at);
        replay->forwardReportsTo(sender);
        const auto delegate = std::make_shared<QuietDelegate>();
        replay->receiver().setDelegate(delegate);
        const auto frame = frameAt(1, -70);
        replay->begin(frame);
        replay->play(frame);
        replay->end();
        ASSERT_EQ(sender->sent.size(), 1u);
        EXPECT_EQ(sender->sent[0].utcOffset, c.utcOffset);
        EXPECT_EQ(sender->sent[0].parameters("x")["record_time"], c.recordTime);
    }
}

}  // namespace
}  // namespace vellble
