/*
 * Checks the two ways event texts are listed. The receiver keeps the events of delivered results
 * for two hours and filters them by priority, each with its time of delivery; the history tests
 * feed whole messages through the rig and move its virtual clock. The free filter function instead
 * turns a list of decoded events into rich text with icons, and needs only a data store for the
 * images. Both give a placeholder when nothing passes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receiver/receiver_rig.hpp"
#include "refdata/files.hpp"
#include "vellble/receiver/event_filter.hpp"

namespace vellble {
namespace {

using namespace std::chrono_literals;
using test::message;
using test::payloads;
using test::ReceiverRig;
using Piroity = BLEDecoder::Event::Piroity;

const std::vector<Piroity> allPiroities = {Piroity::重大交通訊息, Piroity::一般事件訊息,
                                           Piroity::壅塞告警訊息, Piroity::旅行時間訊息,
                                           Piroity::交通宣導訊息};

// Takes the priority as a raw number, so a test can also send a code outside the named ones, such
// as 6.
testkit::EventFields event(std::uint8_t piroity, const char* text, std::uint8_t graph = 1) {
    return {.meta = {.metaPirority = piroity}, .graph = graph, .freetext = testkit::utf16be(text)};
}

// Text that does not decode: a lone low surrogate.
testkit::EventFields brokenEvent(std::uint8_t piroity) {
    // The two bytes form the big-endian code unit DC00, which is valid UTF-16 only after a high
    // surrogate.
    return {.meta = {.metaPirority = piroity}, .graph = 1, .freetext = {0xDC, 0x00}};
}

// Results of unit 18 delivered one after another, each with its own events.
class EventHistoryTest : public ::testing::Test {
  protected:
    // Aiming first makes the guess north, so unit 18 passes the gates. Calls within one test need
    // different variants, or messages with equal events would count as repeats.
    void deliver(std::uint8_t variant, std::vector<testkit::EventFields> events) {
        rig.aim({"16"});
        rig.feed(payloads(message(18, 1, variant, std::move(events))));
    }

    ReceiverRig rig{{{.id = 18, .direction = 1}}};
};

TEST_F(EventHistoryTest, WithoutResultsBothViewsAreEmptyOrThePlaceholder) {
    EXPECT_TRUE(rig.receiver.events().empty());
    rig.loop.advanceBy(5s);
    // The placeholder carries the time of asking, here five seconds after the start, as there is
    // no delivery to take a time from.
    EXPECT_EQ(rig.receiver.filter(allPiroities),
              (std::vector<VellBLE::Receiver::TextEntry>{
                  {std::string(eventsPlaceholderText), test::rigStart + 5s}}));
}

TEST_F(EventHistoryTest, KeepsResultsOfTheLastTwoHours) {
    deliver(0, {event(0, "事故"), event(2, "壅塞")});
    // The limit is inclusive: a result exactly 7200 s old is still listed, and one second later it
    // is gone.
    rig.loop.advanceBy(7200s);
    const auto events = rig.receiver.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event.text(), "事故");
    EXPECT_EQ(events[1].event.text(), "壅塞");
    EXPECT_EQ(events[0].time, test::rigStart);
    EXPECT_EQ(rig.receiver.filter(std::vector{Piroity::壅塞告警訊息}),
              (std::vector<VellBLE::Receiver::TextEntry>{{"壅塞", test::rigStart}}));

    rig.loop.advanceBy(1s);
    EXPECT_TRUE(rig.receiver.events().empty());
    EXPECT_EQ(rig.receiver.filter(allPiroities).at(0).text, eventsPlaceholderText);
}

// The filtered entries follow the order of the events, not of the priorities asked for: the
// undecodable event of priority 0 comes before the one of priority 5, although the request names
// them the other way round.
TEST_F(EventHistoryTest, FiltersByPriorityInOrderAndKeepsEachDeliveryOfAnEvent) {
    deliver(0, {event(1, "施工"), event(6, "code six"), brokenEvent(0), event(5, "宣導")});
    rig.loop.advanceBy(60s);
    deliver(1, {event(1, "施工")});
    ASSERT_EQ(rig.receiver.results.size(), 2u);
    // Four events from the first message and one from the second: the unfiltered history also
    // keeps code 6 and the undecodable event.
    EXPECT_EQ(rig.receiver.events().size(), 5u);

    using Entries = std::vector<VellBLE::Receiver::TextEntry>;
    EXPECT_EQ(rig.receiver.filter(std::vector{Piroity::一般事件訊息}),
              (Entries{{"施工", test::rigStart}, {"施工", test::rigStart + 60s}}));
    // The entry whose text does not decode is kept without a text; code 6 never passes.
    EXPECT_EQ(rig.receiver.filter(std::vector{Piroity::交通宣導訊息, Piroity::重大交通訊息}),
              (Entries{{std::nullopt, test::rigStart}, {"宣導", test::rigStart}}));
    // No priority asked means no event passes, not that all do.
    EXPECT_EQ(rig.receiver.filter(std::vector<Piroity>{}),
              (Entries{{std::string(eventsPlaceholderText), test::rigStart + 60s}}));
}

// Events as decoded, for the list form.
std::vector<BLEDecoder::Event> decoded(const std::vector<testkit::EventFields>& fields) {
    // Encodes the events back to back into one block, then decodes them one by one. Each event's
    // decoded length gives the offset of the next, so a wrong length would shift all that follow.
    const Bytes part = testkit::encodeEvents(std::span(fields));
    std::vector<BLEDecoder::Event> events;
    for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(part.size());) {
        events.push_back(BLEDecoder::Event::decode(part, ByteOrder::big, offset));
        offset += events.back().length();
    }
    return events;
}

class EventLinesTest : public ::testing::Test {
  protected:
    EventLinesTest() {
        // Icon 3 in the image folder of the current archive (the folder itself
        // for an empty validator).
        data.store().setChecksum("");
        // The only icon written, so an event with graph 9 finds no image.
        test::writeFile(*data.store().imagesTargetURL() / "3.png", test::pngData(22, 22));
    }
    test::TestStore data;
};

// Five events go in and three come out: code 6 matches no priority asked, and the undecodable
// event is dropped. The receiver's history differs here, as it keeps such an event without a text.
TEST_F(EventLinesTest, GivesTheIconThenTheTextOfEveryEventAsked) {
    const auto events = decoded({event(0, "事故", 3), event(1, "施工", 9), event(6, "code six", 3),
                                 brokenEvent(0), event(0, "封閉", 3)});
    const auto lines =
        filter(events, std::vector{Piroity::重大交通訊息, Piroity::一般事件訊息}, data.store());
    ASSERT_EQ(lines.size(), 3u);
    const RichText::Attachment icon{*Image::load(*data.store().imagesTargetURL() / "3.png"),
                                    {.x = 0, .y = -5, .width = 22, .height = 22}};
    EXPECT_EQ(lines[0].runs, (std::vector<RichText::Run>{icon, std::string("事故")}));
    EXPECT_EQ(lines[1].runs, (std::vector<RichText::Run>{std::string("施工")}));  // no image 9
    EXPECT_EQ(lines[2].runs, (std::vector<RichText::Run>{icon, std::string("封閉")}));
}

TEST_F(EventLinesTest, GivesThePlaceholderAloneWhenNothingPasses) {
    // None can pass either list below: code 6 has no named priority, the priority 0 event has no
    // readable text, and the last has a priority that is not asked for.
    const auto events = decoded({event(6, "code six", 3), brokenEvent(0), event(2, "壅塞", 3)});
    for (const auto& piroities : {std::vector<Piroity>{}, std::vector{Piroity::重大交通訊息}}) {
        const auto lines = filter(events, piroities, data.store());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].runs, (std::vector<RichText::Run>{std::string(eventsPlaceholderText)}));
    }
    EXPECT_EQ(filter({}, allPiroities, data.store()).at(0).string(), eventsPlaceholderText);
}

}  // namespace
}  // namespace vellble
