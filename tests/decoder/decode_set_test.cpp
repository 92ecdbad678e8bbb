/*
 * Collects frames by order number and checks when a DecodeSet counts as full and which parts it
 * can give. A payload is split by extract into an order byte and a view of its body, and append
 * stores that body under its order, replacing an earlier one and reporting whether anything
 * changed. Each part is joined from its own orders: 1 for info, 2 and 3 for the signature, 4 for
 * the road segment, 5 for the travel time, and 6 to 10 for events. The helpers give the orders
 * different bodies, so a misplaced frame shows in the joined bytes.
 */
#include "vellble/decoder/decode_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/hex.hpp"

namespace vellble::BLEDecoder {
namespace {

using test::hex;

const ServiceUUID kFF01{0xFF01};

// A distinct, recognisable body for each order: order n gives n bytes 0xn0, 0xn1, ...
Bytes bodyOf(std::uint8_t order) {
    // Order 3 gives 30 31 32, and order 0 gives an empty body. Above 15 the cast keeps the low
    // byte, so the body for order 255 starts at F0.
    Bytes body;
    for (std::uint8_t i = 0; i < order; ++i)
        body.push_back(static_cast<std::uint8_t>(order * 16 + i));
    return body;
}

// Returns false both for a payload with no frame and for a frame that changes nothing. The frame
// views the payload, which must therefore live until append returns.
bool appendPayload(DecodeSet& set, const Bytes& payload) {
    auto frame = DecodeSet::extract(payload);
    if (!frame) return false;
    return set.append(frame->header, frame->data);
}

// Both ends are included: orders 2 to 3 give the five bytes 20 21 30 31 32.
Bytes joinedBodies(std::uint8_t first, std::uint8_t last) {
    Bytes out;
    for (std::uint8_t o = first; o <= last; ++o) append(out, bodyOf(o));
    return out;
}

DecodeSet fullSet() {
    DecodeSet set(kFF01);
    for (std::uint8_t o = 1; o <= 10; ++o) set.append(BTOrderHeader{o}, bodyOf(o));
    return set;
}

TEST(DecodeSet, ExtractSplitsOrderAndBody) {
    struct Case {
        const char* payload;
        int order;
        const char* body;
    };
    // The orders 0 and 255 show that extract does not limit the order to the ten that make up a
    // message.
    for (const Case& c : {Case{"05", 5, ""}, Case{"0A 01 02", 10, "01 02"}, Case{"00 FF", 0, "FF"},
                          Case{"FF 00 00 00", 255, "00 00 00"}}) {
        SCOPED_TRACE(c.payload);
        const Bytes payload = hex(c.payload);
        const auto frame = DecodeSet::extract(payload);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->header.order, c.order);
        EXPECT_EQ(Bytes(frame->data.begin(), frame->data.end()), hex(c.body));
        // Comparing addresses proves that nothing was copied, so a payload has to outlive the
        // frame extracted from it.
        EXPECT_EQ(frame->data.data(), payload.data() + 1) << "the body views the payload";
    }
    // An empty payload has no order byte, whereas a lone order byte is a frame with an empty body.
    EXPECT_FALSE(DecodeSet::extract(Bytes{}).has_value());
}

TEST(DecodeSet, AppendReportsWhetherTheSetChanged) {
    DecodeSet set(kFF01);
    struct Step {
        const char* payload;
        bool changed;
    };
    // The steps build on one another in a single set, so their sequence matters. The last one
    // finds order 4 still holding 01, untouched by the frame for order 5.
    const Step steps[] = {
        {"04", true},         // empty body, first for order 4
        {"04", false},        // the same empty body
        {"04 01 02", true},   // longer
        {"04 01 02", false},  // repeat
        {"04 01 03", true},   // same length, other bytes
        {"04 01", true},      // a prefix of what is held
        {"05 01", true},      // same bytes, other order
        {"04 01", false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.payload);
        EXPECT_EQ(appendPayload(set, hex(s.payload)), s.changed);
    }
    // The latest body wins even when it is shorter: order 4 went from 01 02 to 01 03 and then to
    // 01.
    EXPECT_EQ(set.dictionary().at(4), hex("01"));
    EXPECT_EQ(set.dictionary().at(5), hex("01"));
    EXPECT_EQ(set.insertedSet(), (std::set<std::uint8_t>{4, 5}));
    EXPECT_EQ(set.uuid(), kFF01);
}

TEST(DecodeSet, FullExactlyWhenTheTenthDistinctOrderArrives) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> arrivals;
        std::size_t fullAfter;  // number of arrivals after which the set is full
    };
    // In the shuffled row, the second 3 and the second 7 add nothing, so the tenth distinct order,
    // 8, is the twelfth arrival. In the last row, 0, 11 and 255 do not count towards the ten,
    // which moves the end to 13.
    const Case cases[] = {
        {"ascending", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10},
        {"descending", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 10},
        {"shuffled with repeats", {7, 3, 3, 10, 1, 7, 2, 9, 5, 4, 6, 8, 1}, 12},
        {"extra orders first", {0, 11, 255, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodeSet set(kFF01);
        for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
            set.append(BTOrderHeader{c.arrivals[i]}, bodyOf(c.arrivals[i]));
            // Checked after each arrival, so a set that is full too early fails, as does one that
            // stops being full when a repeat follows.
            EXPECT_EQ(set.isFull(), i + 1 >= c.fullAfter) << "after arrival " << i + 1;
        }
        ASSERT_TRUE(set.fullData().has_value());
        EXPECT_EQ(*set.fullData(), joinedBodies(1, 10)) << "whatever the arrival order";
    }
}

