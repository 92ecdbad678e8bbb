/*
 * Checks the 16-bit ServiceUUID: its text is exactly four hexadecimal digits with no prefix, read
 * in either case and written in upper case, and its values compare, order and hash by number.
 */
#include "vellble/common/service_uuid.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace vellble {
namespace {

TEST(ServiceUUID, TextFormIsFourUpperCaseDigits) {
    EXPECT_EQ(ServiceUUID(0xFF01).uuidString(), "FF01");
    EXPECT_EQ(ServiceUUID(0x000a).uuidString(), "000A");
    EXPECT_EQ(ServiceUUID::fromString("ff08"), ServiceUUID(0xFF08));
    EXPECT_EQ(ServiceUUID::fromString("FF08")->uuidString(), "FF08");
}

TEST(ServiceUUID, ParsingRejectsAnythingButFourHexDigits) {
    for (const char* text : {"", "FF0", "FF011", "FG01", "0xFF", " FF1"}) {
        EXPECT_FALSE(ServiceUUID::fromString(text).has_value()) << text;
    }
}

TEST(ServiceUUID, ComparesAndHashesByValue) {
    // 0xFF01 is given twice and kept once, which needs the hash and the equality to agree.
    std::unordered_set<ServiceUUID> ids{ServiceUUID(0xFF01), ServiceUUID(0xFF01),
                                        ServiceUUID(0xFF02)};
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_LT(ServiceUUID(0xFF01), ServiceUUID(0xFF02));
}

}  // namespace
}  // namespace vellble
