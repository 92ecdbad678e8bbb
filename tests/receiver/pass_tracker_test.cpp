#include "vellble/receiver/pass_tracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "receiver/recording_sender.hpp"
#include "vellble/platform/virtual_run_loop.hpp"
#include "vellble/receiver/sabo_location_manager.hpp"
#include "vellble/testing/capturing_console.hpp"
#include "vellble/testing/message_builder.hpp"

namespace vellble {
namespace {

using namespace std::chrono_literals;
using VellBLE::CK;

const auto start = std::chrono::system_clock::time_point{} + 1'800'000'000s;

// An advertisement payload of the given order for unit `tcID`.
Bytes frame(std::uint16_t tcID, std::uint8_t order = 1) {
    Bytes payload{order};
    append(payload, testkit::encode(testkit::UnitFields{.tcID = tcID}));
    return payload;
}

class CKTest : public ::testing::Test {
  protected:
    void hear(std::uint16_t tcID, std::int64_t rssi) {
        ck.receive(ServiceUUID(0xFF01), frame(tcID), rssi);
    }

    VirtualRunLoop loop{start};
    SaboLocationManager location{std::make_shared<SimulatedLocationSource>()};
    std::shared_ptr<test::RecordingSender> sender = std::make_shared<test::RecordingSender>();
    CapturingConsole console;
    CK ck{loop, location, sender, console.console()};
};

TEST_F(CKTest, ReportsEachDistinctSightingOfAPassOnce) {
    // Sightings one second apart, then silence.
    const struct {
        const char* name;
        std::vector<std::int64_t> rssi;
        std::vector<std::int64_t> reported;  // in the order sent
    } cases[] = {
        {"one sighting", {-70}, {-70}},
        {"stronger later", {-80, -70}, {-80, -70}},
        {"weaker later", {-70, -80}, {-70, -80}},
        {"tie goes to the newer", {-75, -75}, {-75, -75}},
        {"three distinct", {-80, -60, -75}, {-80, -60, -75}},
        {"strongest is last", {-80, -75, -60}, {-80, -60}},
        {"last as weak as the first", {-70, -60, -70}, {-70, -60, -70}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sender->sent.clear();
        const auto first = loop.now();
        for (std::size_t i = 0; i < c.rssi.size(); ++i) {
            if (i > 0) loop.advanceBy(1s);
            hear(42, c.rssi[i]);
        }
        loop.advanceBy(14s);
        std::vector<std::int64_t> reported;
        for (const auto& report : sender->sent) {
            EXPECT_EQ(report.btID, 42);
            reported.push_back(report.rssi);
        }
        EXPECT_EQ(reported, c.reported);
        ASSERT_FALSE(sender->sent.empty());
        EXPECT_EQ(sender->sent.front().receiveTime, first);
        // Forgotten: nothing more is ever reported for this pass.
        loop.advanceBy(30s);
        EXPECT_EQ(reported.size(), sender->sent.size());
    }
}

TEST_F(CKTest, SightingsAtTheSameMomentCountAsOne) {
    hear(42, -80);
    hear(42, -70);  // stronger, but at the same time as the first
    loop.advanceBy(14s);
    ASSERT_EQ(sender->sent.size(), 1u);
    EXPECT_EQ(sender->sent[0].rssi, -80);
}

TEST_F(CKTest, ReportsOnlyAfterMoreThanTenSecondsOfSilence) {
    // The timer fires every 2 s from creation; the frame comes with no offset,
    // so the check at 10 s finds it exactly 10 s old.
    hear(42, -70);
    loop.advanceBy(10s);
    EXPECT_TRUE(sender->sent.empty());
    loop.advanceBy(2s);
    EXPECT_EQ(sender->sent.size(), 1u);
}

TEST_F(CKTest, AUnitHeardContinuouslyIsReportedOnlyWhenItFallsSilent) {
    const auto first = loop.now();
    hear(42, -90);
    for (int i = 0; i < 12; ++i) {
        loop.advanceBy(9s);
        hear(42, -80 + i);
    }
    EXPECT_TRUE(sender->sent.empty());
    loop.advanceBy(12s);
    ASSERT_EQ(sender->sent.size(), 2u);  // first, then the last, which is the strongest
    EXPECT_EQ(sender->sent[0].receiveTime, first);
    EXPECT_EQ(sender->sent[0].rssi, -90);
    EXPECT_EQ(sender->sent[1].rssi, -69);
    EXPECT_EQ(sender->sent[1].receiveTime, first + 108s);

    // Heard again afterwards: a new pass.
    hear(42, -50);
    loop.advanceBy(12s);
    ASSERT_EQ(sender->sent.size(), 3u);
    EXPECT_EQ(sender->sent[2].rssi, -50);
}

TEST_F(CKTest, TracksOnlyInformationFramesLongEnoughForTheUnitRecord) {
    Bytes shortInfo = frame(42);
    shortInfo.pop_back();
    for (const Bytes& payload : {frame(42, 2), frame(42, 10), shortInfo, Bytes{1}, Bytes{}})
        ck.receive(ServiceUUID(0xFF01), payload, -60);
    loop.advanceBy(30s);
    EXPECT_TRUE(sender->sent.empty());
}

TEST_F(CKTest, StampsSightingsWithTheLatestLocationAndKeepsUnitsApart) {
    Location here{{24.5, 121.25}, 22.5, start};
    location.setLatestLocation(here);
    hear(42, -70);
    hear(43, -65);
    loop.advanceBy(12s);
    ASSERT_EQ(sender->sent.size(), 2u);
    for (const auto& report : sender->sent) EXPECT_EQ(report.location, here);
    std::vector<std::int64_t> ids{sender->sent[0].btID, sender->sent[1].btID};
    std::ranges::sort(ids);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{42, 43}));
}

TEST_F(CKTest, AReportThatCannotStartIsLostAndTheCheckGoesOn) {
    hear(42, -80);
    loop.advanceBy(1s);
    hear(42, -70);
    sender->fail = true;
    loop.advanceBy(14s);
    EXPECT_EQ(ck.reportsSent(), 0u);
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{"Pass report of unit 42 not sent: no session",
                                        "Pass report of unit 42 not sent: no session"}));
    // The pass is forgotten all the same.
    sender->fail = false;
    loop.advanceBy(14s);
    EXPECT_TRUE(sender->sent.empty());
    hear(42, -60);
    loop.advanceBy(14s);
    EXPECT_EQ(ck.reportsSent(), 1u);
}

