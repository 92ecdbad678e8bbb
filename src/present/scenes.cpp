/*
 * Decides which scene a decoded result calls for and gathers the data that scene shows. The two
 * checks look up the sending unit in the store and test the kind of location it has. The data
 * builders do not call the checks: each insists only on its own message, travel time or road
 * segment, and fills in the rest as far as it is known. Overloads without a store use the default
 * decoder's delegate.
 */
#include "vellble/present/scenes.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "vellble/present/regex_helper.hpp"
#include "vellble/refdata/ble_decoder.hpp"
#include "vellble/refdata/store.hpp"

namespace vellble::BLEDecoder {

namespace {

SaboBLEDecoderDelegate& sharedStore() {
    return *default_().delegate;
}

// Runs that hold no space, digit, "+" or "分": the first is the from-to part of
// a travel-time text such as "甲地-乙地 25分".
constexpr std::string_view fromToPattern = "[^ \\d+分]+";

// Metres as kilometres with at most one decimal, truncated: 2500 is "2.5km",
// 3050 "3km", 999 "0.9km". A negative offset keeps its sign in front.
std::string distanceText(std::int64_t offset) {
    // Negating as an unsigned number keeps the most negative offset from overflowing.
    const std::uint64_t metres =
        offset < 0 ? 0 - static_cast<std::uint64_t>(offset) : static_cast<std::uint64_t>(offset);
    const std::uint64_t km = metres / 1000;
    // Dividing by 100 first drops the last two digits without rounding: 2560 gives 25, and the
    // remainder by 10 leaves 5.
    const std::uint64_t tenths = metres / 100 % 10;
    std::string text = offset < 0 ? "-" : "";
    text += std::to_string(km);
    if (tenths != 0) text += "." + std::to_string(tenths);
    return text + "km";
}

// The search goes on after the inserted text, so a replacement holding the searched text is not
// replaced again. The searched text must not be empty, or the loop would not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

bool isMoveToScene2(const DecodeResult& result, SaboBLEDecoderDelegate& store) {
    if (!result.travelTime()) return false;
    const auto unit = result.tcInfo().tc(store);
    return unit && unit->location區段();
}

bool isMoveToScene2(const DecodeResult& result) {
    return isMoveToScene2(result, sharedStore());
}

// Looks at the unit alone, so it can hold for a result without a road segment, for which
// scene3Data gives nothing.
bool isMoveToScene3(const DecodeResult& result, SaboBLEDecoderDelegate& store) {
    const auto unit = result.tcInfo().tc(store);
    return unit && unit->location主線();
}

bool isMoveToScene3(const DecodeResult& result) {
    return isMoveToScene3(result, sharedStore());
}

std::optional<Scene2Data> scene2Data(const DecodeResult& result, SaboBLEDecoderDelegate& store) {
    const auto& travelTime = result.travelTime();
    if (!travelTime) return std::nullopt;
    Scene2Data scene;
    const auto unit = result.tcInfo().tc(store);
    if (const auto section = unit ? unit->location區段() : std::nullopt) {
        scene.title = section->name;
        if (section->offset) {
            scene.distance = distanceText(*section->offset);
            // An offset of 2500 gives 0.5. Nothing is clamped here: 6000 gives 1.2, and a negative
            // offset a negative scale.
            scene.scale = static_cast<double>(*section->offset) / 5000.0;
        }
    }
    scene.delay = "約" + std::to_string(travelTime->travelDelay()) + "分鐘";
    return scene;
}

std::optional<Scene2Data> scene2Data(const DecodeResult& result) {
    return scene2Data(result, sharedStore());
}

std::optional<Scene3Data> scene3Data(const DecodeResult& result, SaboBLEDecoderDelegate& store) {
    const auto& roadSegment = result.roadSegment();
    if (!roadSegment) return std::nullopt;
    const auto speeds = roadSegment->speeds();
    Scene3Data scene;
    if (const auto& travelTime = result.travelTime()) {
        if (const auto text = travelTime->text()) {
            const auto matches = regexMatch(*text, fromToPattern);
            // A text such as "25分" has no run that matches, and is then shown whole.
            scene.fromTo = matches.empty() ? *text : matches.front();
        }
        scene.delay = std::to_string(travelTime->travelDelay()) + "分";
    }
    if (const auto unit = result.tcInfo().tc(store))
        scene.marks = unit->roadMark(speeds, store.locations());
    // The shortening happens in the scene data, so the entries of a RoadSegment record, which are
    // read from these marks, carry the short name too.
    for (auto& mark : scene.marks) replaceAll(mark.place, "坪林行控", "坪林");
    return scene;
}

std::optional<Scene3Data> scene3Data(const DecodeResult& result) {
    return scene3Data(result, sharedStore());
}

}  // namespace vellble::BLEDecoder
