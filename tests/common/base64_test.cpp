/*
 * Checks toBase64 against the published vectors, which cover each padding length, and against
 * bytes built so that each of the 64 digits appears once, in order.
 */
#include "vellble/common/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellble {
namespace {

// One byte for each character, without a terminator; empty text gives no bytes.
Bytes bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Base64, WritesTheStandardVectors) {
    struct Case {
        const char* text;
        const char* base64;
    };
    // RFC 4648, section 10.
    for (const Case& c : std::vector<Case>{{"", ""},
                                           {"f", "Zg=="},
                                           {"fo", "Zm8="},
                                           {"foo", "Zm9v"},
                                           {"foob", "Zm9vYg=="},
                                           {"fooba", "Zm9vYmE="},
                                           {"foobar", "Zm9vYmFy"}}) {
        // For example "f" is 0x66, or 01100110: the first six bits are 25 (Z), the other two are
        // filled with zeros to 32 (g), and two = signs complete the group.
        EXPECT_EQ(toBase64(bytesOf(c.text)), c.base64) << c.text;
    }
}

TEST(Base64, UsesEveryDigitOfTheAlphabetInOrder) {
    // 0x00 0x10 0x83 ... packs the six-bit values 0, 1, 2, ..., 63 in turn.
    Bytes bytes;
    for (unsigned v = 0; v < 64; v += 4) {
        // Packs four consecutive six-bit values into 24 bits. For v = 0 that is 0x001083, giving
        // the bytes 00 10 83; 16 rounds give 48 bytes and so 64 digits without padding.
        const unsigned bits = v << 18 | (v + 1) << 12 | (v + 2) << 6 | (v + 3);
        bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
        bytes.push_back(static_cast<std::uint8_t>(bits));
    }
    EXPECT_EQ(toBase64(bytes), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    EXPECT_EQ(toBase64(Bytes{0xFF, 0xFF, 0xFE}), "///+");
    // Two bytes leave a last group of four bits: FB F0 splits into 62, 63 and 0, hence "+/A" and
    // one =.
    EXPECT_EQ(toBase64(Bytes{0xFB, 0xF0}), "+/A=");
    EXPECT_EQ(toBase64(Bytes{0x00}), "AA==");
}

}  // namespace
}  // namespace vellble
