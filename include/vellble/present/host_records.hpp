#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vellble/decoder/decode_result.hpp"
#include "vellble/export.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/present/scenes.hpp"

namespace vellble {
class SaboBLEDecoderDelegate;
}

// The records the host receives for each delivered result: one JSON array with
// a road-speed record, a travel-time record and one record per event, as the
// message and its display scenes allow. Records are encoded only, never read
// back; each member is encoded under its own name, and absent members are left
// out.
//
// Functions that need the unit's reference data look it up in the store every
// time; the forms without a store use the shared one.
// kept name (docs/glossary.md)
namespace vellble::DataLumo {

// A named mileage point.
struct VELLBLE_EXPORT Entry {
    // The name of the point.
    std::string name;
    // Its mileage.
    std::int64_t mileage = 0;

    friend bool operator==(const Entry&, const Entry&) = default;
};

// Road speeds ahead (scene 3).
struct VELLBLE_EXPORT RoadSegment {
    // The record's type in the host JSON.
    static constexpr std::int64_t messageType = 3;
    // pirority, mileAge: kept spellings (docs/glossary.md)
    std::uint8_t pirority = 0;             // metaPirority of the road segment record
    std::int64_t directionOfTravel = 0;    // raw value of the unit's direction
    std::vector<std::int64_t> roadSpeeds;  // every speed received, not padded
    std::int64_t mileAge = 0;              // the unit's own mileage
    std::optional<Entry> prevEntry;        // the marks of scene 3, in order
    std::optional<Entry> nowEntry;         // the mark the vehicle is at
    // The next mark ahead.
    std::optional<Entry> nextEntry;

    // Nothing without road segment speeds, or for a unit the reference data
    // does not know or whose mileage it does not give.
    static std::optional<RoadSegment> transform(const BLEDecoder::DecodeResult& result,
                                                SaboBLEDecoderDelegate& store);
    // The same over the shared store.
    static std::optional<RoadSegment> transform(const BLEDecoder::DecodeResult& result);

    // The mark at `index` of the scene as an Entry; nothing when there are not
    // that many marks.
    static std::optional<Entry> getEntry(const BLEDecoder::Scene3Data& scene3Data,
                                         std::size_t index);

    friend bool operator==(const RoadSegment&, const RoadSegment&) = default;
};

// Travel time ahead (scenes 2 and 3).
struct VELLBLE_EXPORT TravelTime {
    // The record's type in the host JSON.
    static constexpr std::int64_t messageType = 2;
    // pirority, levelOfServcie: kept spellings (docs/glossary.md)
    // metaPirority of the travel time record.
    std::uint8_t pirority = 0;
    // The raw value of the unit's direction.
    std::int64_t directionOfTravel = 0;
    std::uint8_t averageSpeed = 0;          // class 0 to 15
    std::uint8_t levelOfServcie = 0;        // 0 to 7
    std::int64_t travelDelay = 0;           // minutes
    std::string freeText;                   // empty when the text does not decode
    std::optional<std::int64_t> distanceM;  // offset of the unit's section, metres
    std::optional<std::string> titleText;   // name of the unit's section

    // Nothing without a travel time.
    static std::optional<TravelTime> transform(const BLEDecoder::DecodeResult& result,
                                               SaboBLEDecoderDelegate& store);
    // The same over the shared store.
    static std::optional<TravelTime> transform(const BLEDecoder::DecodeResult& result);

    friend bool operator==(const TravelTime&, const TravelTime&) = default;
};

// One event.
struct VELLBLE_EXPORT Event {
    // The record's type in the host JSON.
    static constexpr std::int64_t messageType = 1;
    std::uint8_t pirority = 0;           // kept spelling (docs/glossary.md)
    std::int64_t directionOfTravel = 0;  // raw value of the unit's direction
    std::string freeText;                // empty when the text does not decode

    // One record per event of the message, in order.
    static std::vector<Event> transform(const BLEDecoder::DecodeResult& result);

    friend bool operator==(const Event&, const Event&) = default;
};

// Record types made from a decoded message: one record or nothing, or a list.
template <class T>
concept TransformLumo = requires(const BLEDecoder::DecodeResult& result) {
    { T::transform(result) } -> std::same_as<std::optional<T>>;
};
template <class T>
concept TransformEventLumo = requires(const BLEDecoder::DecodeResult& result) {
    { T::transform(result) } -> std::same_as<std::vector<T>>;
};

// The records as JSON objects, members in declaration order.
VELLBLE_EXPORT nlohmann::ordered_json toJSON(const Entry& value);
// The road-speed record as a JSON object.
VELLBLE_EXPORT nlohmann::ordered_json toJSON(const RoadSegment& value);
// The travel-time record as a JSON object.
VELLBLE_EXPORT nlohmann::ordered_json toJSON(const TravelTime& value);
// The event record as a JSON object.
VELLBLE_EXPORT nlohmann::ordered_json toJSON(const Event& value);

// Compact UTF-8 JSON of the record; nothing for nothing. Throws
// nlohmann::json::exception when a text is not valid UTF-8.
template <class T>
std::optional<std::string> json(const std::optional<T>& encodable) {
    if (!encodable) return std::nullopt;
    return toJSON(*encodable).dump();
}

// The JSON array the host receives for a result: the road-speed and travel-time
// records for scene 3, else the travel-time record for scene 2, then every
// event. Never fails: an encoding error is printed on the console and gives "[]".
VELLBLE_EXPORT std::string encode(const BLEDecoder::DecodeResult& result,
                                  SaboBLEDecoderDelegate& store,
                                  Console& console = Console::default_());
// The same over the shared store and console.
VELLBLE_EXPORT std::string encode(const BLEDecoder::DecodeResult& result);

}  // namespace vellble::DataLumo
