/*
 * Checks how a decoded message and the stored unit records turn into the contents of two display
 * scenes. A test describes a message in parts, runs it through decoded() and hands the result to
 * the scene functions together with the fixture's store. Those functions answer two separate
 * questions: whether the display should move to a scene, and what that scene would show. The
 * message's tcID links the two sides, so a test picks its reference data by choosing a unit
 * number.
 */
#include "vellble/present/scenes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "present/present_fixture.hpp"

namespace vellble::BLEDecoder {
namespace {

using test::countingSpeeds;
using test::countingValues;
using test::decoded;
using test::DisplayData;
using test::MessageParts;
using test::travelTimeText;

// Builds an expected cell list in which grey cells, with value 0, come before the speeds:
// zerosThen(2, countingValues(0, 2)) gives 0, 0, 1, 2, 3.
std::vector<std::int64_t> zerosThen(std::size_t zeros, std::vector<std::int64_t> rest) {
    std::vector<std::int64_t> values(zeros, 0);
    values.insert(values.end(), rest.begin(), rest.end());
    return values;
}

class ScenesTest : public testing::Test {
  protected:
    // GoogleTest makes a new fixture object for each test, so a test can rewrite the files behind
    // this store without changing what the next one reads.
    DisplayData data;
};

TEST_F(ScenesTest, SceneChoiceFollowsTheMessageAndTheUnitsLocations) {
    struct Case {
        const char* name;
        std::uint16_t tcID;
        bool travelTime;
        bool roadSegment;
        bool scene2;
        bool scene3;
    };
    // The last two columns are the move decisions. Scene 2 needs a section among the unit's
    // locations and a travel time in the message. Scene 3 needs just a mainline, so the unit with
    // no content still moves there. Unit 17 has both kinds of location and qualifies for both
    // scenes at once.
    const Case cases[] = {
        {"mainline unit, full message", DisplayData::threeMarks, true, true, false, true},
        {"mainline unit, no content", DisplayData::threeMarks, false, false, false, true},
        {"section unit with travel time", DisplayData::section, true, true, true, false},
        {"section unit without travel time", DisplayData::section, false, true, false, false},
        {"mainline and section unit", DisplayData::twoMarks, true, false, true, true},
        {"unit without reference data", DisplayData::unknown, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageParts parts{.tcID = c.tcID};
        if (c.travelTime) parts.travelTime = travelTimeText("甲地-乙地 25分");
        if (c.roadSegment)
            parts.roadSegment = testkit::RoadSegmentFields{.speeds = countingSpeeds(30)};
        const auto result = decoded(parts);
        EXPECT_EQ(isMoveToScene2(result, data.store()), c.scene2);
        EXPECT_EQ(isMoveToScene3(result, data.store()), c.scene3);
        // Whether there is data depends on the message, not on the unit. The unknown unit gets
        // data for both scenes but moves to neither, while the mainline unit without content moves
        // to scene 3 and has no data for it.
        EXPECT_EQ(scene2Data(result, data.store()).has_value(), c.travelTime);
        EXPECT_EQ(scene3Data(result, data.store()).has_value(), c.roadSegment);
    }
}

TEST_F(ScenesTest, Scene2ShowsTheSectionItsDistanceAndTheDelay) {
    const auto result =
        decoded({.tcID = DisplayData::section, .travelTime = travelTimeText("", 12)});
    // The scale is the offset divided by 5000, here 12300 / 5000 = 2.46, and it is not capped at
    // 1.
    EXPECT_EQ(scene2Data(result, data.store()),
              (Scene2Data{
                  .title = "南港系統", .distance = "12.3km", .delay = "約12分鐘", .scale = 2.46}));

    // A missing offset leaves the distance out, unlike an offset of 0, which shows "0km"; the
    // scale is 0 either way. A delay of 0 is still written out.
    const auto noOffset =
        decoded({.tcID = DisplayData::sectionWithoutOffset, .travelTime = travelTimeText("", 0)});
    EXPECT_EQ(
        scene2Data(noOffset, data.store()),
        (Scene2Data{.title = "汐止", .distance = std::nullopt, .delay = "約0分鐘", .scale = 0}));

    // With no unit record, the delay from the message is all that can be filled in. 255 is the
    // largest value an 8-bit delay holds.
    const auto unknown =
        decoded({.tcID = DisplayData::unknown, .travelTime = travelTimeText("", 255)});
    EXPECT_EQ(scene2Data(unknown, data.store()), (Scene2Data{.delay = "約255分鐘"}));
}

TEST_F(ScenesTest, Scene2DistanceIsTruncatedToTenthsOfAKilometre) {
    struct Case {
        std::int64_t offset;
        const char* distance;
        double scale;
    };
    // The text drops what is below 100 while the scale keeps the full offset: 3050 shows "3km" but
    // scales to 3050 / 5000 = 0.61, and 999 shows 0.9, not 1. A tenths digit of zero is left out
    // along with its point.
    const Case cases[] = {
        {2500, "2.5km", 0.5},
        {3000, "3km", 0.6},
        {3050, "3km", 0.61},
        {999, "0.9km", 0.1998},
        {99, "0km", 0.0198},
        {0, "0km", 0},
        {12300, "12.3km", 2.46},
        // Only a fault in the data gives a negative offset; it keeps its sign.
        {-2500, "-2.5km", -0.5},
    };
    // Units 100 to 107 carry one case each. Their stretches are written inside the unit records
    // and not to locations.json, so the offset has to come from the unit itself.
    std::vector<nlohmann::json> units;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        units.push_back(test::unitWith(static_cast<std::int64_t>(100 + i),
                                       {test::stretch(static_cast<std::int64_t>(100 + i), 4, "S", 0,
                                                      0, 1000, cases[i].offset)}));
    data.files().writeUnits(units);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].offset);
        const auto scene = scene2Data(decoded({.tcID = static_cast<std::uint16_t>(100 + i),
                                               .travelTime = travelTimeText("")}),
                                      data.store());
        ASSERT_TRUE(scene);
        // An empty optional is unequal to any text, so a missing distance fails here too.
        EXPECT_EQ(scene->distance, cases[i].distance);
        EXPECT_DOUBLE_EQ(scene->scale, cases[i].scale);
    }
}

