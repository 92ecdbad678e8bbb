/*
 * Feeds the ten frames of a test message to a receiver built by ReceiverRig and checks what it
 * keeps, passes on and counts. Frames collect in one set per service identifier. A set that
 * becomes full is examined, and so is a full set when one of its frames changes. An accepted
 * message leaves the set, is added to the results and goes to the delegate, while a rejected one
 * stays where it is. Acceptance also depends on the path filter, so tests that expect a delivery
 * aim the path before the last frame arrives.
 */
#include "vellble/receiver/receiver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "receiver/receiver_rig.hpp"
#include "vellble/present/host_records.hpp"
#include "vellble/receiver/queue.hpp"
#include "vellble/receiver/receiver_observer.hpp"

namespace vellble {
namespace {

using namespace std::chrono_literals;
using test::ff01;
using test::ff02;
using test::message;
using test::payloads;
using test::ReceiverRig;
using Status = BLEDecoder::TCInfo::Status;

// Unit 18 on the main line going north, the way the filter guesses after "16".
const std::vector<test::UnitData> northUnits = {{.id = 18, .direction = 1}};

// Picks frames by their order, which counts from 1: {1, 4} gives frames[0] and frames[3]. A
// repeated order gives the same frame again, and an order outside 1 to frames.size() reads outside
// the vector.
std::vector<Bytes> inOrder(const std::vector<Bytes>& frames, const std::vector<int>& orders) {
    std::vector<Bytes> out;
    for (int order : orders) out.push_back(frames[order - 1]);
    return out;
}

TEST(Receiver, TenFramesInAnyOrderGiveOneDeliveryOnTheTenthDistinctFrame) {
    // Each sequence ends on its tenth distinct frame. In the last one that is 6, after 13 earlier
    // frames with nine distinct orders. A frame after the tenth would begin a new set and break
    // the check that FF01 has none left.
    const std::vector<std::vector<int>> orders = {
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
        {10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
        {3, 3, 7, 1, 1, 10, 2, 9, 7, 4, 8, 5, 5, 6},  // repeats in between
    };
    for (const auto& sequence : orders) {
        SCOPED_TRACE(testing::PrintToString(sequence));
        // A new rig for each sequence, because the same message sent to the same receiver again
        // would count as a repeat and not be delivered.
        ReceiverRig rig(northUnits);
        rig.aim({"16"});
        const auto frames = payloads(message(18));
        std::set<int> seen;
        for (int order : sequence) {
            seen.insert(order);
            rig.receiver.receive(ff01, frames[order - 1], -60);
            // The set of seen orders ignores repeats, so the expected count stays 0 through them
            // and becomes 1 on the tenth distinct order.
            EXPECT_EQ(rig.delegate->received.size(), seen.size() == 10 ? 1u : 0u) << order;
        }
        EXPECT_FALSE(rig.receiver.dict().contains(ff01));
        ASSERT_EQ(rig.receiver.results.size(), 1u);
        const VellBLE::Result& result = rig.receiver.results[0];
        EXPECT_EQ(result.guess(), GraphFilter2::Guess::north);
        EXPECT_EQ(result.result().tcInfo().bttcID(), 18);
        // The run loop's clock is not advanced in this test, so the receive time is still the
        // rig's start.
        EXPECT_EQ(result.result().receiveTime(), test::rigStart);
        EXPECT_EQ(rig.receiver.latestData, result);
        EXPECT_EQ(rig.receiver.status路況(), Status::主線);
        // The delegate gets the host records of the result.
        EXPECT_EQ(rig.delegate->received[0], DataLumo::encode(result.result(), *rig.store));
        EXPECT_TRUE(nlohmann::json::parse(rig.delegate->received[0]).is_array());
    }
}

TEST(Receiver, TheSameBroadcastAgainIsARepeat) {
    ReceiverRig rig(northUnits);
    rig.aim({"16"});
    const auto frames = payloads(message(18));
    rig.feed(frames);
    // A copy, so that it keeps the path as the first delivery left it while the second feed runs.
    const auto trail = rig.receiver.pathFilter.fullPath;
    rig.feed(frames);  // each frame now starts or extends a new set
    EXPECT_EQ(rig.delegate->received.size(), 1u);
    EXPECT_EQ(rig.receiver.results.size(), 1u);
    EXPECT_EQ(rig.receiver.pathFilter.fullPath, trail);  // the filter was not asked
    EXPECT_FALSE(rig.receiver.dict().contains(ff01));    // validated and removed
    EXPECT_EQ(rig.receiver.counters().repeats, 1u);
}

// The second A is delivered although it equals the first one, because B was accepted in between.
// Being a repeat is thus not judged against the whole list of results.
TEST(Receiver, AThenBThenAGivesThreeDeliveries) {
    ReceiverRig rig(northUnits);
    const auto a = payloads(message(18, 1, 0));
    const auto b = payloads(message(18, 1, 1));
    for (const auto* frames : {&a, &b, &a}) {
        // Aimed again on each round, so that unit 18 is judged as coming after 16 and not after
        // the path left by the message before.
        rig.aim({"16"});
        rig.feed(*frames);
    }
    ASSERT_EQ(rig.delegate->received.size(), 3u);
    ASSERT_EQ(rig.receiver.results.size(), 3u);
    EXPECT_EQ(rig.receiver.results[0].result().fullData(),
              rig.receiver.results[2].result().fullData());
    EXPECT_NE(rig.receiver.results[0].result().fullData(),
              rig.receiver.results[1].result().fullData());
}

TEST(Receiver, AHalfOldHalfNewSetIsAcceptedOnTheFrameThatMakesItValid) {
    // A and B share frames 1 and 4; travel time, events and signature differ.
    ReceiverRig rig(northUnits);
    rig.aim({"16"});
    const auto a = payloads(message(18, 1, 0));
    const auto b = payloads(
        message(18, 1, 1,
                {{.meta = {.metaPirority = 0}, .graph = 1, .freetext = testkit::utf16be("事故")}}));
    // The steps below rely on these two equalities: B's frames 1 and 4 count as repeats of A's
    // only while their bytes are the same.
    ASSERT_EQ(a[0], b[0]);
    ASSERT_EQ(a[3], b[3]);
    // Frames 1 to 5 come from A and 6 to 10 from B, so the tenth distinct frame fills the set with
    // a mixture that neither signature fits.
    rig.feed(inOrder(a, {1, 2, 3, 4, 5}));
    rig.feed(inOrder(b, {6, 7, 8, 9, 10}));  // full, but signed for neither
    EXPECT_TRUE(rig.receiver.dict().at(ff01).isFull());
    EXPECT_EQ(rig.receiver.counters().invalidSignatures, 1u);
    rig.feed(inOrder(b, {1, 4, 6}));  // repeats: the set is not examined again
    EXPECT_EQ(rig.receiver.counters().setsCompleted, 1u);
    // These replace A's frames 2 and 3, but frame 5 is still A's, so the signature cannot fit yet.
    // Replacing frame 5 makes all ten frames B's.
    rig.feed(inOrder(b, {2, 3}));
    EXPECT_TRUE(rig.delegate->received.empty());
    rig.feed(inOrder(b, {5}));
    ASSERT_EQ(rig.delegate->received.size(), 1u);
    EXPECT_EQ(rig.receiver.results[0].result().events().at(0).text(), "事故");
    EXPECT_FALSE(rig.receiver.dict().contains(ff01));
}

TEST(Receiver, SetsOfTwoServiceIdentifiersAssembleApart) {
    ReceiverRig rig({{.id = 18, .direction = 1}, {.id = 123, .direction = 0}});
    const auto north = payloads(message(18));
    const auto both = payloads(message(123));
    // Interleaved: frames of one never enter the other's set.
    rig.aim({"16"});
    // Stops one frame short in both sets, so that their contents can be looked at before
    // acceptance removes them.
    for (std::size_t i = 0; i < 9; ++i) {
        rig.receiver.receive(ff01, north[i], -60);
        rig.receiver.receive(ff02, both[i], -60);
    }
    // A set is keyed by the frame's order, counted from 1, and holds the payload without its first
    // byte. That is why north[0] is compared from its second byte on, under key 1.
    EXPECT_EQ(rig.receiver.dict().at(ff01).dictionary().at(1),
              Bytes(north[0].begin() + 1, north[0].end()));
    EXPECT_EQ(rig.receiver.dict().at(ff02).dictionary().at(1),
              Bytes(both[0].begin() + 1, both[0].end()));
    rig.receiver.receive(ff01, north[9], -60);
    // Both identifiers share one path filter, and unit 18 has just been accepted. Aiming at 122
    // before the last FF02 frame makes 123 be judged from there, where the guess is both.
    rig.aim({"122"});
    rig.receiver.receive(ff02, both[9], -60);
    ASSERT_EQ(rig.receiver.results.size(), 2u);
    EXPECT_EQ(rig.receiver.results[0].result().uuid(), ff01);
    EXPECT_EQ(rig.receiver.results[1].result().uuid(), ff02);
    EXPECT_EQ(rig.receiver.results[1].guess(), GraphFilter2::Guess::both);
}

TEST(Receiver, AnEmptyPayloadIsSeenByThePassTrackerOnlyAndAChangedBodyIsStoredAgain) {
    ReceiverRig rig(northUnits);
    // With no bytes there is no order to file the payload under, so not even an empty set is made
    // for FF01.
    rig.receiver.receive(ff01, Bytes{}, -60);
    EXPECT_TRUE(rig.receiver.dict().empty());
    const auto a = payloads(message(18, 1, 0));
    const auto b = payloads(message(18, 1, 1));
    rig.feed({a[4]});
    ASSERT_TRUE(rig.receiver.dict().contains(ff01));
    rig.feed({b[4]});  // the same order with a new body replaces it
    EXPECT_EQ(rig.receiver.dict().at(ff01).dictionary().at(5), Bytes(b[4].begin() + 1, b[4].end()));
    // The body was replaced under key 5, so the set still holds one frame and is no nearer to
    // being full.
    EXPECT_EQ(rig.receiver.dict().at(ff01).dictionary().size(), 1u);
}

TEST(Receiver, MessagesThatAreNotAcceptedStayInTheirSets) {
    struct Case {
        const char* name;
        std::vector<test::UnitData> units;
        std::vector<Bytes> frames;
        // A pointer to member, so that each row names the counter its rejection must raise and the
        // loop can read it from any Counters value.
        std::uint64_t VellBLE::Receiver::Counters::*counter;
    };
    auto badSignature = payloads(message(18));
    // Flips one bit after the first byte. The frame keeps its place as number 2 and the set still
    // fills, but the signature no longer fits the content.
    badSignature[1][1] ^= 0x01;
    const auto malformed = payloads(message(18, 1, 0, {{.graph = 1, .length = 2}}));
    const Case cases[] = {
        {"signature flipped", northUnits, badSignature,
         &VellBLE::Receiver::Counters::invalidSignatures},
        {"unknown unit", northUnits, payloads(message(500)),
         &VellBLE::Receiver::Counters::unknownOrInactiveUnits},
        {"inactive unit",
         {{.id = 18, .active = false}},
         payloads(message(18)),
         &VellBLE::Receiver::Counters::unknownOrInactiveUnits},
        {"event shorter than its header", northUnits, malformed,
         &VellBLE::Receiver::Counters::decodingFailures},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverRig rig(c.units);
        rig.aim({"16"});
        rig.feed(c.frames);
        EXPECT_TRUE(rig.receiver.results.empty());
        EXPECT_TRUE(rig.delegate->received.empty());
        // The rejected set is kept full, so that one changed frame is enough to have it examined
        // again. Were it dropped, all ten frames would have to be heard anew.
        EXPECT_TRUE(rig.receiver.dict().at(ff01).isFull());
        EXPECT_TRUE(rig.receiver.is尚未收到第一個());
        EXPECT_EQ(rig.receiver.counters().*c.counter, 1u);
        EXPECT_EQ(rig.receiver.counters().setsCompleted, 1u);
    }
}

// Tells which reason each rejected set was given.
class RejectionRecorder final : public VellBLE::ReceiverObserver {
  public:
    // Keeps the reason and the unit, and ignores the service identifier and the text, which these
    // tests do not compare.
    void rejected(ServiceUUID, Rejection why, std::optional<std::int64_t> unit,
                  const std::string&) override {
        seen.emplace_back(why, unit);
    }
    // One entry for each call, in the order of the calls, so its size also shows whether a set was
    // reported more than once.
    std::vector<std::pair<Rejection, std::optional<std::int64_t>>> seen;
};

TEST(Receiver, ARejectedSetWithAFrameNotHeardForMoreThanTheAgeIsMixedFrames) {
    using Rejection = VellBLE::ReceiverObserver::Rejection;
    using Counters = VellBLE::Receiver::Counters;
    // Taken from the receiver, so that the cases at the limit stay exactly on it and 1 ms past it
    // if the age is changed.
    const auto age = VellBLE::Receiver::mixedFramesAge;
    // Unit 18's frames 1 to 5, then, `gap` later, unit 123's frames 6 to 10
    // (or unit 18's own, signed wrongly or not decoding). `repeat`: unit 18's
    // frames 1 to 5 are heard again every second of the gap.
    auto forged = payloads(message(18));
    forged[1][1] ^= 0x01;
    const auto malformed = payloads(message(18, 1, 0, {{.graph = 1, .length = 2}}));
    const auto other = payloads(message(123));
    struct Case {
        const char* name;
        // Frames 6 to 10 are taken from here. Frames 1 to 5 come from `forged` in every case.
        std::vector<Bytes> second;
        std::chrono::milliseconds gap;
        bool repeat;
        std::uint64_t Counters::*counter;
        Rejection why;
    };
    // The limit itself still counts as fresh: a gap equal to the age gives invalidSignature, and 1
    // ms more gives mixedFrames. Stale frames also take precedence over a decoding failure, as the
    // last two rows show with the same frames after 1 s and 60 s.
    const Case cases[] = {
        {"own frames at once", forged, 0ms, false, &Counters::invalidSignatures,
         Rejection::invalidSignature},
        {"own frames just within the age", forged, age, false, &Counters::invalidSignatures,
         Rejection::invalidSignature},
        {"another unit's frames after the age", other, age + 1ms, false, &Counters::mixedFrames,
         Rejection::mixedFrames},
        {"another unit's frames, the old ones heard all along", other, 30s, true,
         &Counters::invalidSignatures, Rejection::invalidSignature},
        {"not decoding, fresh", malformed, 1s, false, &Counters::decodingFailures,
         Rejection::undecodable},
        {"not decoding, with stale frames", malformed, 60s, false, &Counters::mixedFrames,
         Rejection::mixedFrames},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverRig rig({{.id = 18, .direction = 1}, {.id = 123, .direction = 0}});
        const auto recorder = std::make_shared<RejectionRecorder>();
        rig.receiver.setObserver(recorder);
        rig.aim({"16"});
        rig.feed(inOrder(forged, {1, 2, 3, 4, 5}));
        if (c.repeat) {
            // With a gap of 30 s this runs 30 times. The last round ends exactly at the gap and
            // time does not move afterwards, so frames 1 to 5 were last heard at the same instant
            // as 6 to 10 arrive.
            for (auto t = 1s; t <= c.gap; t += 1s) {
                rig.loop.advanceBy(1s);
                rig.feed(inOrder(forged, {1, 2, 3, 4, 5}));
            }
        } else {
            rig.loop.advanceBy(c.gap);
        }
        // Frames 6 to 9 leave the set incomplete. Frame 10 fills it, so there is one examination
        // and one rejection for each case.
        rig.feed(inOrder(c.second, {6, 7, 8, 9, 10}));
        const auto counters = rig.receiver.counters();
        EXPECT_EQ(counters.setsCompleted, 1u);
        EXPECT_EQ(counters.*c.counter, 1u);
        // The reasons exclude each other: a set counted as mixed frames is not counted as an
        // invalid signature or a decoding failure as well.
        EXPECT_EQ(counters.decodingFailures + counters.invalidSignatures + counters.mixedFrames,
                  1u);
        EXPECT_EQ(counters.messagesVerified(), 0u);
        ASSERT_EQ(recorder->seen.size(), 1u);
        EXPECT_EQ(recorder->seen[0].first, c.why);
        EXPECT_EQ(recorder->seen[0].second, 18);  // the information frame's unit
    }
}

TEST(Receiver, MixedFramesChangeOnlyTheReasonNotWhatIsAccepted) {
    // Unit 18's message left over in FF01, then unit 123 comes into range a
    // minute later: each of its frames completes a set of both, until the last
    // one makes its own message, which is delivered as ever.
    ReceiverRig rig({{.id = 18, .direction = 1}, {.id = 123, .direction = 0}});
    auto old = payloads(message(18));
    // The spoiled signature keeps this message from being accepted, so its ten frames stay in the
    // set as the leftover that the next unit meets.
    old[1][1] ^= 0x01;
    const auto next = payloads(message(123));
    rig.aim({"16"});
    rig.feed(old);
    EXPECT_EQ(rig.receiver.counters().invalidSignatures, 1u);
    rig.loop.advanceBy(60s);
    // Aimed before the whole feed, since the message is accepted within it, on the last frame that
    // differs from the old set.
    rig.aim({"122"});
    rig.feed(next);
    const auto counters = rig.receiver.counters();
    EXPECT_EQ(counters.invalidSignatures, 1u);
    // Two examinations are left out of the sum: the first, of the old message, and the last, which
    // is accepted. If all ten frames differ, 11 sets are completed and 9 are rejected here. A
    // frame equal to the old one is a repeat and is not examined, so the check uses the difference
    // and not a fixed 9.
    EXPECT_EQ(counters.mixedFrames + counters.decodingFailures, counters.setsCompleted - 2);
    EXPECT_GT(counters.mixedFrames, 0u);
    ASSERT_EQ(rig.receiver.results.size(), 1u);
    EXPECT_EQ(rig.receiver.results[0].result().tcInfo().bttcID(), 123);
}

TEST(Receiver, AKeyInTheReferenceDataMakesTheSetValidLater) {
    ReceiverRig rig(northUnits);
    // The key is removed before the first frame arrives, so the full set fails its signature check
    // and stays to be tried again.
    rig.data.removeKey();
    rig.aim({"16"});
    const auto frames = payloads(message(18));
    rig.feed(frames);
    EXPECT_TRUE(rig.receiver.results.empty());
    // Without a key nothing verifies, whatever the age of the frames, and the
    // console is told so once.
    Bytes changed = frames[4];
    // The flipped bit makes frame 5 a change. Sent as it was, it would be a repeat, and the full
    // set would not be examined a second time.
    changed.back() ^= 0x01;
    rig.loop.advanceBy(60s);
    rig.feed({changed});
    EXPECT_EQ(rig.receiver.counters().invalidSignatures, 2u);
    EXPECT_EQ(rig.receiver.counters().mixedFrames, 0u);
    const std::string told =
        "No signing key in the reference data: no message is accepted until one is downloaded";
    EXPECT_EQ(std::count(rig.console.lines().begin(), rig.console.lines().end(), told), 1);
    // A changed frame examines the set again, with the key the data has now.
    rig.data.writeTestKey();
    // The stored frame 5 is the flipped one, so the original counts as a change. It restores the
    // message and triggers the examination that finds the new key, which must therefore be written
    // first.
    rig.feed({frames[4]});
    EXPECT_EQ(rig.receiver.results.size(), 1u);
    EXPECT_EQ(std::count(rig.console.lines().begin(), rig.console.lines().end(), told), 1);
}

TEST(Receiver, WithoutADelegateResultsAreStillStored) {
    ReceiverRig rig(northUnits);
    rig.receiver.setDelegate({});
    rig.aim({"16"});
    rig.feed(payloads(message(18)));
    EXPECT_EQ(rig.receiver.results.size(), 1u);
    EXPECT_TRUE(rig.receiver.latestData.has_value());
    // The rig still owns its recorder, so an empty list shows that the receiver let go of it when
    // the delegate was cleared.
    EXPECT_TRUE(rig.delegate->received.empty());

    // A delegate that is gone counts as none.
    auto gone = std::make_shared<test::RecordingDelegate>();
    rig.receiver.setDelegate(gone);
    gone.reset();
    rig.aim({"16"});
    // Differs from the first message, so it is not dropped as a repeat and gets as far as the step
    // that tells the delegate.
    rig.feed(payloads(message(18, 1, 1)));
    EXPECT_EQ(rig.receiver.results.size(), 2u);
}

// A host whose delegate fails.
class ThrowingDelegate : public VellBLEReceiverDelegate {
  public:
    // The exception's text ends up in the console line that the test below compares.
    void didReceiveNewSet(const std::string&) override { throw std::runtime_error("host busy"); }
};

TEST(Receiver, AFailingDelegateDoesNotKeepTheMessageFromBeingRemembered) {
    ReceiverRig rig(northUnits);
    // Held in a local for the whole test: a delegate that is gone counts as none, and then nothing
    // would throw.
    auto delegate = std::make_shared<ThrowingDelegate>();
    rig.receiver.setDelegate(delegate);
    rig.aim({"16"});
    const auto frames = payloads(message(18));
    rig.feed(frames);
    EXPECT_EQ(rig.console.lines().back(), "VellBLEReceiverDelegate failed: host busy");
    // Counted as a repeat, which shows that the message was remembered although telling the
    // delegate had failed.
    rig.feed(frames);
    EXPECT_EQ(rig.receiver.results.size(), 1u);
    EXPECT_EQ(rig.receiver.counters().repeats, 1u);
}

TEST(Receiver, SettingTheDelegateStartsLocationUpdatesEveryTime) {
    ReceiverRig rig(northUnits);  // sets a delegate once
    // Clearing the delegate counts as setting it, so with the rig's own call both operations are
    // expected twice.
    rig.receiver.setDelegate({});
    const auto& ops = rig.source->operations();
    EXPECT_EQ(std::ranges::count(ops, "requestWhenInUseAuthorization"), 2);
    EXPECT_EQ(std::ranges::count(ops, "startUpdatingLocation"), 2);
    EXPECT_TRUE(rig.source->isUpdating());
}

TEST(Receiver, TheScannersDiscoveriesReachTheReceiver) {
    ReceiverRig rig(northUnits);
    // The frames of this test go in at the simulated central and not through the rig's feed, so it
    // covers the way from the scanner to the receiver as well.
    rig.receiver.start();
    ASSERT_TRUE(rig.central->isScanning());
    rig.aim({"16"});
    for (const Bytes& frame : payloads(message(18)))
        ASSERT_TRUE(rig.central->deliver(std::map<ServiceUUID, Bytes>{{ff01, frame}}, -55));
    ASSERT_EQ(rig.delegate->received.size(), 1u);
    EXPECT_EQ(rig.receiver.counters().payloadsReceived, 10u);
}

TEST(Receiver, StopStopsScanningOnlyAndReceivingNeedsNoScan) {
    ReceiverRig rig(northUnits);
    const auto frames = payloads(message(18));
    rig.feed(inOrder(frames, {1, 2, 3}));  // never started: received all the same
    rig.receiver.start();
    rig.receiver.stop();
    EXPECT_FALSE(rig.central->isScanning());
    EXPECT_EQ(rig.central->stopScanCount(), 1);
    EXPECT_EQ(rig.console.lines().back(), "BLE State : stop Scanning");
    // Stopping leaves the unfinished set alone. Frames 1 to 3, heard before the first start, are
    // later completed by 4 to 10 after the second.
    EXPECT_EQ(rig.receiver.dict().at(ff01).dictionary().size(), 3u);
    rig.receiver.start();
    EXPECT_EQ(rig.central->scanRequestCount(), 2u);
    rig.aim({"16"});
    rig.feed(inOrder(frames, {4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(rig.receiver.results.size(), 1u);
}

TEST(Receiver, ThePassTrackerSeesEveryPayloadOnTheReceiversRunLoop) {
    ReceiverRig rig(northUnits);
    // The pass tracker's first timer is already waiting on the loop before any payload has
    // arrived, due 2 s after the start.
    EXPECT_EQ(rig.loop.nextDueTime(), test::rigStart + 2s);
    const auto frames = payloads(message(18));
    rig.feed({frames[0]}, ff01, -70);
    rig.loop.advanceBy(1s);
    rig.feed({frames[0]}, ff02, -50);  // repeated for the set, still a sighting
    // By now 13 s have passed since the FF01 sighting and 12 s since the one on FF02, and both
    // have been reported. Each identifier gets its own report with its own signal strength, and a
    // single frame 1 is enough to name unit 18.
    rig.loop.advanceBy(12s);
    ASSERT_EQ(rig.sender->sent.size(), 2u);
    EXPECT_EQ(rig.sender->sent[0].btID, 18);
    EXPECT_EQ(rig.sender->sent[0].rssi, -70);
    EXPECT_EQ(rig.sender->sent[1].rssi, -50);
    EXPECT_EQ(rig.receiver.counters().passReportsSent, 2u);
}

TEST(Receiver, CountsWhatBecameOfEachPayload) {
    ReceiverRig rig({{.id = 18, .direction = 1}, {.id = 999, .direction = 1}});
    const auto a = payloads(message(18));
    rig.aim({"16"});
    rig.feed(a);                       // delivered
    rig.feed(a);                       // repeat
    rig.feed(payloads(message(999)));  // a unit of neither graph: held back
    rig.receiver.receive(ff01, {}, -60);
    VellBLE::Receiver::Counters expected;
    // Three messages of ten frames and the empty payload, 3 * 10 + 1. The empty one counts as
    // received although it enters no set.
    expected.payloadsReceived = 31;
    expected.setsCompleted = 3;
    expected.repeats = 1;
    expected.heldBack = 1;
    // Unit 999 is in the reference data, so it passes the unit check and fails on the direction.
    // It is counted both as held back and under the reason for it.
    expected.heldBackNoDirection = 1;
    expected.delivered = 1;
    // Compares the whole structure, so the counters not set above must have stayed at their
    // defaults.
    EXPECT_EQ(rig.receiver.counters(), expected);
}

TEST(Receiver, TheSharedReceiverIsTheSharedScannersDelegate) {
    VellBLE::Receiver& shared = VellBLE::Receiver::default_();
    EXPECT_EQ(&shared, &VellBLE::Receiver::default_());
    // The scanner's reference does not keep its delegate alive, so a successful lock shows that
    // the shared receiver is registered and still exists.
    EXPECT_NE(BLEManager::default_().delegate().lock(), nullptr);
    EXPECT_TRUE(shared.is尚未收到第一個());
}

TEST(Queue, KeepsTheNewestElementsUpToItsCapacity) {
    Queue<Bytes> one(1);
    EXPECT_FALSE(one.contains(Bytes{1}));
    one.append(Bytes{1});
    EXPECT_TRUE(one.contains(Bytes{1}));
    // With room for one element, appending the second pushes the first out.
    one.append(Bytes{2});
    EXPECT_FALSE(one.contains(Bytes{1}));
    EXPECT_TRUE(one.contains(Bytes{2}));

    Queue<int> three(3);
    for (int i = 1; i <= 5; ++i) three.append(i);
    // After 1 to 5 have been appended to a queue of three, 1 and 2 are gone and 3, 4 and 5 remain.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(three.contains(i), i >= 3) << i;
}

}  // namespace
}  // namespace vellble
