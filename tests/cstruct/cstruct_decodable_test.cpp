/*
 * Checks decode<T>, which reads an integer or a record at a byte offset under a byte order code.
 * For a type with a wireSize it makes sure the bytes fit, builds the value with fromBytes and
 * passes it through toHost; a type with its own decode does all of this itself. Word, Pair and
 * Counted stand for a record with a conversion, one without, and a type that reads itself. Each
 * failure can be caught as DecodeFailure, and CStructDecodeError adds the buffer, the type name
 * and the offset.
 */
#include "vellble/cstruct/cstruct_decodable.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/hex.hpp"

namespace vellble {
namespace {

using test::hex;

// A code other than the named ones; the tests expect it to read like little and unknown, since
// only big reverses bytes.
constexpr ByteOrder kOutsideCodes = static_cast<ByteOrder>(7);

// A two-byte record with one 16-bit field, to see the generic reader copy the
// bytes first and convert them afterwards.
struct Word {
    // Fixes the extent of the span below, so fromBytes can index without a length check; the
    // reader must have compared the remaining bytes with it first.
    static constexpr std::size_t wireSize = 2;
    static constexpr std::string_view typeName = "Word";
    std::uint16_t value = 0;
    static Word fromBytes(std::span<const std::uint8_t, wireSize> b) {
        // Puts the low byte first: 12 34 becomes 0x3412, and for big endian toHost then turns it
        // into 0x1234. The shift and the OR are done in int, hence the cast back.
        return Word{static_cast<std::uint16_t>(b[0] | (b[1] << 8))};
    }
    // The namespace must be named, because inside the class this member hides the free function.
    Word toHost(ByteOrder order) const { return Word{vellble::toHost(value, order)}; }
    friend bool operator==(const Word&, const Word&) = default;
};

// A record without a toHost of its own: the value comes back unchanged.
struct Pair {
    static constexpr std::size_t wireSize = 2;
    static constexpr std::string_view typeName = "Pair";
    std::uint8_t first = 0;
    std::uint8_t second = 0;
    // Single bytes have no order, so there is nothing left to convert.
    static Pair fromBytes(std::span<const std::uint8_t, wireSize> b) { return Pair{b[0], b[1]}; }
    friend bool operator==(const Pair&, const Pair&) = default;
};

// A type that reads itself: a length byte followed by that many bytes.
struct Counted {
    Bytes body;
    static Counted decode(ByteView data, ByteOrder order, std::int64_t offset) {
        // Reading the length byte also checks the offset: a negative one, or one past the end,
        // throws here, before the next line converts it to an unsigned size.
        auto n = vellble::decode<std::uint8_t>(data, order, offset);
        auto start = static_cast<std::size_t>(offset) + 1;
        // Must come before subspan, which has no defined result past the end. For 05 AA, start is
        // 1 and n is 5, so 6 bytes are needed and 2 are there. The sum cannot wrap, as start is at
        // most the buffer's size and n at most 255.
        if (data.size() < start + n) throw GenericDecodeError();
        auto body = data.subspan(start, n);
        // Copies the bytes, since the view does not own them and the result may outlive the
        // buffer.
        return Counted{Bytes(body.begin(), body.end())};
    }
};

// Checked at compile time: Counted is decodable through its own decode without being Initable, and
// a plain int is neither listed nor accepted as Initable.
static_assert(Initable<std::uint8_t> && Initable<std::uint16_t> && Initable<std::uint32_t> &&
              Initable<std::uint64_t>);
static_assert(CStructDecodable<std::uint64_t> && CStructDecodable<Word> && CStructDecodable<Pair> &&
              CStructDecodable<Counted>);
static_assert(!Initable<int> && !Initable<Counted> && !CStructDecodable<std::string>);
static_assert(byteSwapped<std::uint32_t>(0x01020304u) == 0x04030201u);

TEST(CStructDecodable, IntegersFollowTheByteOrderCode) {
    struct Case {
        const char* bytes;
        ByteOrder order;
        std::uint64_t u16, u32, u64;
    };
    // The same eight bytes are read at each width from offset 0: 12 34 gives 0x1234 for big and
    // 0x3412 for every other code.
    const Case cases[] = {
        {"12 34 56 78 9A BC DE F0", ByteOrder::big, 0x1234, 0x12345678, 0x123456789ABCDEF0},
        {"12 34 56 78 9A BC DE F0", ByteOrder::little, 0x3412, 0x78563412, 0xF0DEBC9A78563412},
        {"12 34 56 78 9A BC DE F0", ByteOrder::unknown, 0x3412, 0x78563412, 0xF0DEBC9A78563412},
        {"12 34 56 78 9A BC DE F0", kOutsideCodes, 0x3412, 0x78563412, 0xF0DEBC9A78563412},
        {"FF 00 00 00 00 00 00 01", ByteOrder::big, 0xFF00, 0xFF000000, 0xFF00000000000001},
    };
    for (const Case& c : cases) {
        const Bytes data = hex(c.bytes);
        SCOPED_TRACE(std::string(c.bytes) + " code " + std::to_string(static_cast<int>(c.order)));
        EXPECT_EQ(decode<std::uint16_t>(data, c.order, 0), c.u16);
        EXPECT_EQ(decode<std::uint32_t>(data, c.order, 0), c.u32);
        EXPECT_EQ(decode<std::uint64_t>(data, c.order, 0), c.u64);
        EXPECT_EQ(decode<std::uint8_t>(data, c.order, 0), data[0]);
        // Offset 7 is the last byte of the buffer, the furthest place where one byte still fits.
        EXPECT_EQ(decode<std::uint8_t>(data, c.order, 7), data[7]);
    }
}

TEST(CStructDecodable, ToHostReversesIntegersOnlyForBigEndian) {
    // toHost works on a value already put together low byte first, so big endian means reversing
    // it, and any other code means leaving it alone.
    EXPECT_EQ(toHost(std::uint16_t{0x1234}, ByteOrder::big), 0x3412);
    EXPECT_EQ(toHost(std::uint32_t{0x12345678}, ByteOrder::big), 0x78563412u);
    EXPECT_EQ(toHost(std::uint64_t{0x0102030405060708}, ByteOrder::big), 0x0807060504030201u);
    EXPECT_EQ(toHost(std::uint8_t{0xAB}, ByteOrder::big), 0xAB);
    for (ByteOrder other : {ByteOrder::unknown, ByteOrder::little, kOutsideCodes}) {
        EXPECT_EQ(toHost(std::uint16_t{0x1234}, other), 0x1234);
        EXPECT_EQ(toHost(std::uint64_t{0x0102030405060708}, other), 0x0102030405060708u);
    }
}

TEST(CStructDecodable, RecordsAreCopiedThenBroughtIntoHostOrder) {
    const Bytes data = hex("00 12 34 56");
    // Offset 1 skips the leading 00, so the record is made from 12 34.
    EXPECT_EQ(decode<Word>(data, ByteOrder::big, 1), Word{0x1234});
    EXPECT_EQ(decode<Word>(data, ByteOrder::little, 1), Word{0x3412});
    EXPECT_EQ(decode<Pair>(data, ByteOrder::big, 2), (Pair{0x34, 0x56}));
    EXPECT_EQ(toHost(Pair{1, 2}, ByteOrder::big), (Pair{1, 2}));
    EXPECT_EQ(decode<Counted>(hex("02 AA BB"), ByteOrder::big, 0).body, hex("AA BB"));
}

TEST(CStructDecodable, ReadsOnlyWhereTheWholeRecordFits) {
    struct Case {
        std::size_t length;
        std::int64_t offset;
        bool fits;
    };
    // A 4-byte integer in buffers of various lengths.
    const Case cases[] = {
        {0, 0, false},
        {3, 0, false},
        {4, 0, true},
        {8, 4, true},
        {8, 5, false},
        {8, 8, false},
        {8, 9, false},
        {8, -1, false},
        {8, std::numeric_limits<std::int64_t>::min(), false},
        {8, std::numeric_limits<std::int64_t>::max(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length) + " offset " + std::to_string(c.offset));
        Bytes data(c.length);
        // The bytes count up from 1, so the value read shows where it came from: offset 4 gives 05
        // 06 07 08.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
        if (c.fits) {
            const auto at = static_cast<std::uint8_t>(c.offset + 1);
            // The first byte is widened before its shift, since a shift by 24 in int could reach
            // the sign bit; the others become unsigned through 1u, 2u and 3u.
            const std::uint32_t expected =
                (std::uint32_t{at} << 24) | ((at + 1u) << 16) | ((at + 2u) << 8) | (at + 3u);
            EXPECT_EQ(decode<std::uint32_t>(data, ByteOrder::big, c.offset), expected);
            continue;
        }
        try {
            decode<std::uint32_t>(data, ByteOrder::big, c.offset);
            ADD_FAILURE() << "read past the buffer";
        } catch (const CStructDecodeError& e) {
            // The error holds the whole buffer and the offset as it was passed in, negative ones
            // included, so a caller can report the exact request.
            EXPECT_EQ(e.data(), data);
            EXPECT_EQ(e.type(), "UInt32");
            EXPECT_EQ(e.offset(), c.offset);
            EXPECT_NE(std::string(e.what()).find("UInt32"), std::string::npos) << e.what();
        }
    }
}

TEST(CStructDecodable, EveryFailureIsADecodeFailure) {
    const Bytes shortBuffer = hex("01");
    EXPECT_THROW(decode<Word>(shortBuffer, ByteOrder::big, 0), DecodeFailure);
    // Counted fails in two places: here the length byte is read but promises five bytes where one
    // follows, and on the empty buffer below the length byte itself is not there.
    EXPECT_THROW(decode<Counted>(hex("05 AA"), ByteOrder::big, 0), DecodeFailure);
    EXPECT_THROW(decode<Counted>(Bytes{}, ByteOrder::big, 0), DecodeFailure);
    try {
        decode<Pair>(shortBuffer, ByteOrder::big, 0);
        ADD_FAILURE() << "no failure";
    } catch (const DecodeFailure& failure) {
        // The copy shares the details and stays whole.
        const auto* e = dynamic_cast<const CStructDecodeError*>(&failure);
        ASSERT_NE(e, nullptr);
        CStructDecodeError copy = *e;
        EXPECT_EQ(copy.type(), "Pair");
        EXPECT_EQ(copy.data(), shortBuffer);
        EXPECT_STREQ(copy.what(), e->what());
    }
}

}  // namespace
}  // namespace vellble
