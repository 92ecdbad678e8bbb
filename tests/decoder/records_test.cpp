/*
 * Decodes fixed-layout records from hand-written bytes and compares the fields with values worked
 * out by hand. One test runs the same size, default and short-buffer checks over a list of record
 * types; the rest take single records and pin down their bit fields, byte order, offsets and info
 * text. The meta header is embedded in three larger records, so it is checked through each of them
 * and against its own decoding. Each test builds its own buffers, so none depends on another
 * having run.
 */
#include "vellble/decoder/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/hex.hpp"

namespace vellble {
namespace {

using test::hex;

static_assert(CStructDecodable<BTOrderHeader> && CStructDecodable<BTInfo> &&
              CStructDecodable<BTRoadSegment> && CStructDecodable<BTRoadPerformance> &&
              CStructDecodable<BTTravelTime> && CStructDecodable<BTEvent>);

// Runs `check` once for every record type read from a buffer.
template <class Check>
void forEveryRecord(Check check) {
    // The record type appears in no argument and cannot be deduced, so it is named through
    // `template operator()`. A new record type gets the common checks only once it is added to
    // this list.
    check.template operator()<BTOrderHeader>();
    check.template operator()<BTMetaHeader>();
    check.template operator()<BTInfo>();
    check.template operator()<BTRoadSegment>();
    check.template operator()<BTRoadPerformance>();
    check.template operator()<BTTravelTime>();
    check.template operator()<BTEvent>();
}

TEST(Records, SizesDefaultsAndShortBuffers) {
    // These are sizes in the buffer, in bytes. The buffers below are built from them, so a changed
    // layout must stop the build here first.
    static_assert(BTOrderHeader::wireSize == 1 && BTMetaHeader::wireSize == 2 &&
                  BTInfo::wireSize == 8 && BTRoadSegment::wireSize == 3 &&
                  BTRoadPerformance::wireSize == 1 && BTTravelTime::wireSize == 4 &&
                  BTEvent::wireSize == 4);
    forEveryRecord([]<class T>() {
        SCOPED_TRACE(std::string(T::typeName));
        const Bytes zeros(T::wireSize, 0);
        EXPECT_EQ(decode<T>(zeros, ByteOrder::big, 0), T{}) << "all-zero bytes give the default";
        // The zero check alone would also pass for a decoder that read nothing; all-one bytes must
        // change at least one field.
        const Bytes ones(T::wireSize, 0xFF);
        EXPECT_NE(decode<T>(ones, ByteOrder::big, 0), T{});
        EXPECT_THROW(decode<T>(Bytes{}, ByteOrder::big, 0), CStructDecodeError);
        try {
            // One byte short is the tightest failing size. For the one-byte `BTOrderHeader` this
            // buffer is empty.
            decode<T>(Bytes(T::wireSize - 1, 0xFF), ByteOrder::big, 0);
            ADD_FAILURE() << "read a record from a buffer one byte short";
        } catch (const CStructDecodeError& e) {
            // The error carries the record's type name, the whole buffer and the requested offset.
            EXPECT_EQ(e.type(), T::typeName);
            EXPECT_EQ(e.data(), Bytes(T::wireSize - 1, 0xFF));
            EXPECT_EQ(e.offset(), 0);
        }
    });
}

TEST(Records, InfoReadsBitFieldsAndBigEndianWords) {
    // The attribute is the high half of 0x50, which is 5, and the direction is the top bit of
    // 0x80. Three two-byte words follow: 0x0010 is 16, 0x0020 is 32 and 0x012C is 300.
    const Bytes data = hex("50 80 00 10 00 20 01 2C");
    const BTInfo big = decode<BTInfo>(data, ByteOrder::big, 0);
    EXPECT_EQ(big.attr, 5);
    EXPECT_EQ(big.directionBit, 1);
    EXPECT_EQ(big.mileage, 16);
    EXPECT_EQ(big.battery, 32);
    EXPECT_EQ(big.tcID, 300);

    // The byte order affects the two-byte words only: 01 2C now reads as 0x2C01.
    const BTInfo little = decode<BTInfo>(data, ByteOrder::little, 0);
    EXPECT_EQ(little.tcID, 0x2C01);
    EXPECT_EQ(little.mileage, 0x1000);
    EXPECT_EQ(little.battery, 0x2000);
    EXPECT_EQ(little.attr, 5) << "bit-field bytes are never swapped";
    EXPECT_EQ(little.directionBit, 1);

    // Reserved bits are carried but never show in the fields.
    const BTInfo reserved = decode<BTInfo>(hex("0F 7F 00 00 00 00 00 00"), ByteOrder::big, 0);
    // 0x0F sets just the low half of the first byte and 0x7F just the low seven bits of the
    // second, so both fields stay 0.
    EXPECT_EQ(reserved.attr, 0);
    EXPECT_EQ(reserved.directionBit, 0);
    EXPECT_EQ(decode<BTInfo>(hex("F0 80 00 00 00 00 FF FF"), ByteOrder::big, 0).attr, 15);
}

TEST(Records, InfoAtAnOffset) {
    try {
        decode<BTInfo>(hex("50 80 00 10 00 20 01"), ByteOrder::big, 0);
        ADD_FAILURE() << "read 8 bytes from 7";
    } catch (const CStructDecodeError& e) {
        EXPECT_EQ(e.offset(), 0);
        EXPECT_EQ(e.type(), "BTInfo");
    }
    // The leading 0xFF must be skipped: if the offset were ignored, the attribute would be 15 and
    // not 5.
    const BTInfo shifted = decode<BTInfo>(hex("FF 50 80 00 10 00 20 01 2C"), ByteOrder::big, 1);
    EXPECT_EQ(shifted, decode<BTInfo>(hex("50 80 00 10 00 20 01 2C"), ByteOrder::big, 0));
    EXPECT_EQ(shifted.tcID, 300);
}

TEST(Records, MetaHeaderBits) {
    struct Case {
        const char* bytes;
        int msgType, metaOrder, metaPirority;
    };
    // The first byte gives only its top bit; the second splits into three priority bits and five
    // order bits, so 0xA3 (101 00011) is priority 5, order 3. "00 1F" and "00 E0" each fill one
    // field completely and leave the other at 0, which fixes the border between them.
    for (const Case& c : {Case{"80 A3", 1, 3, 5}, Case{"7F 00", 0, 0, 0}, Case{"FF FF", 1, 31, 7},
                          Case{"00 1F", 0, 31, 0}, Case{"00 E0", 0, 0, 7}}) {
        SCOPED_TRACE(c.bytes);
        // The meta header is read inside the larger records; check it through each.
        const Bytes meta = hex(c.bytes);
        // Zeros pad the meta bytes to each record's size. In an event the length byte comes first,
        // so its meta header starts one byte later.
        const BTRoadSegment segment =
            decode<BTRoadSegment>(hex(std::string(c.bytes) + " 00"), ByteOrder::big, 0);
        const BTTravelTime travel =
            decode<BTTravelTime>(hex(std::string(c.bytes) + " 00 00"), ByteOrder::big, 0);
        const BTEvent event =
            decode<BTEvent>(hex("04 " + std::string(c.bytes) + " 00"), ByteOrder::big, 0);
        for (const BTMetaHeader& m : {segment.meta, travel.meta, event.meta}) {
            EXPECT_EQ(m.msgType, c.msgType);
            EXPECT_EQ(m.metaOrder, c.metaOrder);
            EXPECT_EQ(m.metaPirority, c.metaPirority);
            EXPECT_EQ(m, decode<BTMetaHeader>(meta, ByteOrder::big, 0));
        }
    }
}

TEST(Records, RoadSegmentAndItsInfo) {
    const BTRoadSegment segment = decode<BTRoadSegment>(hex("80 A3 FF"), ByteOrder::big, 0);
    EXPECT_EQ(segment.roadID, 127);
    // The top bit of the road byte is not part of the id, so 0x80 gives 0.
    EXPECT_EQ(decode<BTRoadSegment>(hex("00 00 80"), ByteOrder::big, 0).roadID, 0);
    // The meta fields are written at the same level as `roadID`, not in an object of their own.
    EXPECT_EQ(segment.info().dump(),
              R"({"msgType":1,"metaOrder":3,"metaPirority":5,"roadID":127})");
}

TEST(Records, RoadPerformanceBits) {
    struct Case {
        const char* byte;
        int averageSpeed, levelOfService;
    };
    // The speed is the low four bits and the level of service the three above them. The top bit
    // belongs to neither: 0x8A gives speed 10 and level 0.
    for (const Case& c :
         {Case{"F7", 7, 7}, Case{"8A", 10, 0}, Case{"0F", 15, 0}, Case{"70", 0, 7}}) {
        SCOPED_TRACE(c.byte);
        const auto p = decode<BTRoadPerformance>(hex(c.byte), ByteOrder::big, 0);
        EXPECT_EQ(p.averageSpeed, c.averageSpeed);
        EXPECT_EQ(p.levelOfService, c.levelOfService);
    }
}

TEST(Records, TravelTimeAndItsInfo) {
    // The record ends after four bytes; the text bytes behind it are ignored and do not show in
    // its info.
    const Bytes part = hex("80 21 35 0C 8D EF 6C C1");
    const BTTravelTime t = decode<BTTravelTime>(part, ByteOrder::big, 0);
    EXPECT_EQ(t.roadPerformance.averageSpeed, 5);
    EXPECT_EQ(t.roadPerformance.levelOfService, 3);
    EXPECT_EQ(t.travelDelay, 12);
    EXPECT_EQ(t.info().dump(), R"({"msgType":1,"metaOrder":1,"metaPirority":1,"averageSpeed":5,)"
                               R"("levelOfService":3,"travelDelay":12})");
}

TEST(Records, EventHeaderAndItsPlaceInTheEventsPart) {
    // Only the header is read here, and the length is taken as it stands.
    const BTEvent e = decode<BTEvent>(hex("08 80 40 03 4E 0A 5D E5"), ByteOrder::big, 0);
    EXPECT_EQ(e.length, 8);
    EXPECT_EQ(e.meta.msgType, 1);
    EXPECT_EQ(e.meta.metaOrder, 0);
    EXPECT_EQ(e.meta.metaPirority, 2);
    EXPECT_EQ(e.graph, 3);

    const Bytes eight = hex("01 02 03 04 05 06 07 08");
    // The event at offset 4 claims five bytes although four are left, and the record still
    // decodes. Comparing the length with the buffer is left to `Event::decode`.
    EXPECT_EQ(decode<BTEvent>(eight, ByteOrder::big, 4).length, 5);
    // Three bytes are left from offset 5, one fewer than the header needs.
    EXPECT_THROW(decode<BTEvent>(eight, ByteOrder::big, 5), CStructDecodeError);
}

TEST(Records, OrderHeaderText) {
    for (int order : {0, 1, 10, 255}) {
        // The order is the first byte alone, read as unsigned, so 255 stays 255 and the byte after
        // it has no effect.
        const Bytes frame{static_cast<std::uint8_t>(order), 0xAA};
        const BTOrderHeader h = decode<BTOrderHeader>(frame, ByteOrder::big, 0);
        EXPECT_EQ(h.order, order);
        EXPECT_EQ(h.description(), "order : " + std::to_string(order));
    }
}

}  // namespace
}  // namespace vellble