// At a clean stop the passes in progress are reported at once, with the same
// sightings the check would have reported after the silence, the unit heard
// longest ago first; afterwards nothing is left to report.
TEST_F(CKTest, ReportsOpenPassesAtOnceWithTheSightingsTheCheckWouldReport) {
    const auto script = [&] {
        hear(43, -80);
        loop.advanceBy(1s);
        hear(42, -90);
        loop.advanceBy(1s);
        hear(42, -60);  // the strongest
        loop.advanceBy(1s);
        hear(42, -75);
    };
    script();
    loop.advanceBy(14s);
    const auto checked = sender->sent;
    ASSERT_EQ(checked.size(), 4u);
    sender->sent.clear();

    script();
    EXPECT_EQ(ck.openPasses(), 2u);
    ck.reportOpenPasses();
    EXPECT_EQ(ck.openPasses(), 0u);
    const auto stopped = sender->sent;
    ASSERT_EQ(stopped.size(), 4u);
    EXPECT_EQ(stopped[0].btID, 43);  // last heard first
    for (std::size_t i = 0; i < stopped.size(); ++i) {
        EXPECT_EQ(stopped[i].btID, checked[i].btID) << i;
        EXPECT_EQ(stopped[i].rssi, checked[i].rssi) << i;
        EXPECT_EQ(stopped[i].receiveTime - stopped[0].receiveTime,
                  checked[i].receiveTime - checked[0].receiveTime)
            << i;
    }
    EXPECT_EQ(ck.reportsSent(), 8u);
    loop.advanceBy(30s);
    EXPECT_EQ(sender->sent.size(), 4u);
    ck.reportOpenPasses();  // nothing open: nothing sent
    EXPECT_EQ(sender->sent.size(), 4u);
}

TEST(CK, ChecksEveryTwoSecondsUntilDestroyed) {
    VirtualRunLoop loop{start};
    SaboLocationManager location{std::make_shared<SimulatedLocationSource>()};
    CapturingConsole console;
    {
        CK ck{loop, location, std::make_shared<test::RecordingSender>(), console.console()};
        EXPECT_EQ(loop.nextDueTime(), start + 2s);
        loop.advanceBy(2s);
        EXPECT_EQ(loop.nextDueTime(), start + 4s);
    }
    EXPECT_EQ(loop.pendingCount(), 0u);
}

