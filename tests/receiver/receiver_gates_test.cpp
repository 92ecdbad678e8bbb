/*
 * Checks which messages the receiver delivers and which it holds back, judged by whether it is the
 * first message, the road status, the unit's direction and the guess of the direction filter.
 * Tests write unit records, aim the filter and only then feed frames, since the filter and the
 * remembered messages carry over from one feed to the next. Further tests cover the shortcut by
 * which a single frame of an off-ramp unit ends a main-line stretch, and the distance rule around
 * an off-ramp.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "receiver/off_ramp_range.hpp"
#include "receiver/receiver_rig.hpp"
#include "vellble/receiver/hold_back_reasons.hpp"
#include "vellble/receiver/receiver_observer.hpp"

namespace vellble {
namespace {

using test::ff01;
using test::ff02;
using test::ff03;
using test::message;
using test::payloads;
using test::ReceiverRig;
using test::UnitData;
using Status = BLEDecoder::TCInfo::Status;

// A unit of neither built-in graph: its guess is unknownNode, so it is never
// delivered unless first, and it leaves the filter as it was.
constexpr std::uint16_t strangerID = 999;
const UnitData stranger{.id = strangerID};

// Runs each combination on a fresh rig and compares both the outcome and the text the gate writes,
// which shows the single conditions behind the decision.
TEST(ReceiverGate, DecidesByFirstMessageRoadStatusAndDirection) {
    const struct Case {
        const char* name;
        UnitData unit;
        std::uint8_t attr;  // broadcast road attribute: 1 main line, 4 section
        bool first;         // no message before this one
        std::initializer_list<const char*> aim;
        bool delivered;
        // After the unit's number come five flags: first message of a judgment unit, surface road,
        // main line, matching direction, guess available. The rows deliver when the first is true,
        // when surface road and guess are, or when main line, direction and guess all are. "false,
        // false, true, false, true" is thus held back for its direction alone.
        std::string line;
    } cases[] = {
        {"first message of a judgment unit, no path",
         {.id = 16, .judgment = true},
         1,
         true,
         {},
         true,
         "16 方向 true , false, true, false, false"},
        {"first message of another unit, no path",
         {.id = 16},
         1,
         true,
         {},
         false,
         "16 方向 false , false, true, false, false"},
        {"judgment unit after the first message",
         {.id = 16, .judgment = true},
         1,
         false,
         {},
         false,
         "16 方向 false , false, true, false, false"},
        {"surface road, any direction",
         {.id = 18, .direction = 0},
         4,
         false,
         {"16"},
         true,
         "18 方向 false , true, false, false, true"},
        {"surface road without a guess",
         {.id = strangerID},
         4,
         false,
         {"16"},
         false,
         "999 方向 false , true, false, false, false"},
        {"main line, same direction",
         {.id = 18, .direction = 1},
         1,
         false,
         {"16"},
         true,
         "18 方向 false , false, true, true, true"},
        {"main line, unit both ways",
         {.id = 18, .direction = 3},
         1,
         false,
         {"16"},
         true,
         "18 方向 false , false, true, true, true"},
        {"main line, opposite",
         {.id = 18, .direction = 0},
         1,
         false,
         {"16"},
         false,
         "18 方向 false , false, true, false, true"},
        {"main line, unit direction unknown",
         {.id = 18, .direction = 2},
         1,
         false,
         {"16"},
         false,
         "18 方向 false , false, true, false, true"},
        {"main line, no unit direction",
         {.id = 18, .direction = std::nullopt},
         1,
         false,
         {"16"},
         false,
         "18 方向 false , false, true, false, true"},
        {"guess both, unit south",
         {.id = 123, .direction = 0},
         1,
         false,
         {"122"},
         true,
         "123 方向 false , false, true, true, true"},
        {"off-ramp",
         {.id = 18, .direction = 1, .offRamp = true},
         1,
         false,
         {"16"},
         false,
         "18 方向 false , false, false, true, true"},
        {"off-ramp, first message",
         {.id = 18, .judgment = true, .offRamp = true},
         1,
         true,
         {"16"},
         true,
         "18 方向 true , false, false, true, true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case about the stranger itself gets a single record, as adding the second would list
        // its number twice.
        ReceiverRig rig(c.unit.id == strangerID ? std::vector<UnitData>{c.unit}
                                                : std::vector<UnitData>{c.unit, stranger});
        if (!c.first) {
            // Uses up the first-message rule with a message that is itself held back. It goes in
            // on ff02, away from the ff01 frames of the case, and its variant 7 sets it apart from
            // the case's variant 0.
            rig.feed(payloads(message(strangerID, 1, 7)), ff02);
            ASSERT_FALSE(rig.receiver.is尚未收到第一個());
            // Drops the stranger's gate output, so that only the text of the case is left to
            // compare.
            rig.console.clear();
        }
        // Comes after the stranger's message because it replaces the filter: the path then holds
        // just the units listed, or nothing for an empty list.
        rig.aim(c.aim);
        rig.feed(payloads(message(static_cast<std::uint16_t>(c.unit.id), c.attr)));
        EXPECT_EQ(rig.receiver.results.size(), c.delivered ? 1u : 0u);
        EXPECT_EQ(rig.delegate->received.size(), c.delivered ? 1u : 0u);
        EXPECT_EQ(rig.gateLines(), std::vector<std::string>{c.line});
        // Held back or not, the message is the one remembered and the first is over.
        EXPECT_FALSE(rig.receiver.is尚未收到第一個());
        // The stranger's message adds one where it was sent, and the case adds one if not
        // delivered. A main-line unit in the opposite direction gives 1 + 1 = 2, a first message
        // that is delivered gives 0.
        EXPECT_EQ(rig.receiver.counters().heldBack, (c.first ? 0u : 1u) + (c.delivered ? 0u : 1u));
    }
}

// Keeps every reason a message was held back for.
class HoldBackRecorder final : public VellBLE::ReceiverObserver {
  public:
    void heldBack(const VellBLE::Result&, HoldBack why) override { reasons.push_back(why); }
    std::vector<HoldBack> reasons;
};

// Every reason has its own counter next to the total. The units here are not judgment units, so
// being the first message does not let them through.
TEST(ReceiverGate, CountsWhyAMessageWasHeldBack) {
    using Counters = VellBLE::Receiver::Counters;
    using HoldBack = VellBLE::ReceiverObserver::HoldBack;
    const struct {
        const char* name;
        UnitData unit;
        // Points to the counter that must rise, so one loop can check a different member in each
        // row.
        std::uint64_t Counters::*reason;
        HoldBack why;
    } cases[] = {
        {"unit of neither graph: no guess",
         {.id = 999, .direction = 1},
         &Counters::heldBackNoDirection,
         HoldBack::noDirection},
        {"main line, unit south, guess north",
         {.id = 18, .direction = 0},
         &Counters::heldBackWrongDirection,
         HoldBack::wrongDirection},
        {"off-ramp, guess north",
         {.id = 18, .direction = 1, .offRamp = true},
         &Counters::heldBackRoadStatus,
         HoldBack::roadStatus},
        {"off-ramp unit of neither graph: no guess comes before the road status",
         {.id = 999, .direction = 1, .offRamp = true},
         &Counters::heldBackNoDirection,
         HoldBack::noDirection},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverRig rig({c.unit});
        const auto observer = std::make_shared<HoldBackRecorder>();
        rig.receiver.setObserver(observer);
        rig.aim({"16"});
        rig.feed(payloads(message(static_cast<std::uint16_t>(c.unit.id))));
        const Counters counters = rig.receiver.counters();
        EXPECT_EQ(counters.heldBack, 1u);
        EXPECT_EQ(counters.*c.reason, 1u);
        // The observer is told the reason counted, and the table names it.
        EXPECT_EQ(observer->reasons, std::vector<HoldBack>{c.why});
        EXPECT_EQ(VellBLE::holdBackReason(c.why).counter, c.reason);
        // With a sum of one, no second reason was counted for the same message, even where two
        // would apply, as for the off-ramp unit without a guess.
        EXPECT_EQ(counters.heldBackNoDirection + counters.heldBackWrongDirection +
                      counters.heldBackRoadStatus + counters.heldBackOffRampRange,
                  1u);
    }
}

// A message is remembered before its fate matters: once held back, the same message is a repeat
// and gets no second judgement, even if the unit's record has changed meanwhile.
TEST(ReceiverGate, AHeldBackMessageIsRememberedAsSeen) {
    ReceiverRig rig({{.id = 18, .direction = 0}});
    rig.aim({"16"});
    // Kept in a variable so that exactly the same bytes are fed twice.
    const auto frames = payloads(message(18));
    rig.feed(frames);  // going north, unit goes south
    ASSERT_TRUE(rig.receiver.results.empty());
    // Restores the northward guess, so that the changed record alone would be enough for the
    // message to pass.
    rig.aim({"16"});
    rig.setUnits({{.id = 18, .direction = 1}});  // now it would pass
    rig.feed(frames);
    EXPECT_TRUE(rig.receiver.results.empty());
    EXPECT_EQ(rig.receiver.counters().repeats, 1u);
    // Still one gate entry: the repeat was dropped before the gate was asked.
    EXPECT_EQ(rig.gateLines().size(), 1u);
}

// The unit's direction is opposite to the guess, yet the message passes because attribute 4 makes
// it a surface-road message. The receiver then takes over that status.
TEST(ReceiverGate, DeliveryTakesTheRoadStatusOfTheUnit) {
    ReceiverRig rig({{.id = 18, .direction = 0}});
    rig.aim({"16"});
    rig.feed(payloads(message(18, 4)));  // surface road
    EXPECT_EQ(rig.receiver.status路況(), Status::平面);
}

// Unit 18 on the main line going north, and off-ramp unit 119, which the filter
// judges going south once it has seen 18.
class OffRampTest : public ::testing::Test {
  protected:
    // Brings the receiver into the main-line status that arms the shortcut. A second call in one
    // test needs another variant, or its message would be a repeat.
    void deliverMainLine(std::uint8_t variant) {
        rig.aim({"16"});
        rig.feed(payloads(message(18, 1, variant)));
    }
    // The information frame of the off-ramp unit.
    Bytes offRampFrame(std::uint8_t order = 1) const {
        // Frame orders count from 1 while the vector starts at 0, so order 5 is element 4.
        return payloads(message(119, 1)).at(order - 1);
    }

    ReceiverRig rig{{{.id = 18, .direction = 1}, {.id = 119, .direction = 0, .offRamp = true}}};
};

// Follows the shortcut through a full cycle: a main-line delivery arms it, the off-ramp unit's
// information frame fires it and clears the current data, status and filter, and the next
// main-line delivery arms it again.
TEST_F(OffRampTest, AnOffRampFrameAfterAMainLineDeliveryEndsTheRoad) {
    deliverMainLine(0);
    ASSERT_EQ(rig.receiver.status路況(), Status::主線);
    ASSERT_TRUE(rig.receiver.latestData);
    // Frame 5 is not an information frame, so it is stored as usual. It gives ff02 an entry, in
    // which the absence of frame 1 can be seen afterwards.
    rig.feed({offRampFrame(5)}, ff02);  // the off-ramp unit's set has begun

    rig.feed({offRampFrame()}, ff02);
    EXPECT_FALSE(rig.receiver.latestData);
    EXPECT_EQ(rig.receiver.status路況(), Status::未知);
    EXPECT_TRUE(rig.receiver.pathFilter.isNilN());  // reset
    EXPECT_TRUE(rig.receiver.pathFilter.isNilS());
    EXPECT_EQ(rig.receiver.dict().at(ff02).insertedSet(), std::set<std::uint8_t>{5});  // not stored
    EXPECT_EQ(rig.receiver.results.size(), 1u);  // the history stays
    EXPECT_EQ(rig.receiver.counters().fastPathFrames, 1u);

    // Right after it the status is unknown: the same frame is stored as usual,
    // and the filter is not asked.
    const auto trail = rig.receiver.pathFilter.fullPath;
    // An unchanged path and a counter still at one show that this frame took the ordinary way.
    rig.feed({offRampFrame()}, ff02);
    EXPECT_TRUE(rig.receiver.dict().at(ff02).dictionary().contains(1));
    EXPECT_EQ(rig.receiver.pathFilter.fullPath, trail);
    EXPECT_EQ(rig.receiver.counters().fastPathFrames, 1u);

    // Armed again by the next main-line delivery.
    deliverMainLine(1);
    ASSERT_EQ(rig.receiver.status路況(), Status::主線);
    rig.feed({offRampFrame()}, ff02);
    EXPECT_FALSE(rig.receiver.latestData);
    EXPECT_EQ(rig.receiver.counters().fastPathFrames, 2u);
}

// Goes through the conditions of the shortcut one at a time: main-line status, an information
// frame, and an available guess. Where one is missing, the frame is stored and the status stays as
// it was.
TEST_F(OffRampTest, OnlyInformationFramesWithAnAvailableGuessAreUsedUp) {
    // Before any delivery the status is unknown: stored, no prediction.
    const auto trail = rig.receiver.pathFilter.fullPath;
    // The order matters: this has to run before the first delivery, while the status is still
    // unknown.
    rig.feed({offRampFrame()}, ff02);
    EXPECT_TRUE(rig.receiver.dict().contains(ff02));
    EXPECT_EQ(rig.receiver.pathFilter.fullPath, trail);

    deliverMainLine(0);
    // Later frames of the off-ramp unit are never used up.
    rig.feed({offRampFrame(2)}, ff03);
    EXPECT_TRUE(rig.receiver.dict().contains(ff03));
    EXPECT_EQ(rig.receiver.status路況(), Status::主線);

    // Without an available guess the frame is stored, but the filter has moved.
    rig.aim({});
    // The status is still main line, since aiming replaces only the filter. The receiver therefore
    // asks the filter, gets no usable guess and stores the frame.
    rig.feed({offRampFrame()}, ff03);
    EXPECT_EQ(rig.receiver.status路況(), Status::主線);
    EXPECT_TRUE(rig.receiver.dict().at(ff03).dictionary().contains(1));
    // The one entry comes from that question: asking for a guess adds the unit to the path even
    // when the frame is not used up.
    EXPECT_EQ(rig.receiver.pathFilter.fullPath.size(), 1u);
    EXPECT_EQ(rig.receiver.counters().fastPathFrames, 0u);
}

TEST_F(OffRampTest, AMainLineFrameOrAShortFrameIsNeverUsedUp) {
    deliverMainLine(0);
    // Variant 1 differs from the delivered message, and only its first frame is sent, so no second
    // message is completed.
    rig.feed({payloads(message(18, 1, 1)).at(0)}, ff02);  // main-line unit
    Bytes shortFrame = offRampFrame();
    // Cuts the frame to five bytes. It is still stored under its service rather than ending the
    // road.
    shortFrame.resize(5);
    rig.feed({shortFrame}, ff03);
    EXPECT_EQ(rig.receiver.status路況(), Status::主線);
    EXPECT_TRUE(rig.receiver.dict().contains(ff02));
    EXPECT_TRUE(rig.receiver.dict().contains(ff03));
}

// Calls the range check directly, without a receiver. The reference points lie due north of the
// unit, so 0.0089 degrees gives 990 m, inside the limit, and 0.0091 gives 1012 m, outside it.
// Without a reference point, or with a status other than main line, the check is false even at
// distance zero.
TEST(OffRampRange, HoldsBackMainLineResultsWithinOneKilometre) {
    Entry::TC::Response tc;
    tc.coordinate = {25.0, 121.5};
    const auto north = [](double degrees) {
        return Location{.coordinate = {25.0 + degrees, 121.5}};
    };
    // One degree of latitude is about 111.2 km.
    const struct {
        const char* name;
        Status status;
        std::optional<Location> reference;
        bool within;
    } cases[] = {
        {"no reference point", Status::主線, std::nullopt, false},
        {"at the point", Status::主線, north(0), true},
        {"990 m", Status::主線, north(0.0089), true},
        {"1012 m", Status::主線, north(0.0091), false},
        {"surface road at the point", Status::平面, north(0), false},
        {"off-ramp at the point", Status::下閘道, north(0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VellBLE::isWithinOffRampRange(tc, c.status, c.reference), c.within);
    }
}

}  // namespace
}  // namespace vellble