TEST_F(ScenesTest, Scene3FromToIsTheFirstRunOfTheTravelTimeText) {
    struct Case {
        const char* name;
        Bytes freetext;
        std::optional<std::string> fromTo;
    };
    // Later runs are dropped: "+5分 國道一號 北上" gives its first run alone. If no run matches, the
    // whole text is used, so "12 34" stays as it is. The last text is half of a surrogate pair,
    // which gives no value at all rather than an empty one.
    const Case cases[] = {
        {"from-to and delay", testkit::utf16be("甲地-乙地 25分"), "甲地-乙地"},
        {"full-width digits", testkit::utf16be("甲地-乙地２５分"), "甲地-乙地"},
        {"leading delay", testkit::utf16be("+5分 國道一號 北上"), "國道一號"},
        {"latin letters", testkit::utf16be("12 Taipei-Yilan"), "Taipei-Yilan"},
        {"only digits and spaces", testkit::utf16be("12 34"), "12 34"},
        {"empty text", {}, ""},
        {"text that does not decode", {0xD8, 0x00}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scene =
            scene3Data(decoded({.roadSegment = testkit::RoadSegmentFields{},
                                .travelTime = testkit::TravelTimeFields{.travelDelay = 25,
                                                                        .freetext = c.freetext}}),
                       data.store());
        ASSERT_TRUE(scene);
        EXPECT_EQ(scene->fromTo, c.fromTo);
        // The delay is taken from the numeric field: it stays 25 for the text that says "+5分" and
        // for the one that does not decode.
        EXPECT_EQ(scene->delay, "25分");
    }
}

TEST_F(ScenesTest, Scene3WithoutTravelTimeHasNoTexts) {
    const auto result =
        decoded({.roadSegment = testkit::RoadSegmentFields{.speeds = countingSpeeds(30)}});
    EXPECT_FALSE(scene2Data(result, data.store()));
    EXPECT_FALSE(isMoveToScene2(result, data.store()));
    const auto scene = scene3Data(result, data.store());
    ASSERT_TRUE(scene);
    EXPECT_FALSE(scene->fromTo);
    EXPECT_FALSE(scene->delay);
    EXPECT_EQ(scene->marks.size(), 3u);
}

TEST_F(ScenesTest, Scene3MarksFollowTheUnitsStretchesWithShortenedPlaceNames) {
    const auto three = scene3Data(
        decoded({.roadSegment = testkit::RoadSegmentFields{.speeds = countingSpeeds(40)}}),
        data.store());
    ASSERT_TRUE(three);
    // A cell covers 1000 of mileage. From 10000 to 15000 there are five: two grey ones up to the
    // unit at 12000, then three speeds. The next stretch takes eight, and the last mark takes the
    // other 17 of 30 cells. The shared end at 15000 gives one mark, its name cut from 坪林行控 to 坪林.
    EXPECT_EQ(three->marks, (std::vector<RoadMark>{
                                {10000, "五股", 2000, zerosThen(2, countingValues(0, 2))},
                                {15000, "坪林", std::nullopt, countingValues(3, 10)},
                                {23000, "頭城", std::nullopt, countingValues(11, 27)},
                            }));

    const auto two = scene3Data(
        decoded({.tcID = DisplayData::twoMarks,
                 .roadSegment = testkit::RoadSegmentFields{.speeds = countingSpeeds(30)}}),
        data.store());
    ASSERT_TRUE(two);
    // With no following stretch, the end of the unit's own stretch becomes the last mark. Ten
    // cells lie before it and 20 after it, so the two grey cells push the last two of the 30
    // speeds out.
    EXPECT_EQ(two->marks, (std::vector<RoadMark>{
                              {30000, "甲", 2000, zerosThen(2, countingValues(0, 7))},
                              {40000, "乙", std::nullopt, countingValues(8, 27)},
                          }));
}

TEST_F(ScenesTest, Scene3HasNoMarksWithoutTheUnitsMainlineOnTheFreeway) {
    for (const auto tcID : {DisplayData::unknown, DisplayData::section}) {
        SCOPED_TRACE(tcID);
        const auto scene = scene3Data(
            decoded({.tcID = tcID,
                     .roadSegment = testkit::RoadSegmentFields{.speeds = countingSpeeds(30)}}),
            data.store());
        // The road segment alone makes the scene exist; without a mainline its mark list is empty,
        // so callers must handle both cases.
        ASSERT_TRUE(scene);
        EXPECT_TRUE(scene->marks.empty());
    }
}

TEST_F(ScenesTest, FormsWithoutAStoreReadTheSharedOne) {
    const test::SharedStoreOverride shared(data.store());
    const auto result =
        decoded({.tcID = DisplayData::twoMarks,
                 .roadSegment = testkit::RoadSegmentFields{.speeds = countingSpeeds(30)},
                 .travelTime = travelTimeText("甲-乙 8分", 8)});
    EXPECT_TRUE(isMoveToScene2(result));
    EXPECT_TRUE(isMoveToScene3(result));
    EXPECT_EQ(scene2Data(result), scene2Data(result, data.store()));
    EXPECT_EQ(scene3Data(result), scene3Data(result, data.store()));
    // Two empty results would also compare equal above, so fixed values show that the shared store
    // really found unit 17.
    EXPECT_EQ(scene2Data(result)->title, "汐止");
    EXPECT_EQ(scene3Data(result)->marks.size(), 2u);
}

}  // namespace
}  // namespace vellble::BLEDecoder
