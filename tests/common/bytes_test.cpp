/*
 * Pins down the hexadecimal conversions: toHex writes two lower-case digits per byte, while
 * fromHex and hexInto read either case and refuse odd lengths and other characters. fromHex
 * answers with an optional; hexInto answers with a bool and fills a buffer the caller supplies.
 */
#include "vellble/common/bytes.hpp"

#include <gtest/gtest.h>

namespace vellble {
namespace {

TEST(Hex, RoundTripsAndWritesLowerCase) {
    Bytes bytes{0x00, 0x0a, 0xff, 0x5C};
    EXPECT_EQ(toHex(bytes), "000aff5c");
    EXPECT_EQ(fromHex("000AFF5c"), bytes);
    EXPECT_EQ(toHex(Bytes{}), "");
    EXPECT_EQ(fromHex(""), Bytes{});
}

TEST(Hex, RejectsOddLengthAndNonHexDigits) {
    for (const char* text : {"0", "abc", "0g", "zz", " 0", "0x01"}) {
        EXPECT_FALSE(fromHex(text).has_value()) << text;
    }
}

TEST(Hex, IntoTakesExactlyTheHexadecimalDigits) {
    // Counting in int lets the loop end after 255, and each byte value is tried as the second and
    // as the first digit of a pair.
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        const bool digit =
            (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
        for (const std::string& text : {std::string{'0', ch}, std::string{ch, '0'}}) {
            Bytes bytes;
            EXPECT_EQ(hexInto(text, bytes), digit) << c;
            EXPECT_EQ(fromHex(text).has_value(), digit) << c;
        }
    }
}

TEST(Hex, IntoReusesTheStorageItIsGiven) {
    Bytes bytes(16, 0xEE);
    const auto* storage = bytes.data();
    ASSERT_TRUE(hexInto("c0FFee", bytes));
    EXPECT_EQ(bytes, (Bytes{0xC0, 0xFF, 0xEE}));
    // An unchanged pointer shows that going from 16 bytes to 3 kept the allocation.
    EXPECT_EQ(bytes.data(), storage);
    ASSERT_TRUE(hexInto("", bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(hexInto("abc", bytes));
}

}  // namespace
}  // namespace vellble
