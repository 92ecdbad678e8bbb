/*
 * Checks the JSON array that encode builds from a decoded message and the reference data of the
 * unit that sent it. A test describes the message as MessageParts, decoded() turns that into a
 * decoder result, and encode looks up the unit in the store to choose and fill the records: road
 * speeds first, then travel time, then events. Most tests go through the fixture's encoded(),
 * which also requires a silent console; the others call encode, the transform functions or
 * getEntry directly to see cases that the array hides.
 */
#include "vellble/present/host_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "present/present_fixture.hpp"
#include "vellble/testing/capturing_console.hpp"

namespace vellble::DataLumo {
namespace {

using nlohmann::json;
using test::countingSpeeds;
using test::countingValues;
using test::decoded;
using test::DisplayData;
using test::MessageParts;

// msgType is 1 here, yet the record comes out with messageType 2: that number follows from the
// kind of record, not from the message's own field.
const testkit::TravelTimeFields travelTime{.meta = {.msgType = 1, .metaPirority = 3},
                                           .averageSpeed = 11,
                                           .levelOfService = 6,
                                           .travelDelay = 25,
                                           .freetext = testkit::utf16be("甲地-乙地 25分")};

// graph is set although the event record has no key for it; the exact comparisons below would fail
// if it appeared.
const testkit::EventFields event{
    .meta = {.msgType = 1, .metaPirority = 2}, .graph = 3, .freetext = testkit::utf16be("施工")};

class DataLumoTest : public testing::Test {
  protected:
    // Expects that nothing was printed, so a test that provokes an encoding error has to call
    // encode itself. Parsing the text also proves that it is valid JSON.
    json encoded(const MessageParts& parts) {
        const auto text = encode(decoded(parts), data.store(), console.console());
        EXPECT_TRUE(console.lines().empty());
        return json::parse(text);
    }

