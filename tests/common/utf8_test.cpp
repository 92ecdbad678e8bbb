/*
 * Checks the strict UTF-8 reader: decodeUTF8 takes the one character that starts at a byte
 * position and gives its value and its length in bytes, or nothing if it is ill-formed, and
 * isValidUTF8 answers for a whole text, the empty one included.
 */
#include "vellble/common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vellble {
namespace {

TEST(UTF8, DecodesEachLengthOfSequence) {
    // In the third case E8 B7 AF carries the bits 8, 37 and 2F: 0x8000 + 0xDC0 + 0x2F is 0x8DEF.
    const struct {
        std::string text;
        char32_t value;
        std::size_t length;
    } cases[] = {
        {"A", U'A', 1},
        {"\xC3\xA9", U'\u00E9', 2},
        {"\xE8\xB7\xAF", U'\u8DEF', 3},
        {"\xF0\x9F\x9A\x97", U'\U0001F697', 4},
        {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
    };
    for (const auto& c : cases) {
        const auto cp = decodeUTF8(c.text, 0);
        ASSERT_TRUE(cp.has_value()) << c.text;
        EXPECT_EQ(cp->value, c.value) << c.text;
        EXPECT_EQ(cp->length, c.length) << c.text;
    }
}

TEST(UTF8, RejectsIllFormedSequences) {
    for (const std::string text : {
             "\x80",              // continuation byte as lead
             "\xFF",              // no such lead byte
             "\xC3",              // cut short
             "\xE8\xB7",          // cut short
             "\xC3\x41",          // bad continuation byte
             "\xC0\xAF",          // overlong "/"
             "\xE0\x80\xAF",      // overlong "/"
             "\xED\xA0\x80",      // surrogate U+D800
             "\xF4\x90\x80\x80",  // beyond U+10FFFF
         }) {
        EXPECT_FALSE(decodeUTF8(text, 0).has_value()) << testing::PrintToString(text);
        // The two good letters in front make the check go on past the start of the text to find
        // the fault.
        EXPECT_FALSE(isValidUTF8("ok" + text)) << testing::PrintToString(text);
    }
    EXPECT_TRUE(isValidUTF8("南灣-楓橋 5分"));
    EXPECT_TRUE(isValidUTF8(""));
}

}  // namespace
}  // namespace vellble
