/*
 * Checks the arithmetic that places a unit on a freeway stretch and spreads its speed values over
 * road marks. A stretch gives the position (here) and the distance from its start (gray); a unit
 * picks the stretches it needs from its list, and roadMark joins the chosen one with the stretch
 * that follows it. One cell stands for 1000 units of mileage, and a full result holds 30 cells.
 * Inputs are built by small helpers, with consecutive speeds so that a cell's value tells where it
 * came from.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "vellble/refdata/entry.hpp"

namespace vellble {
namespace {

using BLEDecoder::Direction;
using Entry::Location;
using Entry::TC;

// Builds a stretch with the fields the geometry uses. Ids run on across all tests, so no test
// should expect a particular one.
Location::Response stretch(std::int64_t type, std::int64_t freeway, std::int64_t direction,
                           std::int64_t from, std::int64_t to,
                           std::optional<std::int64_t> offset = std::nullopt,
                           std::string name = "甲-乙") {
    Location::Response l;
    static std::int64_t nextID = 1;
    l.id = nextID++;
    l.type = {type, "t"};
    l.freeway = {freeway, "f"};
    l.name = std::move(name);
    l.direction = direction;
    l.fmileAge = from;
    l.tmileAge = to;
    l.offset = offset;
    return l;
}

TC::Response unitWith(std::vector<Location::Response> locations) {
    TC::Response tc;
    tc.id = 16;
    tc.locationOffsets = std::move(locations);
    return tc;
}

// Counts up from first: numbered(30, 100) gives 100 to 129.
std::vector<std::int64_t> numbered(std::size_t count, std::int64_t first = 1) {
    std::vector<std::int64_t> v(count);
    std::iota(v.begin(), v.end(), first);
    return v;
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {  // from..to inclusive
    std::vector<std::int64_t> v;
    for (auto i = from; i <= to; ++i) v.push_back(i);
    return v;
}

TEST(Geometry, HereAndGray) {
    struct Case {
        std::int64_t direction;
        std::optional<std::int64_t> offset;
        std::int64_t here;
    };
    // The position is counted from the end of the stretch: direction 0 subtracts the offset (5000
    // - 300 = 4700), the other directions listed add it (5300). Without an offset it is the end
    // itself.
    const Case cases[] = {{0, 300, 4700},         {1, 300, 5300}, {2, 300, 5300},
                          {3, 300, 5300},         {7, 300, 5300}, {0, std::nullopt, 5000},
                          {1, std::nullopt, 5000}};
    for (const auto& c : cases) {
        const auto l = stretch(1, 10050, c.direction, 0, 5000, c.offset);
        EXPECT_EQ(l.here(), c.here) << c.direction;
    }
    // gray is the distance from the start, never negative.
    EXPECT_EQ(stretch(1, 10050, 0, 5000, 5000, 300).gray(), 300);
    // Here the position is 8000 - 1000 = 7000, which lies 2000 after the start at 5000. In the
    // line above it is 4700, 300 before the start, and still counts as 300.
    EXPECT_EQ(stretch(1, 10050, 1, 5000, 8000, -1000).gray(), 2000);
    // Absurd mileages saturate rather than overflow.
    const auto huge = stretch(1, 10050, 1, INT64_MIN, INT64_MAX, INT64_MAX);
    // Both steps would overflow: the end plus the offset, and then the position minus the start.
    EXPECT_EQ(huge.here(), INT64_MAX);
    EXPECT_EQ(huge.gray(), INT64_MAX);
}

TEST(Geometry, KindsAndDirection) {
    const auto l = stretch(1, 10050, 1, 0, 1);
    EXPECT_TRUE(l.is主線());
    EXPECT_FALSE(l.is區段());
    EXPECT_TRUE(l.isOska());
    // Types 4 and 5 both count as 區段, while type 2 does not.
    EXPECT_TRUE(stretch(4, 1, 0, 0, 1).is區段());
    EXPECT_TRUE(stretch(5, 1, 0, 0, 1).is區段());
    EXPECT_FALSE(stretch(2, 1, 0, 0, 1).is區段());
    EXPECT_FALSE(stretch(1, 10051, 0, 0, 1).isOska());
    for (std::int64_t raw : {0, 1, 2, 3})
        EXPECT_EQ(stretch(1, 1, raw, 0, 1).directionNS()->rawValue(), raw);
    for (std::int64_t raw : {4, -1}) {
        // A raw value outside 0 to 3 gives no direction, and the unit passes that on instead of
        // choosing a default.
        EXPECT_FALSE(stretch(1, 1, raw, 0, 1).directionNS().has_value());
        EXPECT_FALSE(unitWith({stretch(1, 1, raw, 0, 1)}).direction().has_value());
    }
}

TEST(Geometry, SplitNamesIntoMarks) {
    struct Case {
        const char* name;
        const char* first;
        const char* last;
    };
    // The first mark takes the text before the first dash, the last mark the text after the last
    // one. A name without a dash serves for both, and a trailing dash leaves the last name empty.
    const Case cases[] = {{"甲-乙", "甲", "乙"},
                          {"甲", "甲", "甲"},
                          {"甲-乙-丙", "甲", "丙"},
                          {"", "", ""},
                          {"甲-", "甲", ""}};
    for (const auto& c : cases) {
        const auto [from, to] = stretch(1, 10050, 1, 5000, 8000, -1000, c.name).split();
        EXPECT_EQ(from, (RoadMark{5000, c.first, 2000, {}})) << c.name;
        // Only the starting mark carries the distance to the unit (8000 - 1000 - 5000 = 2000); the
        // end mark has none.
        EXPECT_EQ(to, (RoadMark{8000, c.last, std::nullopt, {}})) << c.name;
    }
    const RoadMark mark{1, "x", 3, {1}};
    // mark is const: create returns a copy with other speeds and leaves the original alone.
    EXPECT_EQ(mark.create({4, 5}), (RoadMark{1, "x", 3, {4, 5}}));
}

TEST(Geometry, TheFirstMatchingStretchWins) {
    const auto section = stretch(4, 20009, 0, 0, 100, 2500);
    const auto otherMainline = stretch(1, 10030, 0, 0, 9000, 100);
    const auto oska = stretch(1, 10050, 1, 0, 9000, 300);
    // The order matters: type 4 stands before type 5, and the mainline on 10030 before the one on
    // 10050, so each lookup has a later candidate it must pass over.
    const auto tc = unitWith({section, otherMainline, stretch(5, 1, 0, 0, 1), oska});
    EXPECT_EQ(tc.location區段(), section);
    EXPECT_EQ(tc.location主線(), otherMainline);
    EXPECT_EQ(tc.location主線Oska(), oska);
    EXPECT_EQ(tc.direction()->value(), Direction::south.value());
    // Direction and position come from the first mainline, not from the one on 10050: 9000 - 100 =
    // 8900, where the other would give 9300.
    EXPECT_EQ(tc.here(), 8900);

    const auto none = unitWith({section});
    EXPECT_FALSE(none.location主線());
    EXPECT_FALSE(none.location主線Oska());
    // The section has a valid direction and an offset, yet neither is used when there is no
    // mainline.
    EXPECT_FALSE(none.direction());
    EXPECT_FALSE(none.here());
    EXPECT_FALSE(unitWith({}).location區段());
}

TEST(Geometry, FindNext) {
    const auto from = stretch(1, 10050, 1, 10000, 15000);
    const auto match1 = stretch(1, 10050, 1, 15000, 23000);
    const auto match2 = stretch(1, 10050, 1, 15000, 19000);
    // Each of these differs from a match in one condition, so dropping any single check in
    // findNext would let one through.
    const std::vector<Location::Response> misses{
        stretch(1, 10050, 0, 15000, 23000),  // other direction
        stretch(4, 10050, 1, 15000, 23000),  // section
        stretch(1, 10030, 1, 15000, 23000),  // other freeway
        stretch(1, 10050, 1, 14000, 23000),  // does not start where `from` ends
    };
    EXPECT_EQ(findNext(misses, from), std::nullopt);
    EXPECT_EQ(findNext(misses, std::nullopt), std::nullopt);
    auto list = misses;
    list.push_back(match1);
    list.push_back(match2);
    // Both candidates start at 15000. The first in the list wins, although the second one ends
    // sooner.
    EXPECT_EQ(findNext(list, from), match1);
}

TEST(Geometry, RoadMarkWorkedExample) {
    // S runs from 10000 to 15000 and the unit lies 2000 into it (g = 2, t = 5,
    // v = 3); the next stretch ends at 23000 (8 cells).
    const auto s = stretch(1, 10050, 0, 10000, 15000, 3000, "甲-乙");
    const auto n = stretch(1, 10050, 0, 15000, 23000, std::nullopt, "乙-丙");
    const auto speeds = numbered(30, 100);  // s0 = 100 ... s29 = 129
    const auto marks = unitWith({s}).roadMark(speeds, {n});
    ASSERT_EQ(marks.size(), 3u);
    // The position is 15000 - 3000 = 12000, so two zero cells come before the unit and three
    // speeds fill the rest of the five cells.
    std::vector<std::int64_t> first{0, 0, 100, 101, 102};
    EXPECT_EQ(marks[0], (RoadMark{10000, "甲", 2000, first}));
    EXPECT_EQ(marks[1], (RoadMark{15000, "乙", std::nullopt, range(103, 110)}));
    // The last mark takes what remains: 30 - 5 - 8 = 17 cells. The two zero cells use up room, so
    // the speeds 128 and 129 are dropped.
    EXPECT_EQ(marks[2], (RoadMark{23000, "丙", std::nullopt, range(111, 127)}));
}

TEST(Geometry, RoadMarkTwoMarksAndEmptyCases) {
    const auto s = stretch(1, 10050, 0, 10000, 15000, 3000, "甲-乙");
    const auto tc = unitWith({s});
    const auto marks = tc.roadMark(numbered(30, 100), {});
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0].speeds, (std::vector<std::int64_t>{0, 0, 100, 101, 102}));
    EXPECT_EQ(marks[1].speeds, range(103, 127));  // 30 - 2 - 3 = 25 cells

    // Fewer than 30 speeds give no marks at all, not a shorter row. The next two lines show the
    // same for a unit without a stretch on 10050.
    EXPECT_TRUE(tc.roadMark(numbered(29), {}).empty());
    EXPECT_TRUE(unitWith({stretch(1, 10030, 0, 10000, 15000)}).roadMark(numbered(30), {}).empty());
    EXPECT_TRUE(unitWith({}).roadMark(numbered(30), {}).empty());
    // Extra speeds beyond 30 are not used.
    EXPECT_EQ(tc.roadMark(numbered(40, 100), {}), marks);
}

TEST(Geometry, RoadMarkCutsBrokenGeometryToThirtyCells) {
    struct Case {
        const char* what;
        Location::Response s;
        std::optional<Location::Response> next;
    };
    // Each row breaks one assumption of the layout. In the first, the position is 15000 + 8000 =
    // 23000, so the grey part of 13 cells is longer than the stretch of 5. Each next stretch
    // starts where its s ends, or findNext would not pick it.
    const Case cases[] = {
        {"unit beyond its stretch", stretch(1, 10050, 0, 10000, 15000, -8000), std::nullopt},
        {"grey part beyond 30 cells", stretch(1, 10050, 0, 0, 50000, 10000), std::nullopt},
        {"stretch longer than 30 cells", stretch(1, 10050, 0, 0, 90000, 90000), std::nullopt},
        {"next stretch too long", stretch(1, 10050, 0, 0, 20000, 10000),
         stretch(1, 10050, 0, 20000, 90000)},
        {"unit before its stretch, next", stretch(1, 10050, 0, 10000, 15000, 40000),
         stretch(1, 10050, 0, 15000, 16000)},
        {"absurd mileages", stretch(1, 10050, 0, INT64_MIN, INT64_MAX, INT64_MIN),
         stretch(1, 10050, 0, INT64_MAX, INT64_MIN)},
    };
    for (const auto& c : cases) {
        std::vector<Location::Response> all;
        if (c.next) all.push_back(*c.next);
        const auto marks = unitWith({c.s}).roadMark(numbered(30), all);
        // The number of marks depends on whether a next stretch was found, not on the room left
        // for it.
        ASSERT_EQ(marks.size(), c.next ? 3u : 2u) << c.what;
        // However the cells are divided among the marks, their sum must stay at 30.
        std::size_t cells = 0;
        for (const auto& m : marks) cells += m.speeds.size();
        EXPECT_EQ(cells, 30u) << c.what;
    }
}

}  // namespace
}  // namespace vellble
