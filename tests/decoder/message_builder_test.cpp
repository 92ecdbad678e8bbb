// The message builder that tests, benchmarks and the simulator make messages with.
#include "vellble/testing/message_builder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "decoder/test_store.hpp"
#include "support/hex.hpp"

namespace vellble::testkit {
namespace {

using test::hex;

TEST(MessageBuilder, EncodesFieldsInTheWireLayout) {
    // The attr fills the high half of the first byte and the direction bit is the top bit of the
    // second. The numbers follow with the high byte first, so 300 is 01 2C.
    EXPECT_EQ(
        encode(UnitFields{.attr = 5, .directionBit = 1, .mileage = 16, .battery = 32, .tcID = 300}),
        hex("50 80 00 10 00 20 01 2C"));
    // A3 is 101 00011 in binary: metaPirority 5 in the top three bits and metaOrder 3 in the low
    // five. The speeds fill bytes from the low half up, so 1 and 2 give 21, and 15 alone gives 0F.
    EXPECT_EQ(encode(RoadSegmentFields{.meta = {.msgType = 1, .metaOrder = 3, .metaPirority = 5},
                                       .roadID = 127,
                                       .speeds = {1, 2, 15}}),
              hex("80 A3 7F 21 0F"));
    // The third byte, 35, holds levelOfService 3 in its high half and averageSpeed 5 in its low
    // half.
    EXPECT_EQ(encode(TravelTimeFields{.meta = {.msgType = 1, .metaOrder = 1, .metaPirority = 1},
                                      .averageSpeed = 5,
                                      .levelOfService = 3,
                                      .travelDelay = 12,
                                      .freetext = utf16be("路況")}),
              hex("80 21 35 0C 8D EF 6C C1"));
    // The length byte is worked out as head plus text, 4 + 4 = 08, unless it is set by hand. The
    // last event claims a length of 2 yet still takes four bytes, which lets tests build malformed
    // events.
    EXPECT_EQ(
        encodeEvents(
            {{.meta = {.msgType = 1, .metaPirority = 2}, .graph = 3, .freetext = utf16be("上工")},
             {.graph = 7},
             {.length = 2}}),
        hex("08 80 40 03 4E 0A 5D E5 04 00 00 07 02 00 00 00"));
    // A character beyond U+FFFF takes a surrogate pair, here D8 3D and DE 00.
    EXPECT_EQ(utf16be("A\U0001F600"), hex("00 41 D8 3D DE 00"));
}

TEST(MessageBuilder, RejectsFieldsThatDoNotFit) {
    // The numbers in this test are one past the largest their field can hold, such as 16 in four
    // bits or 128 in seven. They must throw, because a silent cut would spill into or corrupt
    // neighbouring fields.
    EXPECT_THROW(encode(UnitFields{.attr = 16}), std::invalid_argument);
    EXPECT_THROW(encode(UnitFields{.directionBit = 2}), std::invalid_argument);
    EXPECT_THROW(encode(RoadSegmentFields{.roadID = 128}), std::invalid_argument);
    EXPECT_THROW(encode(RoadSegmentFields{.speeds = {16}}), std::invalid_argument);
    EXPECT_THROW(encode(TravelTimeFields{.meta = {.metaPirority = 8}}), std::invalid_argument);
    EXPECT_THROW(encode(TravelTimeFields{.levelOfService = 8}), std::invalid_argument);
    EXPECT_THROW(encode(EventFields{.meta = {.metaOrder = 32}}), std::invalid_argument);
    // The length byte also counts the four-byte head, so 252 bytes of text would need 256, while
    // 251 give exactly 255.
    EXPECT_THROW(encode(EventFields{.freetext = Bytes(252)}), std::invalid_argument);
    EXPECT_EQ(encode(EventFields{.freetext = Bytes(251)}).front(), 255);
    // In turn: a byte that never occurs in UTF-8, a sequence cut short, an overlong form, an
    // encoded surrogate, and a code point above U+10FFFF.
    for (const char* bad : {"\xFF", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80"})
        EXPECT_THROW(utf16be(bad), std::invalid_argument) << bad;
}

TEST(MessageBuilder, LaysTheMessageOutOverTenFrames) {
    Message message;
    message.events = Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const Bytes signature = message.signature(test::testKey());
    ASSERT_EQ(signature.size(), 32u);

    const auto bodies = message.bodies(signature);
    EXPECT_EQ(bodies[0], message.info);
    EXPECT_EQ(bodies[1].size(), 16u);
    EXPECT_EQ(bodies[2].size(), 16u);
    EXPECT_EQ(bodies[3], message.roadSegment);
    EXPECT_EQ(bodies[4], message.travelTime);
    // Twelve bytes in five pieces, the larger ones first.
    EXPECT_EQ(bodies[5], (Bytes{0, 1, 2}));
    EXPECT_EQ(bodies[6], (Bytes{3, 4, 5}));
    EXPECT_EQ(bodies[7], (Bytes{6, 7}));
    EXPECT_EQ(bodies[9], (Bytes{10, 11}));

    // The cuts give the sizes of orders 6 to 9, and order 10 takes what is left. Here order 7 gets
    // all twelve bytes and order 10 none; asking for 13 below throws.
    message.eventsCuts = std::array<std::size_t, 4>{0, 12, 0, 0};
    EXPECT_EQ(message.bodies(signature)[6], message.events);
    EXPECT_TRUE(message.bodies(signature)[9].empty());
    message.eventsCuts = std::array<std::size_t, 4>{0, 13, 0, 0};
    EXPECT_THROW(message.bodies(signature), std::invalid_argument);

    // A ready-made signature may have the wrong length: 31 bytes split into 16 and 15, each behind
    // its order byte. The set still counts as full, because fullness depends on which orders are
    // present and not on their sizes.
    const auto payloads = Message{}.payloads(Bytes(31, 0xAB));
    ASSERT_EQ(payloads.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(payloads[i][0], i + 1);
    EXPECT_EQ(payloads[1].size(), 1u + 16u);
    EXPECT_EQ(payloads[2].size(), 1u + 15u);
    EXPECT_TRUE(assemble(ServiceUUID{0xFF01}, payloads).isFull());
}

TEST(MessageBuilder, LoadsKeysAndRefusesBadOnes) {
    const auto key = KeyPair::load(test::testKeyFile());
    // A modulus of 32 bytes goes with the signature size of 32 bytes.
    EXPECT_EQ(key.n.toBytes().size(), 32u);
    // The public exponent undoes the private one.
    const BigUInt m = *BigUInt::fromHex("123456789abcdef");
    // Holds because m is smaller than n. The exponent 10001 is hex for 65537.
    EXPECT_EQ(m.modExp(key.d, key.n)->modExp(*BigUInt::fromHex("10001"), key.n), m);

    // Text that is not hex or is empty gives no key here, while load throws for such a file.
    EXPECT_FALSE(KeyPair::fromHex("12g4", "01"));
    EXPECT_FALSE(KeyPair::fromHex("1234", ""));
    test::TempDir dir;
    EXPECT_THROW(KeyPair::load(dir / "missing.json"), std::runtime_error);
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // load reads it.
    std::ofstream(dir / "bad.json") << R"({"key_n": "xyz", "key_d": "01"})";
    EXPECT_THROW(KeyPair::load(dir / "bad.json"), std::runtime_error);
    std::ofstream(dir / "partial.json") << R"({"key_n": "c5"})";
    EXPECT_THROW(KeyPair::load(dir / "partial.json"), std::runtime_error);
    EXPECT_THROW(sign({}, KeyPair{BigUInt(), key.d}), std::invalid_argument);
}

}  // namespace
}  // namespace vellble::testkit
