/*
 * Fixes the matching rules of Direction, which are not an ordinary equality: both matches south,
 * north and itself, while unknown matches nothing, not even itself. South and north each equal
 * both but not each other, so code that relies on a transitive equality, such as removing
 * duplicates, cannot use it. The raw numbers 0 to 3 and their texts are fixed as well.
 */
#include "vellble/common/direction.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace vellble::BLEDecoder {
namespace {

using D = Direction;

TEST(Direction, EqualityFollowsTheMatchingTable) {
    // The order here is the row and column order of the table below; change the two together.
    const D all[] = {D::south, D::north, D::unknown, D::both};
    // rows a, columns b: a == b
    const bool expected[4][4] = {
        {true, false, false, true},
        {false, true, false, true},
        {false, false, false, false},
        {true, true, false, true},
    };
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) {
            EXPECT_EQ(all[a] == all[b], expected[a][b]) << a << " == " << b;
            EXPECT_EQ(all[a] != all[b], !expected[a][b]) << a << " != " << b;
        }
}

TEST(Direction, OptionalComparisonUsesTheSameEquality) {
    // Two empty optionals are equal and an empty one differs from a filled one; only two filled
    // ones reach Direction's own equality, so unknown stays unequal to itself.
    const std::optional<D> none;
    EXPECT_TRUE(none == std::optional<D>{});
    EXPECT_FALSE(none == std::optional<D>{D::both});
    EXPECT_FALSE(std::optional<D>{D::both} == none);
    EXPECT_TRUE(std::optional<D>{D::both} == std::optional<D>{D::north});
    EXPECT_FALSE(std::optional<D>{D::unknown} == std::optional<D>{D::unknown});
    EXPECT_TRUE(std::optional<D>{D::south} == D::both);
}

TEST(Direction, RawValuesAndTexts) {
    struct Case {
        std::int64_t raw;
        const char* text;
        const char* name;
    };
    for (const Case& c : {Case{0, "往南", "south"}, Case{1, "往北", "north"},
                          Case{2, "未知", "unknown"}, Case{3, "北南", "both"}}) {
        auto d = D::fromRaw(c.raw);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->rawValue(), c.raw);
        EXPECT_EQ(d->description(), c.text);
        EXPECT_EQ(d->name(), c.name);
    }
    EXPECT_FALSE(D::fromRaw(4).has_value());
    EXPECT_FALSE(D::fromRaw(-1).has_value());
}

}  // namespace
}  // namespace vellble::BLEDecoder
