/*
 * Decodes complete ten-frame messages and checks the resulting parts, their info, JSON and
 * description forms, and the errors for messages that cannot be read. A plain message is built
 * first, then signed with the test key and split into payloads, which are assembled into a
 * DecodeSet whose decode gives the result. Decoding needs no store; the signature check and the
 * info forms consult one afterwards, so the fixture fills it with the key and a unit record. Tests
 * alter the message before it is signed, so the signature stays valid and a failure comes from the
 * altered layout.
 */
#include "vellble/decoder/decode_result.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "decoder/test_store.hpp"
#include "support/hex.hpp"
#include "support/time_zone.hpp"
#include "vellble/decoder/decode_set.hpp"

namespace vellble::BLEDecoder {
namespace {

using namespace std::chrono;
using test::hex;
using test::ScopedTimeZone;
using test::testKey;

static_assert(RawDataType<DecodeResult>);

const ServiceUUID ff03{0xFF03};

// The tcID of 16 matches the unit record that the fixture writes. Changing one without the other
// leaves the store with no record for this message's unit.
testkit::Message resultMessage() {
    testkit::Message m;
    m.info = testkit::encode(testkit::UnitFields{.attr = 1, .directionBit = 1, .tcID = 16});
    m.roadSegment = testkit::encode(
        testkit::RoadSegmentFields{.meta = {.metaOrder = 1}, .roadID = 5, .speeds = {12, 11, 10}});
    m.travelTime = testkit::encode(
        testkit::TravelTimeFields{.travelDelay = 18, .freetext = testkit::utf16be("五股, 18 分")});
    // The events take 8, 14 and 4 bytes: a four-byte head each, plus two bytes for each character
    // of text. That makes the 26 bytes the frame boundary test counts on.
    m.events = testkit::encodeEvents(
        {{.meta = {.msgType = 1, .metaPirority = 2},
          .graph = 3,
          .freetext = testkit::utf16be("上工")},
         {.meta = {.metaPirority = 5}, .graph = 12, .freetext = testkit::utf16be("請繫安全帶")},
         {.graph = 7}});
    return m;
}

// Signs the message as it stands at the call, so changes made to it beforehand are covered by the
// signature.
DecodeSet setOf(const testkit::Message& message) {
    return testkit::assemble(ff03, message.payloads(testKey()));
}

class DecodeResultTest : public testing::Test {
  protected:
    void SetUp() override {
        store.writeTestKey();
        store.writeUnits({test::unitRecord(16, true, true)});
    }
    test::TestStore store;
};

TEST_F(DecodeResultTest, DecodesEveryPartOfAFullSet) {
    const auto message = resultMessage();
    const auto bodies = message.bodies(testKey());
    const auto now = system_clock::now();
    const DecodeResult result = setOf(message).decode(now);

    EXPECT_EQ(result.uuid(), ff03);
    EXPECT_EQ(result.tcInfo().bttcID(), 16);
    EXPECT_TRUE(result.crypto().isValidData(store));
    ASSERT_TRUE(result.roadSegment());
    // Speeds are packed two to a byte, so three of them fill two bytes and the unused half reads
    // back as a fourth speed of 0.
    EXPECT_EQ(result.roadSegment()->_speeds(), (std::vector<std::int64_t>{12, 11, 10, 0}));
    ASSERT_TRUE(result.travelTime());
    EXPECT_EQ(result.travelTime()->text(), "五股, 18 分");
    ASSERT_EQ(result.events().size(), 3u);
    EXPECT_EQ(result.events()[0].text(), "上工");
    EXPECT_EQ(result.events()[1].pirorityType(), Event::Piroity::交通宣導訊息);
    EXPECT_EQ(result.events()[2].content().graph, 7);
    EXPECT_EQ(result.receiveTime(), now);

    Bytes full, signedBytes;
    for (std::size_t i = 0; i < 10; ++i) {
        append(full, bodies[i]);
        // Index i holds order i + 1, so 1 and 2 are the frames of orders 2 and 3. They carry the
        // signature, which cannot cover itself, and are left out of the signed bytes.
        if (i != 1 && i != 2) append(signedBytes, bodies[i]);
    }
    EXPECT_EQ(result.fullData(), full);
    EXPECT_EQ(result.crypto().allData(), signedBytes);

    const Info info = result.info(store);
    EXPECT_EQ(info["uuid"], "FF03");
    EXPECT_EQ(info["info"], result.tcInfo().info(store));
    EXPECT_EQ(info["crypto"], result.crypto().info(store));
    EXPECT_EQ(info["roadSegment"], result.roadSegment()->info());
    EXPECT_EQ(info["travelTime"], result.travelTime()->info());
    ASSERT_EQ(info["events"].size(), 3u);
    EXPECT_EQ(info["events"][1], result.events()[1].info());
    // Six keys are checked above; the seventh is receiveTime.
    EXPECT_EQ(info.size(), 7u);

    const std::string description = result.description(store);
    EXPECT_EQ(description.find(','), std::string::npos);
    std::string json = result.json(store);
    // The exchange covers the whole text, so a comma inside a string value becomes a line feed
    // just like one between fields.
    for (char& c : json)
        if (c == ',') c = '\n';
    EXPECT_EQ(description, json);
}

TEST_F(DecodeResultTest, PartsThatCannotBeReadAreLeftOut) {
    auto message = resultMessage();
    // Both parts are one byte short of their fixed fields, which take three bytes in a road
    // segment and four in a travel time. Such a part is left out and the rest still decodes, with
    // a valid signature.
    message.roadSegment = hex("00 01");
    message.travelTime = hex("80 21 35");
    message.events.clear();
    const DecodeResult result = setOf(message).decode();
    EXPECT_FALSE(result.roadSegment());
    EXPECT_FALSE(result.travelTime());
    EXPECT_TRUE(result.events().empty());
    EXPECT_TRUE(result.crypto().isValidData(store));
    const Info info = result.info(store);
    // An absent part keeps its key with an empty object or array, so readers of the JSON find the
    // same keys either way.
    EXPECT_EQ(info["roadSegment"], Info::object());
    EXPECT_EQ(info["travelTime"], Info::object());
    EXPECT_EQ(info["events"], Info::array());
    EXPECT_NE(result.json(store).find(R"("roadSegment":{},"travelTime":{},"events":[])"),
              std::string::npos);
}

TEST_F(DecodeResultTest, FailsWithoutEveryFrameOrWithShortInfoOrSignature) {
    const auto message = resultMessage();
    auto payloads = message.payloads(testKey());
    // Drops order 4, the road segment. An unreadable road segment is tolerated, but a missing
    // frame fails the whole decode.
    payloads.erase(payloads.begin() + 3);
    EXPECT_THROW(testkit::assemble(ff03, payloads).decode(), GenericDecodeError);

    auto shortInfo = message;
    // The info part is eight bytes long, and seven are too few. Unlike the road segment, it is
    // required, so the decode throws.
    shortInfo.info.pop_back();
    try {
        setOf(shortInfo).decode();
        // Reached when nothing was thrown. The try block is used in place of EXPECT_THROW so that
        // the error's fields can be checked.
        ADD_FAILURE() << "decoded a 7-byte info part";
    } catch (const CStructDecodeError& e) {
        EXPECT_EQ(e.type(), "BTInfo");
        EXPECT_EQ(e.offset(), 0);
        EXPECT_EQ(e.data(), shortInfo.info);
    }

    const Bytes signature = message.signature(testKey());
    // Cuts the signature or pads it with 0xAB to the given size before the frames are built.
    const auto withSignature = [&](std::size_t size) {
        Bytes part = signature;
        part.resize(size, 0xAB);
        return testkit::assemble(ff03, message.payloads(part)).decode();
    };
    EXPECT_THROW(withSignature(31), GenericDecodeError);
    EXPECT_TRUE(withSignature(32).crypto().isValidData(store));
    // Eight filler bytes follow the 32 of the signature, and the check still succeeds, so bytes
    // past the first 32 have no effect on it.
    EXPECT_TRUE(withSignature(40).crypto().isValidData(store));
}

// Each event starts with a length byte that counts the whole event, head included, and the next
// event starts where it ends. The walk has to finish exactly at the end of the part; otherwise the
// whole decode throws and no events are returned.
TEST_F(DecodeResultTest, WalksTheEventsPartToItsExactEnd) {
    enum Outcome { decodes, parseFail, generic };
    struct Case {
        const char* what;
        const char* events;
        Outcome outcome;
        std::size_t count;
    };
    // In the second row, 6 and 4 add up to the ten bytes given. With one to three bytes left there
    // is no room for a four-byte head, which gives CStructDecodeError. With a whole head present
    // but a length below 4 or beyond the remaining bytes, as with 5 where 4 remain, the error is
    // GenericDecodeError.
    const Case cases[] = {
        {"no events", "", decodes, 0},
        {"lengths 6 and 4", "06 00 00 01 00 41 04 00 00 02", decodes, 2},
        {"one event filling the part", "08 80 40 03 4E 0A 5D E5", decodes, 1},
        {"a trailing zero byte", "06 00 00 01 00 41 04 00 00 02 00", parseFail, 0},
        {"three bytes left over", "04 00 00 01 04 00 00", parseFail, 0},
        {"trailing zero fill", "04 00 00 01 00 00 00 00", generic, 0},
        {"length 1", "04 00 00 01 01 00 00 00", generic, 0},
        {"length 2", "02 00 00 01 00 00 00 00", generic, 0},
        {"length 3", "03 00 00 01 00 00 00 00", generic, 0},
        {"overrun by one", "04 00 00 01 05 00 00 00", generic, 0},
        {"length 10 in 8 bytes", "0A 00 00 01 00 41 00 42", generic, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto message = resultMessage();
        message.events = hex(c.events);
        const DecodeSet set = setOf(message);
        switch (c.outcome) {
            case decodes: {
                const auto result = set.decode();
                EXPECT_EQ(result.events().size(), c.count);
                EXPECT_TRUE(result.crypto().isValidData(store));
                break;
            }
            case parseFail:
                EXPECT_THROW(set.decode(), CStructDecodeError);
                break;
            case generic:
                EXPECT_THROW(set.decode(), GenericDecodeError);
                break;
        }
    }
}

TEST_F(DecodeResultTest, EventsMayCrossFrameBoundaries) {
    const auto message = resultMessage();
    const auto whole = setOf(message).decode();
    ASSERT_EQ(message.events.size(), 26u);
    // The cuts are the sizes of orders 6 to 9, and order 10 takes the rest. With 3, 0, 17 and 2,
    // the first event is split after three bytes, the second after twelve, and order 10 gets the
    // last four bytes. The events must come out the same however the frames divide them.
    for (const std::array<std::size_t, 4> cuts :
         {std::array<std::size_t, 4>{0, 0, 0, 0}, {1, 1, 1, 1}, {3, 0, 17, 2}, {0, 0, 0, 26}}) {
        SCOPED_TRACE(testing::Message()
                     << cuts[0] << " " << cuts[1] << " " << cuts[2] << " " << cuts[3]);
        auto cut = message;
        cut.eventsCuts = cuts;
        const auto result = setOf(cut).decode();
        EXPECT_EQ(result.events(), whole.events());
        EXPECT_TRUE(result.crypto().isValidData(store));
    }
}

// The result's parts share one buffer: copies taken out of it stay whole when
// the result is gone, and the set going on to other frames changes none of it
// (the sanitizer build reads freed memory as a failure).
TEST_F(DecodeResultTest, PartsTakenOutOfAResultOutliveItAndTheSet) {
    const auto message = resultMessage();
    // Held in optionals so that reset can end their lifetimes before the checks.
    std::optional<DecodeSet> set = setOf(message);
    std::optional<DecodeResult> result = set->decode();
    const DecodeResult copy = *result;
    const Event event = result->events()[0];
    const TravelTime travelTime = *result->travelTime();
    const PushRoadSegmentSpeed roadSegment = *result->roadSegment();
    const Crypto crypto = result->crypto();
    const SharedBytes full = result->fullData();

    // These replace the bodies of orders 5 and 6 in the set after decoding. A result that still
    // looked into the set's own frames would change with them.
    set->append(BTOrderHeader{.order = 5}, hex("80 21 35 0C 00 41"));
    set->append(BTOrderHeader{.order = 6}, hex("04 00 00 01"));
    result.reset();
    set.reset();

    EXPECT_EQ(event.text(), "上工");
    EXPECT_EQ(travelTime.text(), "五股, 18 分");
    EXPECT_EQ(roadSegment._speeds(), (std::vector<std::int64_t>{12, 11, 10, 0}));
    EXPECT_TRUE(crypto.isValidData(store));
    EXPECT_EQ(full, copy.fullData());
    EXPECT_EQ(copy.events()[0], event);
    // The copy's receive time is passed in so that the two results cannot differ by the clock.
    EXPECT_EQ(copy, setOf(message).decode(copy.receiveTime()));
}

TEST_F(DecodeResultTest, ShowsTheReceiveTimeAsLocalHoursAndMinutes) {
    // POSIX zone strings count westward, so CST-8 is eight hours ahead of UTC.
    const ScopedTimeZone zone("CST-8");
    const DecodeSet set = setOf(resultMessage());
    const auto day = sys_days{year{2026} / 12 / 20};
    // 06:05:59 UTC is 14:05:59 local time; the seconds are dropped, not rounded. The next line
    // uses 16:05 UTC on the day before, which is 00:05 local time.
    EXPECT_EQ(set.decode(day + 6h + 5min + 59s).info(store)["receiveTime"], "14:05");
    EXPECT_EQ(set.decode(day - 8h + 5min).info(store)["receiveTime"], "00:05");

    const auto before = system_clock::now();
    // Without an argument, decode takes the current time, so the result must fall between two
    // readings of the clock.
    const auto result = set.decode();
    EXPECT_LE(before, result.receiveTime());
    EXPECT_LE(result.receiveTime(), system_clock::now());
}

TEST_F(DecodeResultTest, FormsWithoutAStoreUseTheSharedOne) {
    const auto result = setOf(resultMessage()).decode();
    // The override comes after decoding, which shows that the store is looked up when info is
    // called.
    const test::SharedStoreOverride shared(store);
    EXPECT_EQ(result.info(), result.info(store));
    // The literal values keep the comparison above from passing on two forms that agree but both
    // lack the store's data.
    EXPECT_EQ(result.info()["crypto"]["isValid"], true);
    EXPECT_EQ(result.info()["info"]["isJudgement"], true);
}

}  // namespace
}  // namespace vellble::BLEDecoder