TEST(DecodeSet, TenOrdersWithoutOrderOneAreNotFull) {
    DecodeSet set(kFF01);
    // Order 0 stands in for order 1, so ten orders are stored but not the ten required. Counting
    // entries would wrongly call this set full.
    for (std::uint8_t o : std::initializer_list<std::uint8_t>{0, 2, 3, 4, 5, 6, 7, 8, 9, 10})
        set.append(BTOrderHeader{o}, bodyOf(o));
    EXPECT_EQ(set.insertedSet().size(), 10u);
    EXPECT_FALSE(set.isFull());
    EXPECT_FALSE(set.infoData().has_value());
    EXPECT_FALSE(set.fullData().has_value());
    // Parts whose own frames have arrived are available even though the set as a whole is not
    // full.
    EXPECT_EQ(set.signData(), joinedBodies(2, 3));
    EXPECT_EQ(set.eventsData(), joinedBodies(6, 10));
}

TEST(DecodeSet, PartsNeedAllTheirFrames) {
    DecodeSet set(kFF01);
    EXPECT_FALSE(set.infoData() || set.signData() || set.roadSegmentData() ||
                 set.travelTimeData() || set.eventsData() || set.fullData());

    set.append(BTOrderHeader{2}, bodyOf(2));
    EXPECT_FALSE(set.signData().has_value()) << "order 3 is missing";
    set.append(BTOrderHeader{3}, bodyOf(3));
    ASSERT_TRUE(set.signData().has_value());
    EXPECT_EQ(set.signData()->size(), 5u);
    EXPECT_EQ(*set.signData(), joinedBodies(2, 3));

    set.append(BTOrderHeader{4}, Bytes{});
    // An empty optional means that the frame has not arrived; an empty body means that it has
    // arrived with no bytes.
    ASSERT_TRUE(set.roadSegmentData().has_value()) << "an empty body is a present part";
    EXPECT_TRUE(set.roadSegmentData()->empty());

    for (std::uint8_t o : std::initializer_list<std::uint8_t>{6, 7, 8, 10})
        set.append(BTOrderHeader{o}, bodyOf(o));
    // The bodies on either side of the gap are not joined, since that would run unrelated event
    // bytes together.
    EXPECT_FALSE(set.eventsData().has_value()) << "order 9 is missing";
    set.append(BTOrderHeader{9}, bodyOf(9));
    EXPECT_EQ(set.eventsData(), joinedBodies(6, 10));
}

TEST(DecodeSet, FullSetPartsAndChangedFrames) {
    DecodeSet set = fullSet();
    set.append(BTOrderHeader{11}, hex("EE EE"));
    EXPECT_EQ(set.infoData(), bodyOf(1));
    EXPECT_EQ(set.roadSegmentData(), bodyOf(4));
    EXPECT_EQ(set.travelTimeData(), bodyOf(5));
    EXPECT_EQ(set.fullData(), joinedBodies(1, 10)) << "order 11 plays no part";

    const DecodeSet before = set;
    EXPECT_FALSE(set.append(BTOrderHeader{5}, bodyOf(5)));
    EXPECT_TRUE(set.append(BTOrderHeader{5}, hex("AB CD")));
    // Replacing a body never removes its order, so the set stays full, and fullData now holds two
    // bytes where order 5 had five.
    EXPECT_TRUE(set.isFull());
    EXPECT_EQ(set.travelTimeData(), hex("AB CD"));
    Bytes expected = joinedBodies(1, 4);
    append(expected, hex("AB CD"));
    append(expected, joinedBodies(6, 10));
    EXPECT_EQ(set.fullData(), expected);
    EXPECT_EQ(before.travelTimeData(), bodyOf(5)) << "a copy is a value of its own";
}

}  // namespace
}  // namespace vellble::BLEDecoder