// A tracker that holds three units: a fourth closes the pass of the unit heard
// least recently, with the reports it would give on leaving, and counts it;
// a unit heard again is no new unit and evicts nothing.
TEST(CK, ANewUnitBeyondTheBoundEvictsTheUnitHeardLeastRecently) {
    VirtualRunLoop loop{start};
    SaboLocationManager location{std::make_shared<SimulatedLocationSource>()};
    auto sender = std::make_shared<test::RecordingSender>();
    CapturingConsole console;
    CK ck{loop, location, sender, console.console(), CK::Settings{.maximumUnits = 3}};
    const auto hear = [&](std::int64_t unit, std::int64_t rssi) {
        ck.track(unit, rssi);
        loop.advanceBy(100ms);
    };
    hear(1, -80);
    hear(2, -70);
    hear(3, -70);
    hear(1, -60);  // 1 is now the most recent, 2 the least
    hear(2, -90);  // and now 3 is
    EXPECT_EQ(ck.openPasses(), 3u);
    EXPECT_TRUE(sender->sent.empty());

    hear(4, -75);
    EXPECT_EQ(ck.openPasses(), 3u);
    EXPECT_EQ(ck.passesEvicted(), 1u);
    ASSERT_EQ(sender->sent.size(), 1u);  // 3's pass: one sighting
    EXPECT_EQ(sender->sent[0].btID, 3);
    EXPECT_EQ(sender->sent[0].receiveTime, start + 200ms);

    hear(5, -75);  // evicts 1: first and strongest (also its last)
    ASSERT_EQ(sender->sent.size(), 3u);
    EXPECT_EQ(sender->sent[1].btID, 1);
    EXPECT_EQ(sender->sent[1].rssi, -80);
    EXPECT_EQ(sender->sent[2].rssi, -60);
    hear(4, -70);  // tracked already: nothing evicted
    EXPECT_EQ(ck.passesEvicted(), 2u);
    EXPECT_EQ(ck.reportsSent(), 3u);

    // The rest leave as any pass does.
    loop.advanceBy(14s);
    EXPECT_EQ(ck.openPasses(), 0u);
    EXPECT_EQ(ck.passesEvicted(), 2u);
    std::vector<std::int64_t> units;
    for (const auto& report : sender->sent) units.push_back(report.btID);
    std::sort(units.begin() + 3, units.end());  // the check's own order
    EXPECT_EQ(units, (std::vector<std::int64_t>{3, 1, 1, 2, 2, 4, 4, 5}));
}

// Made-up unit ids by the thousand: the tracker never holds more than its bound.
TEST(CK, RotatingUnitIdsStayWithinTheBound) {
    VirtualRunLoop loop{start};
    SaboLocationManager location{std::make_shared<SimulatedLocationSource>()};
    auto sender = std::make_shared<test::RecordingSender>();
    CapturingConsole console;
    CK ck{loop, location, sender, console.console()};
    for (std::int64_t unit = 0; unit < 2000; ++unit) {
        ck.track(unit, -70);
        ASSERT_LE(ck.openPasses(), CK::defaultMaximumUnits);
    }
    EXPECT_EQ(ck.passesEvicted(), 2000 - CK::defaultMaximumUnits);
    EXPECT_EQ(sender->sent.size(), ck.passesEvicted());
}

// A pass of a unit the reference data does not know is reported as any other,
// and counted apart.
TEST(CK, PassesOfUnknownUnitsAreReportedAndCounted) {
    VirtualRunLoop loop{start};
    SaboLocationManager location{std::make_shared<SimulatedLocationSource>()};
    auto sender = std::make_shared<test::RecordingSender>();
    CapturingConsole console;
    CK ck{loop, location, sender, console.console(),
          CK::Settings{.isKnownUnit = [](std::int64_t unit) { return unit < 100; }}};
    for (const std::int64_t unit : {7, 700, 8, 800, 900}) ck.track(unit, -70);
    loop.advanceBy(1s);
    ck.track(700, -60);  // a second report of the same pass: counted once
    loop.advanceBy(14s);
    EXPECT_EQ(sender->sent.size(), 6u);
    EXPECT_EQ(ck.unknownUnitPasses(), 3u);
}

TEST(CKResult, UpdateKeepsTheFirstAndTakesTheNewerOnTies) {
    const auto t = [](int s) { return start + std::chrono::seconds(s); };
    const CK::Sighting a{42, t(0), -70, {}}, b{42, t(1), -70, {}}, c{42, t(2), -71, {}};
    const CK::Result entry{42, a, a, a, t(0)};
    EXPECT_TRUE(entry.isHighestRSSIDuplicate());
    EXPECT_TRUE(entry.isLastDuplicate());

    const CK::Result tie = entry.update(b, t(5));
    EXPECT_EQ(tie.first, a);
    EXPECT_EQ(tie.highestRSSI, b);
    EXPECT_EQ(tie.last, b);
    EXPECT_EQ(tie.latestReceiveTime, t(5));  // the update's clock, not the sighting's
    EXPECT_FALSE(tie.isHighestRSSIDuplicate());
    EXPECT_TRUE(tie.isLastDuplicate());

    const CK::Result weaker = tie.update(c, t(6));
    EXPECT_EQ(weaker.highestRSSI, b);
    EXPECT_EQ(weaker.last, c);
    EXPECT_FALSE(weaker.isLastDuplicate());
}

}  // namespace
}  // namespace vellble
