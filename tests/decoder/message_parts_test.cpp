// The parts of a message that need no reference data: road segment speeds,
// travel time and single events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/hex.hpp"
#include "vellble/decoder/event.hpp"
#include "vellble/decoder/push_road_segment_speed.hpp"
#include "vellble/decoder/travel_time.hpp"

namespace vellble::BLEDecoder {
namespace {

using test::hex;

// These are checked at compile time, so a decoder that stops meeting either concept breaks the
// build before a test can run.
static_assert(CStructDecodable<PushRoadSegmentSpeed> && CStructDecodable<TravelTime> &&
              CStructDecodable<Event>);
static_assert(RawDataType<PushRoadSegmentSpeed> && RawDataType<TravelTime> && RawDataType<Event>);

// `first` (the leading values, joined with ", ") followed by zeros up to 30 values.
std::string thirtyValues(std::string first, int count) {
    // `count` must equal the number of values already in `first`, because the text itself is not
    // counted. With `count` 4 the loop adds 26 times ", 0"; with an empty `first` and `count` 0
    // the first zero goes in without a separator, so the result starts with "0" and not ", 0".
    for (int i = count; i < 30; ++i) first += i == 0 ? "0" : ", 0";
    return first;
}

TEST(PushRoadSegmentSpeed, ReadsTwoSpeedsPerByteLowHalfFirst) {
    // The header's meta 0x80 0xA3 gives msgType 1, metaOrder 3, metaPirority 5.
    const auto part = PushRoadSegmentSpeed::decode(hex("80 A3 FF 21 0F"), ByteOrder::big, 0);
    // The road id is the low seven bits of its byte, so 0xFF gives 127 and not 255.
    EXPECT_EQ(part.content().roadID, 127);
    // `_speeds()` holds just the values carried after the three header bytes: 0x21 gives 1 then 2,
    // and 0x0F gives 15 then 0. The last 0 is therefore a carried value, not padding.
    EXPECT_EQ(part._speeds(), (std::vector<std::int64_t>{1, 2, 15, 0}));
    const auto speeds = part.speeds();
    EXPECT_EQ(speeds.size(), 30u);
    EXPECT_EQ(speeds[0], 1);
    EXPECT_EQ(speeds[2], 15);
    // Index 4 is the first padded value, since two speed bytes fill only indexes 0 to 3.
    EXPECT_EQ(speeds[4], 0);
    // The JSON is compared as text, so the order of the keys and the joining of the speeds into
    // one string are both fixed here. The string is built from the padded thirty values, not from
    // the four carried.
    EXPECT_EQ(
        part.json(),
        R"({"type":"PushRoadSegmentSpeed","content":{"msgType":1,"metaOrder":3,"metaPirority":5,)"
        R"("roadID":127,"speeds":")" +
            thirtyValues("1, 2, 15, 0", 4) + "\"}}");
    // The JSON text has commas between its keys and between the speeds; the description must have
    // none left of either kind.
    EXPECT_EQ(part.description().find(','), std::string::npos);
}

TEST(PushRoadSegmentSpeed, PadsToThirtyAndKeepsEveryValueCarried) {
    // A part that is just the header is valid: it carries no speeds, and the padded form is then
    // thirty zeros.
    const auto empty = PushRoadSegmentSpeed::decode(hex("00 00 05"), ByteOrder::big, 0);
    EXPECT_TRUE(empty._speeds().empty());
    EXPECT_EQ(empty.speeds(), (std::array<std::int64_t, 30>{}));
    EXPECT_EQ(empty.info()["content"]["speeds"], thirtyValues("", 0));

    Bytes part = hex("00 00 01");
    // Both halves of byte i hold i & 0x0F, so the order of the halves does not matter here. From i
    // = 16 the shift runs past a byte and the cast drops the excess: i = 19 gives 0x133, stored as
    // 0x33.
    for (std::uint8_t i = 0; i < 20; ++i)
        part.push_back(static_cast<std::uint8_t>(i << 4 | (i & 0x0F)));
    const auto twenty = PushRoadSegmentSpeed::decode(part, ByteOrder::big, 0);
    ASSERT_EQ(twenty._speeds().size(), 40u);
    EXPECT_EQ(twenty._speeds()[39], 19 & 0x0F);
    // The padded form has a fixed size of thirty, so the last ten of these forty values can be
    // read through `_speeds()` only. Index 29 is the high half of byte 14 and gives 14.
    const auto speeds = twenty.speeds();
    for (std::size_t i = 0; i < 30; ++i)
        EXPECT_EQ(speeds[i], static_cast<std::int64_t>((i / 2) & 0x0F)) << i;

    // Read at an offset: the speed bytes are those after the header.
    const auto shifted = PushRoadSegmentSpeed::decode(hex("EE 00 00 02 21"), ByteOrder::big, 1);
    EXPECT_EQ(shifted.content().roadID, 2);
    EXPECT_EQ(shifted._speeds(), (std::vector<std::int64_t>{1, 2}));
}

TEST(PushRoadSegmentSpeed, FailsOnAPartShorterThanItsHeader) {
    // The header takes three bytes from the offset on: two bytes are too few, and so are three
    // bytes read from offset 1. A negative offset must fail too, even though the buffer is long
    // enough.
    EXPECT_THROW(PushRoadSegmentSpeed::decode(hex("00 00"), ByteOrder::big, 0), CStructDecodeError);
    EXPECT_THROW(PushRoadSegmentSpeed::decode(hex("00 00 00"), ByteOrder::big, 1),
                 CStructDecodeError);
    EXPECT_THROW(PushRoadSegmentSpeed::decode(hex("00 00 00"), ByteOrder::big, -1),
                 CStructDecodeError);
}

TEST(TravelTime, ReadsHeaderAndText) {
    // 0x21 splits into priority 1 (top three bits) and order 1 (low five). 0x35 gives average
    // speed 5 from its low half and level of service 3 from the bits above. 0x0C is the delay of
    // 12, and the last four bytes are two UTF-16BE characters.
    const auto part = TravelTime::decode(hex("80 21 35 0C 8D EF 6C C1"), ByteOrder::big, 0);
    EXPECT_EQ(part.travelDelay(), 12);
    EXPECT_EQ(part.text(), "路況");
    EXPECT_EQ(part.json(),
              R"({"type":"TravelTime","content":{"msgType":1,"metaOrder":1,"metaPirority":1,)"
              R"("averageSpeed":5,"levelOfService":3,"travelDelay":12,"freeText":"路況"}})");

    // With no bytes after the header the text is an empty string, not a missing one, so `freeText`
    // stays in the info. This differs from text that fails to decode, tested below.
    const auto bare = TravelTime::decode(hex("00 00 00 FF"), ByteOrder::big, 0);
    EXPECT_TRUE(bare.freetext().empty());
    EXPECT_EQ(bare.text(), "");
    EXPECT_EQ(bare.travelDelay(), 255);
    EXPECT_EQ(bare.info()["content"]["freeText"], "");
}

TEST(TravelTime, KeepsTextThatDoesNotDecodeButLeavesItOutOfInfo) {
    // The three tails fail for different reasons: an odd number of bytes, a high surrogate with
    // nothing after it, and a low surrogate with no high one before it.
    for (const char* tail : {"8D EF 6C", "D8 3D", "DC 00 00 41"}) {
        SCOPED_TRACE(tail);
        const Bytes text = hex(tail);
        Bytes part = hex("00 00 00 00");
        append(part, text);
        const auto decoded = TravelTime::decode(part, ByteOrder::big, 0);
        // The raw bytes stay available unchanged when the text cannot be decoded.
        EXPECT_EQ(decoded.freetext(), text);
        EXPECT_EQ(decoded.text(), std::nullopt);
        EXPECT_FALSE(decoded.info()["content"].contains("freeText"));
        // The six keys left are the three meta fields, the two road performance fields and the
        // delay.
        EXPECT_EQ(decoded.info()["content"].size(), 6u);
    }
    EXPECT_THROW(TravelTime::decode(hex("00 00 00"), ByteOrder::big, 0), CStructDecodeError);
}

TEST(Event, ReadsOneEventWithItsText) {
    // The length byte counts the whole event: 8 is four header bytes plus four bytes of text. 0x40
    // is priority 2 with order 0.
    const auto event = Event::decode(hex("08 80 40 03 4E 0A 5D E5"), ByteOrder::big, 0);
    EXPECT_EQ(event.length(), 8);
    EXPECT_EQ(event.type(), 1);
    EXPECT_EQ(event.content().meta.metaOrder, 0);
    EXPECT_EQ(event.pirority(), 2);
    EXPECT_EQ(event.pirorityType(), Event::Piroity::壅塞告警訊息);
    EXPECT_EQ(event.content().graph, 3);
    EXPECT_EQ(event.text(), "上工");
    // An event's info is flat, without the `content` object of the other two parts, and its `type`
    // is a number, not a class name.
    EXPECT_EQ(
        event.json(),
        R"({"type":1,"length":8,"msgType":1,"metaOrder":0,"metaPirority":2,"freeText":"上工","graph":3})");

    // Length 4 is the smallest valid one: the header alone, with empty text.
    const auto bare = Event::decode(hex("04 00 00 07"), ByteOrder::big, 0);
    EXPECT_TRUE(bare.freetext().empty());
    EXPECT_EQ(bare.text(), "");
    EXPECT_EQ(bare.pirorityType(), Event::Piroity::重大交通訊息);
    EXPECT_EQ(bare.content().graph, 7);

    // A second event read at its own offset sees only its own bytes.
    const Bytes two = hex("06 00 20 01 00 41 04 00 A0 02");
    // The first event takes six bytes, so the second starts at offset 6. Its 0xA0 gives priority
    // 5, and its length of 4 leaves no room for text.
    const auto second = Event::decode(two, ByteOrder::big, 6);
    EXPECT_EQ(second.pirority(), 5);
    EXPECT_EQ(second.content().graph, 2);
    EXPECT_TRUE(second.freetext().empty());
}

TEST(Event, MapsEveryPriorityCode) {
    // The index is the raw code. Codes 4, 6 and 7 have no named value and must map to nothing.
    const std::optional<Event::Piroity> expected[8] = {
        Event::Piroity::重大交通訊息,
        Event::Piroity::一般事件訊息,
        Event::Piroity::壅塞告警訊息,
        Event::Piroity::旅行時間訊息,
        std::nullopt,
        Event::Piroity::交通宣導訊息,
        std::nullopt,
        std::nullopt,
    };
    for (std::uint8_t code = 0; code < 8; ++code) {
        SCOPED_TRACE(int(code));
        // The low five bits are all set, so a priority that took in order bits would show. Code 5
        // gives 0xBF, read as priority 5 and order 31.
        const Bytes part{4, 0x80, static_cast<std::uint8_t>(code << 5 | 0x1F), 0};
        const auto event = Event::decode(part, ByteOrder::big, 0);
        // The number is kept even for a code that has no named value.
        EXPECT_EQ(event.pirority(), code);
        EXPECT_EQ(event.pirorityType(), expected[code]);
        EXPECT_EQ(event.content().meta.metaOrder, 31);
        EXPECT_EQ(event.info()["metaPirority"], code);
        EXPECT_EQ(fromRaw<Event::Piroity>(code), expected[code]);
        // Dereferencing an empty optional is undefined, so unnamed codes skip the way back.
        if (expected[code]) {
            EXPECT_EQ(rawValue(*expected[code]), code);
        }
    }
    // Values outside a byte must not be cut down first: 256 would become 0, which is a named code.
    EXPECT_EQ(fromRaw<Event::Piroity>(-1), std::nullopt);
    EXPECT_EQ(fromRaw<Event::Piroity>(256), std::nullopt);
    EXPECT_EQ(name(Event::Piroity::交通宣導訊息), "交通宣導訊息");
}

TEST(Event, FailsOnLengthsOutsideThePart) {
    struct Case {
        const char* part;
        std::int64_t offset;
        // Too few bytes for the header gives a `CStructDecodeError` carrying the offset. A header
        // that was read but whose length is under 4 or runs past the end gives the generic error.
        bool isParseFail;  // otherwise the generic error
    };
    const Case cases[] = {
        {"0A 00 00 00 00 00 00 00", 0, false},  // runs past the end
        {"03 00 00 00 00 00 00 00", 0, false},  // shorter than its header
        {"00 00 00 00", 0, false},              // a zero never stalls the walk
        {"01 00 00 00", 0, false},
        {"00 00 00 00 00 00 00", 5, true},  // fewer than 4 bytes left
        {"04 00 00", 0, true},
        {"", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        try {
            Event::decode(hex(c.part), ByteOrder::big, c.offset);
            ADD_FAILURE() << "decoded a malformed event";
        } catch (const CStructDecodeError& e) {
            EXPECT_TRUE(c.isParseFail);
            EXPECT_EQ(e.offset(), c.offset);
        } catch (const GenericDecodeError&) {
            EXPECT_FALSE(c.isParseFail);
        }
    }
    // Ending exactly at the end of the part is fine.
    EXPECT_EQ(Event::decode(hex("00 00 06 00 00 00 00 41"), ByteOrder::big, 2).text(), "A");
}

TEST(Event, TextThatDoesNotDecodeIsEmptyInInfo) {
    // Length 7 leaves three bytes of text, an odd number, so decoding fails while the raw bytes
    // are kept.
    const auto event = Event::decode(hex("07 00 00 00 4E 0A 5D"), ByteOrder::big, 0);
    EXPECT_EQ(event.freetext(), hex("4E 0A 5D"));
    EXPECT_EQ(event.text(), std::nullopt);
    // Unlike `TravelTime`, which drops the key, an event keeps `freeText` as an empty string, so
    // the info still has all seven keys.
    EXPECT_EQ(event.info()["freeText"], "");
    EXPECT_EQ(event.info().size(), 7u);
}

}  // namespace
}  // namespace vellble::BLEDecoder
