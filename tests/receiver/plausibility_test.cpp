// Whether a verified message can have been heard where the vehicle is: the
// checks themselves, and what the receiver does with their verdict (marks by
// default, holds back only when asked).
#include "vellble/receiver/plausibility.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "receiver/receiver_rig.hpp"
#include "vellble/receiver/receiver_observer.hpp"

namespace vellble {
namespace {

using namespace std::chrono_literals;
using test::message;
using test::payloads;
using test::ReceiverRig;
using test::rigStart;
using VellBLE::Implausibility;
using VellBLE::PlausibilityCheck;
using VellBLE::PlausibilitySettings;

// The rig's units stand here.
constexpr LocationCoordinate2D unitPlace{25.5, 121.25};
// 0.45 degrees of latitude: 50.0 km.
constexpr double fiftyKilometres = 0.45;

// Builds a vehicle fix with its own time stamp, so a case can choose how old the fix is when the
// message is heard, independently of the message's time.
Location fixAt(double latitude, double longitude, std::chrono::system_clock::time_point at) {
    Location fix;
    fix.coordinate = {latitude, longitude};
    fix.timestamp = at;
    return fix;
}

// Each case starts a fresh check and plays its messages through it in order, because a verdict can
// depend on the unit heard before. Without a fix, the comparison is with that earlier unit. In the
// driving case 50 km in 60 s would need about 3000 km/h, while 50 km in two hours needs only 25
// km/h.
TEST(PlausibilityCheck, ComparesTheUnitWithTheVehicleAndWithTheUnitHeardBefore) {
    struct Heard {
        LocationCoordinate2D unit;
        std::optional<Location> fix;
        // Added to the start to give the time of hearing. A fix stamped with the start and heard
        // after 60s is therefore a minute old, while one stamped ten seconds later and heard after
        // 10s is fresh.
        std::chrono::seconds after;  // since the start
        std::optional<Implausibility> expected;
    };
    // Both derived places keep the longitude of the unit, so their distance comes from latitude
    // alone and is easy to work out.
    const LocationCoordinate2D far{unitPlace.latitude + fiftyKilometres, unitPlace.longitude};
    // A tenth of the step above: 0.045 degrees is about 5.0 km.
    const LocationCoordinate2D fiveKilometresOn{unitPlace.latitude + 0.045, unitPlace.longitude};
    const struct {
        const char* name;
        PlausibilitySettings settings;
        std::vector<Heard> heard;
    } cases[] = {
        {"no fix and nothing heard before: nothing to compare",
         {},
         {{unitPlace, std::nullopt, 0s, std::nullopt}}},
        {"the vehicle 1 km from the unit",
         {},
         {{unitPlace, fixAt(unitPlace.latitude + 0.009, unitPlace.longitude, rigStart), 0s,
           std::nullopt}}},
        {"the vehicle 50 km from the unit",
         {},
         {{unitPlace, fixAt(far.latitude, far.longitude, rigStart), 0s,
           Implausibility::farFromVehicle}}},
        {"5 km from a fix a minute old: the vehicle may have driven since",
         {},
         {{unitPlace, fixAt(fiveKilometresOn.latitude, fiveKilometresOn.longitude, rigStart), 60s,
           std::nullopt}}},
        {"5 km with a range of 10 km",
         {.range = 10'000},
         {{unitPlace, fixAt(fiveKilometresOn.latitude, fiveKilometresOn.longitude, rigStart), 0s,
           std::nullopt}}},
        {"without a fix: a unit 50 km on a minute after the last one cannot be driven to, two "
         "hours later it can",
         {},
         {{unitPlace, std::nullopt, 0s, std::nullopt},
          {far, std::nullopt, 60s, Implausibility::tooFarToDrive},
          {far, std::nullopt, 2h, std::nullopt}}},
        {"an implausible message does not move the last unit on",
         {},
         {{unitPlace, fixAt(unitPlace.latitude, unitPlace.longitude, rigStart), 0s, std::nullopt},
          {far, fixAt(unitPlace.latitude, unitPlace.longitude, rigStart + 10s), 10s,
           Implausibility::farFromVehicle},
          {unitPlace, std::nullopt, 20s, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must stay outside the inner loop: the last case needs the check to remember across
        // messages. Had the rejected message 50 km away become the last unit, the return to the
        // first place ten seconds later would be judged too far to drive.
        PlausibilityCheck check(c.settings);
        for (const auto& heard : c.heard) {
            const auto verdict = check.judge(heard.unit, heard.fix, rigStart + heard.after);
            // Reduces the verdict to its reason, so that no verdict and an expected nullopt
            // compare equal.
            EXPECT_EQ(verdict ? std::optional(verdict->why) : std::nullopt, heard.expected);
            // One number serves both kinds of verdict, since whichever pair is compared lies 0.45
            // degrees of latitude apart: 0.45 times 111.195 km is 50,038 m, give or take 10 m.
            if (verdict) EXPECT_NEAR(verdict->distance, 50'038, 10);
        }
    }
}

// Keeps what the receiver reports through its observer, in order, so that marks, held-back
// messages and deliveries can be compared with the receiver's counters.
class Recorder final : public VellBLE::ReceiverObserver {
  public:
    void implausible(const VellBLE::Result&, Implausibility why, double distance) override {
        marks.push_back({why, distance});
    }
    void heldBack(const VellBLE::Result&, HoldBack why) override { held.push_back(why); }
    void delivered(const VellBLE::Result&) override { ++deliveries; }
    std::vector<VellBLE::Verdict> marks;
    std::vector<HoldBack> held;
    int deliveries = 0;
};

// A message of a unit 50 km from the vehicle is delivered and marked by
// default, held back with the hold setting; the same message near the unit is
// delivered either way.
TEST(ReceiverPlausibility, MarksByDefaultAndHoldsBackOnlyWhenAsked) {
    using Action = PlausibilitySettings::Action;
    using HoldBack = VellBLE::ReceiverObserver::HoldBack;
    // The distance of 50,038 m appears in kilometres with one decimal, hence 50.0.
    const std::string line =
        "Implausible message of unit 18: the unit stands far from the vehicle (50.0 km)";
    const struct {
        const char* name;
        Action action;
        double vehicleLatitude;
        bool delivered;
        // Lists a reason once, though two messages are sent; the comparison below doubles it.
        std::vector<HoldBack> held;
        std::vector<std::string> lines;
    } cases[] = {
        {"mark, near the unit", Action::mark, unitPlace.latitude + 0.005, true, {}, {}},
        {"mark, 50 km away", Action::mark, unitPlace.latitude + fiftyKilometres, true, {}, {line}},
        {"hold, near the unit", Action::hold, unitPlace.latitude + 0.005, true, {}, {}},
        {"hold, 50 km away",
         Action::hold,
         unitPlace.latitude + fiftyKilometres,
         false,
         {HoldBack::implausible},
         {line}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverRig rig({{.id = 18, .direction = 1}});
        auto settings = rig.receiver.plausibility();
        // Compares the whole settings object, so a change to any default that takes part in the
        // equality shows up here too.
        EXPECT_EQ(settings, PlausibilitySettings{});  // marking is the default
        // The settings are a local copy, so the changed action takes effect only once it is handed
        // back to the receiver.
        settings.action = c.action;
        rig.receiver.setPlausibility(settings);
        const auto recorder = std::make_shared<Recorder>();
        rig.receiver.setObserver(recorder);
        // Stamped with the loop's present time, so the age of the fix plays no part and only its
        // distance decides. It has to be set before the messages are fed.
        rig.location.setLatestLocation(
            fixAt(c.vehicleLatitude, unitPlace.longitude, rig.loop.now()));
        // Two messages of the unit, each with a direction guess that passes the
        // gates: each is counted, the unit named once.
        for (const std::uint8_t variant : {std::uint8_t{0}, std::uint8_t{1}}) {
            // Aimed anew for each message, so both get the northward guess that matches direction
            // 1. The differing variant keeps the second message from being a repeat of the first.
            rig.aim({"16"});
            rig.feed(payloads(message(18, 1, variant)));
        }

        const auto counters = rig.receiver.counters();
        const bool far = !c.lines.empty();
        // Being implausible is counted under either action; only the delivery differs between mark
        // and hold.
        EXPECT_EQ(counters.implausible, far ? 2u : 0u);
        EXPECT_EQ(counters.delivered, c.delivered ? 2u : 0u);
        EXPECT_EQ(rig.delegate->received.size(), c.delivered ? 2u : 0u);
        EXPECT_EQ(counters.heldBackImplausible, c.held.empty() ? 0u : 2u);
        // Equality of the two counters shows that no other gate held a message back.
        EXPECT_EQ(counters.heldBack, counters.heldBackImplausible);
        EXPECT_EQ(recorder->marks.size(), far ? 2u : 0u);
        for (const auto& mark : recorder->marks) {
            EXPECT_EQ(mark.why, Implausibility::farFromVehicle);
            EXPECT_NEAR(mark.distance, 50'038, 10);
        }
        std::vector<HoldBack> held;
        // Two messages are fed, so each expected reason must have been reported twice.
        for (const auto& why : c.held) held.insert(held.end(), 2, why);
        EXPECT_EQ(recorder->held, held);
        std::vector<std::string> lines;
        // The console also carries the gate's own output, so only texts that begin with this word
        // are compared. Two messages must still leave a single such text.
        for (const auto& text : rig.console.lines())
            if (text.rfind("Implausible", 0) == 0) lines.push_back(text);
        EXPECT_EQ(lines, c.lines);
    }
}

// Names are matched exactly, including case: "hold" is known, "Hold" gives nullopt rather than a
// default action.
TEST(PlausibilitySettings, ActionsByName) {
    EXPECT_EQ(PlausibilitySettings::actionFromName("mark"), PlausibilitySettings::Action::mark);
    EXPECT_EQ(PlausibilitySettings::actionFromName("hold"), PlausibilitySettings::Action::hold);
    EXPECT_EQ(PlausibilitySettings::actionFromName("Hold"), std::nullopt);
    EXPECT_EQ(PlausibilitySettings::actionFromName(""), std::nullopt);
}

}  // namespace
}  // namespace vellble
