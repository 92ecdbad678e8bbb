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

}  // namespace
}  // namespace vellble