    // Each test gets a new fixture and so its own store, which is why a test may overwrite the
    // reference data.
    DisplayData data;
    CapturingConsole console;
};

TEST_F(DataLumoTest, Scene3WithThreeMarksGivesRoadSpeedsTravelTimeAndEvents) {
    const auto array =
        encoded({.directionBit = 1,
                 .roadSegment = testkit::RoadSegmentFields{.meta = {.metaPirority = 7},
                                                           .speeds = countingSpeeds(30)},
                 .travelTime = travelTime,
                 .events = {event, {.meta = {.metaPirority = 5}}}});
    // Equality covers every key and value and the order of the records, but not the order of keys
    // inside a record. The travel time here therefore has neither titleText nor distanceM, and the
    // unit's own 12000 lies between the previous mark at 10000 and the present one at 15000.
    const json expected = json::array({
        {{"messageType", 3},
         {"pirority", 7},
         {"directionOfTravel", 1},
         {"roadSpeeds", countingValues(0, 29)},
         {"mileAge", 12000},
         {"prevEntry", {{"name", "五股"}, {"mileage", 10000}}},
         {"nowEntry", {{"name", "坪林"}, {"mileage", 15000}}},
         {"nextEntry", {{"name", "頭城"}, {"mileage", 23000}}}},
        {{"messageType", 2},
         {"pirority", 3},
         {"directionOfTravel", 1},
         {"averageSpeed", 11},
         {"levelOfServcie", 6},
         {"travelDelay", 25},
         {"freeText", "甲地-乙地 25分"}},
        {{"messageType", 1}, {"pirority", 2}, {"directionOfTravel", 1}, {"freeText", "施工"}},
        {{"messageType", 1}, {"pirority", 5}, {"directionOfTravel", 1}, {"freeText", ""}},
    });
    EXPECT_EQ(array, expected);
}

TEST_F(DataLumoTest, Scene3WithTwoMarksLeavesOutTheNextEntry) {
    // Unit 17 also has a section without offset: its travel time names it.
    const auto array =
        encoded({.tcID = DisplayData::twoMarks,
                 .roadSegment = testkit::RoadSegmentFields{.speeds = countingSpeeds(12)},
                 .travelTime = travelTime});
    ASSERT_EQ(array.size(), 2u);
    // The whole record is compared, so nextEntry must be absent, not null or empty.
    EXPECT_EQ(array[0], (json{{"messageType", 3},
                              {"pirority", 0},
                              {"directionOfTravel", 0},
                              {"roadSpeeds", countingValues(0, 11)},
                              {"mileAge", 32000},
                              {"prevEntry", {{"name", "甲"}, {"mileage", 30000}}},
                              {"nowEntry", {{"name", "乙"}, {"mileage", 40000}}}}));
    EXPECT_EQ(array[1]["titleText"], "汐止");
    EXPECT_FALSE(array[1].contains("distanceM"));
}

TEST_F(DataLumoTest, WhichRecordsGoIntoTheArray) {
    const auto speeds = testkit::RoadSegmentFields{.speeds = countingSpeeds(30)};
    struct Case {
        const char* name;
        MessageParts parts;
        std::vector<int> messageTypes;
    };
    // Road speeds need a scene 3 unit and travel time needs a unit with reference data, while
    // events go in regardless. A part that does not fit is left out without a message on the
    // console.
    const Case cases[] = {
        {"scene 3 without travel time", {.roadSegment = speeds, .events = {event}}, {3, 1}},
        {"scene 3 without road speeds", {.travelTime = travelTime}, {2}},
        {"scene 2 with road speeds",
         {.tcID = DisplayData::section, .roadSegment = speeds, .travelTime = travelTime},
         {2}},
        {"section unit without travel time",
         {.tcID = DisplayData::section, .roadSegment = speeds},
         {}},
        {"unit without reference data",
         {.tcID = DisplayData::unknown,
          .roadSegment = speeds,
          .travelTime = travelTime,
          .events = {event}},
         {1}},
        {"nothing at all", {.tcID = DisplayData::unknown}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> types;
        for (const auto& record : encoded(c.parts))
            types.push_back(record["messageType"].get<int>());
        EXPECT_EQ(types, c.messageTypes);
    }
    // Compared as text, because an array without records must still be written as an array and not
    // as null.
    EXPECT_EQ(encode(decoded({.tcID = DisplayData::unknown}), data.store()), "[]");
}

TEST_F(DataLumoTest, Scene2TravelTimeNamesTheSectionAndItsDistance) {
    EXPECT_EQ(encoded({.tcID = DisplayData::section, .travelTime = travelTime}),
              json::array({{{"messageType", 2},
                            {"pirority", 3},
                            {"directionOfTravel", 0},
                            {"averageSpeed", 11},
                            {"levelOfServcie", 6},
                            {"travelDelay", 25},
                            {"freeText", "甲地-乙地 25分"},
                            {"distanceM", 12300},
                            {"titleText", "南港系統"}}}));

    // Without an offset the section still gives the title; only the distance key is left out.
    const auto noOffset =
        encoded({.tcID = DisplayData::sectionWithoutOffset, .travelTime = travelTime});
    ASSERT_EQ(noOffset.size(), 1u);
    EXPECT_EQ(noOffset[0]["titleText"], "汐止");
    EXPECT_FALSE(noOffset[0].contains("distanceM"));
}

TEST_F(DataLumoTest, AnEventFromAnUnknownUnitHasExactlyItsFourKeys) {
    // The direction comes from the message, so it is known even when the store has no entry for
    // the unit.
    const auto array =
        encoded({.tcID = DisplayData::unknown, .directionBit = 1, .events = {event}});
    EXPECT_EQ(array, json::array({{{"messageType", 1},
                                   {"pirority", 2},
                                   {"directionOfTravel", 1},
                                   {"freeText", "施工"}}}));
}

TEST_F(DataLumoTest, TextsThatDoNotDecodeAreEmpty) {
    const Bytes bad{0xDC, 0x00};  // a low surrogate on its own
    // The second event holds a single byte, half a UTF-16 unit. Each undecodable text becomes an
    // empty string, but its record stays in the array and nothing is printed.
    const auto array = encoded({.tcID = DisplayData::section,
                                .travelTime = testkit::TravelTimeFields{.freetext = bad},
                                .events = {{.freetext = bad}, {.freetext = {0x4E}}}});
    ASSERT_EQ(array.size(), 3u);
    EXPECT_EQ(array[0]["freeText"], "");
    EXPECT_EQ(array[1]["freeText"], "");
    EXPECT_EQ(array[2]["freeText"], "");
}

TEST_F(DataLumoTest, TransformsLeaveOutWhatTheMessageOrTheDataLacks) {
    const auto speeds = testkit::RoadSegmentFields{.speeds = countingSpeeds(30)};
    EXPECT_FALSE(RoadSegment::transform(decoded({.travelTime = travelTime}), data.store()));
    EXPECT_FALSE(RoadSegment::transform(
        decoded({.tcID = DisplayData::unknown, .roadSegment = speeds}), data.store()));
    // A unit without a mainline stretch has no mileage of its own.
    EXPECT_FALSE(RoadSegment::transform(
        decoded({.tcID = DisplayData::section, .roadSegment = speeds}), data.store()));
    EXPECT_FALSE(TravelTime::transform(decoded({.roadSegment = speeds}), data.store()));

    // Called directly, the transform still gives a record for an unknown unit, just without the
    // two values from the store. It is encode that keeps such a record out of the array, as the
    // table of cases above shows.
    const auto unknown = TravelTime::transform(
        decoded({.tcID = DisplayData::unknown, .travelTime = travelTime}), data.store());
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->distanceM);
    EXPECT_FALSE(unknown->titleText);
    EXPECT_TRUE(Event::transform(decoded({})).empty());
}

TEST_F(DataLumoTest, GetEntryTakesTheMarkAtTheIndex) {
    // A mark starts with its mileage and then its name, while Entry takes the name first. Index 2
    // is one past the last mark and gives no entry.
    const BLEDecoder::Scene3Data scene{.marks = {{100, "A", 0, {}}, {200, "B", std::nullopt, {}}}};
    EXPECT_EQ(RoadSegment::getEntry(scene, 0), (Entry{"A", 100}));
    EXPECT_EQ(RoadSegment::getEntry(scene, 1), (Entry{"B", 200}));
    EXPECT_FALSE(RoadSegment::getEntry(scene, 2));
    EXPECT_FALSE(RoadSegment::getEntry(BLEDecoder::Scene3Data{}, 0));
}

TEST_F(DataLumoTest, AnEncodingErrorIsPrintedAndGivesAnEmptyArray) {
    // Only a store filled by code can hold a name that is not UTF-8.
    auto unit = *data.store().search(DisplayData::section);
    // unit is a copy, so the store changes only with setTcDict. The byte 0xFF never occurs in
    // UTF-8, and this name reaches the output as the section's title.
    unit.locationOffsets[0].name = "\xFF";
    data.store().setTcDict({{unit.id, unit}});
    const auto text =
        encode(decoded({.tcID = DisplayData::section, .travelTime = travelTime, .events = {event}}),
               data.store(), console.console());
    // One bad name costs the whole array: the event, which would encode well on its own, is lost
    // too.
    EXPECT_EQ(text, "[]");
    EXPECT_EQ(console.lines().size(), 1u);
}

TEST_F(DataLumoTest, FormsWithoutAStoreReadTheSharedOne) {
    // Needs a name so that the override lasts to the end of the test; a temporary would end on
    // this line.
    const test::SharedStoreOverride shared(data.store());
    const auto result =
        decoded({.roadSegment = testkit::RoadSegmentFields{.speeds = countingSpeeds(30)},
                 .travelTime = travelTime,
                 .events = {event}});
    EXPECT_EQ(encode(result), encode(result, data.store()));
    // Rules out that the two forms agree merely because both gave an empty array.
    EXPECT_EQ(json::parse(encode(result)).size(), 3u);
    EXPECT_EQ(RoadSegment::transform(result), RoadSegment::transform(result, data.store()));
    EXPECT_EQ(TravelTime::transform(result), TravelTime::transform(result, data.store()));
}

}  // namespace
}  // namespace vellble::DataLumo
