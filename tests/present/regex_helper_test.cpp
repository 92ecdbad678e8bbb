#include "vellble/present/regex_helper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vellble/testing/capturing_console.hpp"

namespace vellble {
namespace {

using Matches = std::vector<std::string>;

struct Case {
    std::string pattern;
    std::string text;
    Matches expected;
};

std::string repeated(std::string_view unit, std::size_t times) {
    std::string text;
    text.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text;
}

// Matches compared by content; long ones are named by their size in the failure message.
void expectMatches(const Matches& actual, const Matches& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        EXPECT_TRUE(actual[i] == expected[i])
            << "match " << i << ": " << actual[i].size() << " bytes, expected "
            << expected[i].size() << (expected[i].size() < 100 ? " (" + expected[i] + ")" : "");
}

void expectCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " on " + c.text.substr(0, 40));
        CapturingConsole console;
        const RegexHelper helper(c.pattern, console.console());
        ASSERT_TRUE(helper.hasExpression());
        expectMatches(helper.match2(c.text), c.expected);
        expectMatches(regexMatch(c.text, c.pattern, console.console()), c.expected);
        EXPECT_TRUE(console.lines().empty());
    }
}

TEST(RegexHelperTest, MatchesEveryRunInOrderWithoutOverlaps) {
    expectCases({
        // Scene 3's from-to pattern: runs of neither space, digit, "+" nor "分".
        {"[^ \\d+分]+", "甲地-乙地 25分", {"甲地-乙地"}},
        {"[^ \\d+分]+", "+5分 國道一號 北上", {"國道一號", "北上"}},
        {"[^ \\d+分]+", "甲地-乙地２５分", {"甲地-乙地"}},
        {"[^ \\d+分]+", "楓橋-金湖 １２分", {"楓橋-金湖"}},
        {"[^ \\d+分]+", "12 34", {}},
        {"[^ \\d+分]+", "", {}},
        {"aa", "aaaaa", {"aa", "aa"}},
        // An expression that matches the empty text matches between characters.
        {"x*", "ab", {"", "", ""}},
        {"x*", "", {""}},
        {"a*", "baa", {"", "aa", ""}},
        {"(.)\\1", "abccd", {"cc"}},
    });
}

TEST(RegexHelperTest, TheFirstAlternativeThatMatchesWins) {
    expectCases({
        {"國道|國道一號", "國道一號北上", {"國道"}},
        {"國道一號|國道", "國道一號北上", {"國道一號"}},
        {"a|ab", "abab", {"a", "a"}},
        {"(ab|a)(c|bcd)", "abcd", {"abc"}},
        {"a+?", "aaa", {"a", "a", "a"}},
    });
}

TEST(RegexHelperTest, DigitsWordsAndSpacesAreUnicodeClasses) {
    expectCases({
        {"\\d+", "１２3", {"１２3"}},
        {"\\d+", "a1b22c333", {"1", "22", "333"}},
        {"\\d+", "٣٤ and ४२", {"٣٤", "४२"}},  // Arabic-Indic and Devanagari digits
        {"\\d", "x² ½", {}},                  // numbers, but not decimal digits
        {"\\w+", "ＡＢ１２-國道", {"ＡＢ１２", "國道"}},
        {"\\S+", "國道\u3000北上", {"國道", "北上"}},  // the ideographic space is a space
    });
}

TEST(RegexHelperTest, CaseIsIgnoredBeyondASCII) {
    expectCases({
        {"taipei", "TAIPEI-Taipei", {"TAIPEI", "Taipei"}},
        {"ÉΩ", "éω ÉΩ", {"éω", "ÉΩ"}},
        {"οδοσ", "ΟΔΟΣ οδος", {"ΟΔΟΣ", "οδος"}},  // σ, ς and Σ fold together
        {"ｔａｉｐｅｉ", "ＴＡＩＰＥＩ", {"ＴＡＩＰＥＩ"}},
        {"[Ａ-Ｚ]+", "ａｂｃ", {"ａｂｃ"}},
    });
}

// Each byte that does not start a well-formed sequence takes part as one U+FFFD,
// and the matches come back as the original bytes.
TEST(RegexHelperTest, BytesThatAreNotUTF8ComeBackAsTheyWere) {
    expectCases({
        {"[^ ]+",
         "a\xFF"
         "b \xE5\x9D c\xE5\x9D\xAA",
         {"a\xFF"
          "b",
          "\xE5\x9D", "c\xE5\x9D\xAA"}},
        {"\\x{FFFD}",
         "a\xC0\xAF"
         "b",
         {"\xC0", "\xAF"}},                               // an overlong form
        {".", "\xED\xA0\x80", {"\xED", "\xA0", "\x80"}},  // a surrogate
        {"\\w+",
         "ab\xFF"
         "cd\xF4\x90\x80\x80",
         {"ab", "cd"}},  // beyond U+10FFFF
        {"x*", "\xFF", {"", ""}},
    });
}

TEST(RegexHelperTest, LongTextsDoNotExhaustTheStack) {
    const std::string bs(200000, 'b');
    const std::string as(200000, 'a');
    expectCases({
        {"(a)\\1|b+", bs, {bs}},
        {"[^ \\d+分]+", as + " 25分", {as}},
        {"(a|b)+", repeated("ab", 50000), {repeated("ab", 50000)}},
    });
}

TEST(RegexHelperTest, ARunawaySearchStopsWithTheMatchesFoundSoFar) {
    const Case cases[] = {
        // Backtracking that grows exponentially at one place.
        {"(a+)+[bc]", "ab " + std::string(40, 'a'), {"ab"}},
        // A scan over the rest of the text from every start position.
        {"a*[^a]", "ab" + std::string(200000, 'a'), {"ab"}},
        {"\\w*[^a]", "ab" + std::string(200000, 'a'), {"ab"}},
        // Nesting deeper than the depth and memory limits allow.
        {"((a|b))+", "ab " + repeated("ab", 200000), {"ab"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        CapturingConsole console;
        const RegexHelper helper(c.pattern, console.console());
        expectMatches(helper.match2(c.text), c.expected);
        ASSERT_EQ(console.lines().size(), 1u);
        EXPECT_EQ(console.lines()[0].rfind("Regular expression search stopped after 1 match: ", 0),
                  0u)
            << console.lines()[0];
        // The limits hold for one search: the next one starts afresh.
        EXPECT_EQ(helper.match2("ab"), Matches{"ab"});
        EXPECT_EQ(console.lines().size(), 1u);
    }
}

TEST(RegexHelperTest, APatternThatDoesNotCompileIsReportedAndMatchesNothing) {
    const struct {
        const char* name;
        std::string pattern;
    } cases[] = {
        {"unclosed class", "[unclosed"},
        {"not UTF-8", "a\xFF"},
        {"a single byte, which could split a character", "\\C"},
        {"nothing to repeat", "*a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingConsole console;
        const RegexHelper helper(c.pattern, console.console());
        EXPECT_FALSE(helper.hasExpression());
        ASSERT_EQ(console.lines().size(), 1u);
        EXPECT_NE(console.lines()[0].find(" at offset "), std::string::npos) << console.lines()[0];
        EXPECT_TRUE(helper.match2(c.pattern).empty());
        EXPECT_TRUE(regexMatch(c.pattern, c.pattern, console.console()).empty());
    }
}

}  // namespace
}  // namespace vellble
