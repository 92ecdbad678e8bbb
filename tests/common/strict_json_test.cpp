/*
 * Checks the strict layer over nlohmann::json. parse takes a limit on nesting and returns the
 * value together with the first repeated key, which leaves it to the caller to refuse repeats; too
 * deep a text throws TooDeep. integerIn and numberIn then read single values and give nullopt for
 * the wrong kind or range, without converting.
 */
#include "vellble/common/strict_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vellble {
namespace {

using Json = nlohmann::json;

TEST(StrictJson, NamesTheFirstKeyRepeatedInOneObject) {
    struct Case {
        const char* text;
        std::optional<std::string> repeated;
    };
    // Keys are compared within their own object only. In the fourth case the inner x repeats
    // before the outer b does, so x is reported.
    for (const Case& c : std::vector<Case>{
             {R"({"a":1,"b":2})", std::nullopt},
             {R"({"a":1,"a":2})", "a"},
             {R"({"a":{"b":1},"b":{"b":2}})", std::nullopt},  // the same key in two objects
             {R"({"a":{"x":1,"x":2},"b":1,"b":2})", "x"},     // the first one met
             {R"([{"k":1},{"k":2}])", std::nullopt},
             {R"([{"k":1,"k":2}])", "k"},
         }) {
        const auto parsed = strict_json::parse(c.text, 8);
        EXPECT_EQ(parsed.repeatedKey, c.repeated) << c.text;
    }
    // A repeat does not stop the parse; the later value is the one kept.
    EXPECT_EQ(strict_json::parse(R"({"a":1,"a":2})", 8).value, Json::parse(R"({"a":2})"));
}

TEST(StrictJson, RefusesDocumentsNestedDeeperThanAllowed) {
    // Arrays and objects each count as one level and the number inside adds none: three nested
    // arrays pass with a limit of 3 and fail with 2. At depth 1 the lower limit is 0, which
    // refuses even the outermost bracket.
    for (int depth = 1; depth <= 4; ++depth) {
        const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
        std::string objects = "1";
        for (int i = 0; i < depth; ++i) objects = R"({"k":)" + objects + "}";
        for (const auto& text : {arrays, objects}) {
            EXPECT_NO_THROW(strict_json::parse(text, depth)) << text;
            EXPECT_THROW(strict_json::parse(text, depth - 1), strict_json::TooDeep) << text;
        }
    }
    try {
        strict_json::parse("[[[]]]", 2);
        ADD_FAILURE() << "no TooDeep";
    } catch (const strict_json::TooDeep& e) {
        EXPECT_STREQ(e.what(), "nested deeper than 2 levels");
    }
    // Text that breaks off within the limit ends in the JSON library's own exception.
    EXPECT_THROW(strict_json::parse(R"({"a":)", 8), Json::exception);
}

TEST(StrictJson, ReadsWholeNumbersOnlyInTheirRange) {
    struct Case {
        const char* text;
        std::int64_t low, high;
        std::optional<std::int64_t> read;
    };
    // Both bounds are included. What counts is how the number is written: 5.0 and 1e1 are whole in
    // value but are parsed as floating point, so they are refused.
    for (const Case& c : std::vector<Case>{
             {"-128", -128, 127, -128},
             {"127", -128, 127, 127},
             {"128", -128, 127, std::nullopt},
             {"-129", -128, 127, std::nullopt},
             {"0", 1, 5, std::nullopt},
             {"-0", 0, 0, 0},
             {"5.0", 0, 10, std::nullopt},  // written as a fraction
             {"1e1", 0, 10, std::nullopt},
             {"\"5\"", 0, 10, std::nullopt},
             {"true", 0, 10, std::nullopt},
             {"null", 0, 10, std::nullopt},
             {"9223372036854775807", 0, std::numeric_limits<std::int64_t>::max(),
              std::numeric_limits<std::int64_t>::max()},
             // Above 2^63 - 1: its signed reading, -1, must not count.
             {"18446744073709551615", -128, -1, std::nullopt},
             {"18446744073709551615", std::numeric_limits<std::int64_t>::min(),
              std::numeric_limits<std::int64_t>::max(), std::nullopt},
             {"9223372036854775808", -128, 127, std::nullopt},
         }) {
        EXPECT_EQ(strict_json::integerIn(Json::parse(c.text), c.low, c.high), c.read) << c.text;
    }
}

TEST(StrictJson, ReadsNumbersOnlyInTheirRange) {
    struct Case {
        // Holds a value and not text, because NaN and infinity cannot be written in JSON.
        Json value;
        std::optional<double> read;
    };
    for (const Case& c : std::vector<Case>{
             {Json::parse("-90"), -90.0},
             {Json::parse("90.0"), 90.0},
             {Json::parse("90.000001"), std::nullopt},
             {Json::parse("-1e2"), std::nullopt},
             {Json::parse("25"), 25.0},
             {Json::parse("\"25\""), std::nullopt},
             {Json::parse("[25]"), std::nullopt},
             {Json(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
             {Json(std::numeric_limits<double>::infinity()), std::nullopt},
         }) {
        // Both bounds are included, so 90.0 passes, while -1e2 is -100 and does not. Every
        // comparison with NaN is false, so a test only for "below or above" would let it through.
        EXPECT_EQ(strict_json::numberIn(c.value, -90, 90), c.read) << c.value.dump();
    }
}

}  // namespace
}  // namespace vellble
