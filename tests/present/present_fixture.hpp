#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "decoder/test_store.hpp"
#include "vellble/decoder/decode_result.hpp"
#include "vellble/testing/message_builder.hpp"

namespace vellble::test {

// A road stretch record as the server sends it.
inline nlohmann::json stretch(std::int64_t id, std::int64_t type, std::string name,
                              std::int64_t direction, std::int64_t from, std::int64_t to,
                              std::optional<std::int64_t> offset = std::nullopt,
                              std::int64_t freeway = 10050) {
    nlohmann::json json{{"id", id},
                        {"type", {{"id", type}, {"name", "type"}}},
                        {"origin_id", 1},
                        {"freeway", {{"id", freeway}, {"name", "freeway"}}},
                        {"name", std::move(name)},
                        {"direction", direction},
                        {"fmileAge", from},
                        {"tmileAge", to},
                        {"icType", {{"id", 1}, {"name", "ic"}}}};
    if (offset) json["offset"] = *offset;
    return json;
}

inline nlohmann::json unitWith(std::int64_t id, std::vector<nlohmann::json> offsets) {
    auto unit = unitRecord(id);
    unit["locationOffsets"] = std::move(offsets);
    return unit;
}

// Units of the display tests:
//  16  mainline 五股-坪林行控 (10000 to 15000, going south, 3000 before its end:
//      mileage 12000, two grey cells), followed by 坪林行控-頭城 (to 23000):
//      three marks
//  17  mainline 甲-乙 (30000 to 40000, mileage 32000) with no stretch after it,
//      and a section 汐止 without offset: two marks, scene 2 and 3 both
//  20  section 南港系統 with offset 12300 only
//  21  section 汐止 without offset only
//  99  not in the reference data
class DisplayData {
  public:
    static constexpr std::uint16_t threeMarks = 16;
    static constexpr std::uint16_t twoMarks = 17;
    static constexpr std::uint16_t section = 20;
    static constexpr std::uint16_t sectionWithoutOffset = 21;
    static constexpr std::uint16_t unknown = 99;

    DisplayData() {
        const auto first = stretch(1, 1, "五股-坪林行控", 0, 10000, 15000, 3000);
        const auto next = stretch(2, 1, "坪林行控-頭城", 0, 15000, 23000);
        const auto lone = stretch(3, 1, "甲-乙", 0, 30000, 40000, 8000);
        const auto nangang = stretch(4, 4, "南港系統", 0, 0, 1000, 12300);
        const auto xizhi = stretch(5, 5, "汐止", 0, 0, 1000);
        store_.write("locations.json",
                     nlohmann::json::array({first, next, lone, nangang, xizhi}).dump());
        store_.writeUnits({unitWith(threeMarks, {first}), unitWith(twoMarks, {lone, xizhi}),
                           unitWith(section, {nangang}), unitWith(sectionWithoutOffset, {xizhi})});
        store_.writeTestKey();
    }

    SaboBLEDecoderDelegate& store() { return store_.store(); }
    TestStore& files() { return store_; }

  private:
    TestStore store_;
};

// The parts of a message to build; an absent part is sent as an empty body,
// which leaves it out of the decoded result.
struct MessageParts {
    std::uint16_t tcID = DisplayData::threeMarks;
    std::uint8_t directionBit = 0;
    std::optional<testkit::RoadSegmentFields> roadSegment;
    std::optional<testkit::TravelTimeFields> travelTime;
    std::vector<testkit::EventFields> events;
};

inline BLEDecoder::DecodeResult decoded(const MessageParts& parts) {
    testkit::Message message;
    message.info = testkit::encode(
        testkit::UnitFields{.directionBit = parts.directionBit, .tcID = parts.tcID});
    message.roadSegment = parts.roadSegment ? testkit::encode(*parts.roadSegment) : Bytes{};
    message.travelTime = parts.travelTime ? testkit::encode(*parts.travelTime) : Bytes{};
    message.events = testkit::encodeEvents(parts.events);
    return testkit::assemble(ServiceUUID{0xFF01}, message.payloads(testKey())).decode();
}

// Speeds 1, 2, ... 15, 1, 2, ... as many as asked.
inline std::vector<std::uint8_t> countingSpeeds(std::size_t count) {
    std::vector<std::uint8_t> speeds;
    for (std::size_t i = 0; i < count; ++i) speeds.push_back(static_cast<std::uint8_t>(i % 15 + 1));
    return speeds;
}

// Entries first to last (inclusive) of countingSpeeds(), as decoded values.
inline std::vector<std::int64_t> countingValues(std::size_t first, std::size_t last) {
    std::vector<std::int64_t> values;
    for (std::size_t i = first; i <= last; ++i)
        values.push_back(static_cast<std::int64_t>(i % 15 + 1));
    return values;
}

inline testkit::TravelTimeFields travelTimeText(std::string_view text, std::uint8_t delay = 12) {
    return {.travelDelay = delay, .freetext = testkit::utf16be(text)};
}

}  // namespace vellble::test
