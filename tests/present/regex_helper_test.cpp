#include "vellble/testing/capturing_console.hpp"
#include "vellble/present/regex_helper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellble {
namespace {

using Matches = std::vector<std::string>;

TEST(RegexHelperTest, MatchesEveryRunInOrderWithoutOverlaps) {
    struct Case {
        const char* pattern;
        std::string text;
        Matches expected;
    };
    const Case cases[] = {
        {"[^ \\d+分]+", "甲地-乙地 25分", {"甲地-乙地"}},
        {"[^ \\d+分]+", "+5分 國道一號 北上", {"國道一號", "北上"}},
        {"[^ \\d+分]+", "12 34", {}},
        {"[^ \\d+分]+", "", {}},
        {"\\d+", "a1b22c333", {"1", "22", "333"}},
        {"aa", "aaaaa", {"aa", "aa"}},
        // Case-insensitive, also beyond ASCII.
        {"taipei", "TAIPEI-Taipei", {"TAIPEI", "Taipei"}},
        {"ÉΩ", "éω ÉΩ", {"éω", "ÉΩ"}},
        // An expression that matches the empty text matches between characters.
        {"x*", "ab", {"", "", ""}},
        // Back-references are supported.
        {"(.)\\1", "abccd", {"cc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + std::string(" on ") + c.text);
        const RegexHelper helper(c.pattern);
        ASSERT_TRUE(helper.regex());
        EXPECT_EQ(helper.match2(c.text), c.expected);
        EXPECT_EQ(regexMatch(c.text, c.pattern), c.expected);
    }
}

TEST(RegexHelperTest, BytesThatAreNotUTF8ComeBackAsTheyWere) {
    const std::string text =
        "a\xFF"
        "b \xE5\x9D"
        " c\xE5\x9D\xAA";
    EXPECT_EQ(RegexHelper("[^ ]+").match2(text), (Matches{"a\xFF"
                                                          "b",
                                                          "\xE5\x9D", "c\xE5\x9D\xAA"}));
}

TEST(RegexHelperTest, LongTextsDoNotExhaustTheStack) {
    const std::string text = std::string(200000, 'a') + " 25分";
    const auto matches = regexMatch(text, "[^ \\d+分]+");
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].size(), 200000u);
}

TEST(RegexHelperTest, APatternThatDoesNotCompileIsReportedAndMatchesNothing) {
    CapturingConsole console;
    const RegexHelper helper("[unclosed", console.console());
    EXPECT_FALSE(helper.regex());
    EXPECT_EQ(console.lines().size(), 1u);
    EXPECT_TRUE(helper.match2("[unclosed").empty());
}

}  // namespace
}  // namespace vellble
