#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vellble/decoder/decode_result.hpp"
#include "vellble/decoder/road_mark.hpp"
#include "vellble/export.hpp"

namespace vellble {
class SaboBLEDecoderDelegate;
}

// The two ready-made screen layouts of a decoded message: scene 2 for a travel
// time, scene 3 for the road-speed map. The library makes their texts and
// numbers; drawing them is the host's business.
//
// Every function looks the message's unit up in the store each time it is
// called; nothing is cached. The forms without a store use the shared one,
// BLEDecoder::default_().delegate.
namespace vellble::BLEDecoder {

// A travel-time message: the unit's road section and its distance, the delay.
struct VELLBLE_EXPORT Scene2Data {
    std::optional<std::string> title;     // name of the unit's section
    std::optional<std::string> distance;  // the section's offset as "3km", "2.5km"
    std::string delay;                    // "約12分鐘"
    double scale = 0;                     // the section's offset / 5000; 0 without one

    friend bool operator==(const Scene2Data&, const Scene2Data&) = default;
};

// A road-speed map: the stretch's from-to text, the delay and the road marks.
struct VELLBLE_EXPORT Scene3Data {
    std::optional<std::string> fromTo;  // the from-to part of the travel-time text
    std::optional<std::string> delay;   // "12分"; nothing without a travel time
    std::vector<RoadMark> marks;        // as the unit's roadMark() lays them out

    friend bool operator==(const Scene3Data&, const Scene3Data&) = default;
};

// A travel time from a known unit that has a section location.
VELLBLE_EXPORT bool isMoveToScene2(const DecodeResult& result, SaboBLEDecoderDelegate& store);
VELLBLE_EXPORT bool isMoveToScene2(const DecodeResult& result);

// A known unit with a mainline location, whatever the message holds.
VELLBLE_EXPORT bool isMoveToScene3(const DecodeResult& result, SaboBLEDecoderDelegate& store);
VELLBLE_EXPORT bool isMoveToScene3(const DecodeResult& result);

// Nothing exactly when the message has no travel time.
VELLBLE_EXPORT std::optional<Scene2Data> scene2Data(const DecodeResult& result,
                                                    SaboBLEDecoderDelegate& store);
VELLBLE_EXPORT std::optional<Scene2Data> scene2Data(const DecodeResult& result);

// Nothing exactly when the message has no road segment speeds. "坪林行控" in a
// mark's place is shown as "坪林".
VELLBLE_EXPORT std::optional<Scene3Data> scene3Data(const DecodeResult& result,
                                                    SaboBLEDecoderDelegate& store);
VELLBLE_EXPORT std::optional<Scene3Data> scene3Data(const DecodeResult& result);

}  // namespace vellble::BLEDecoder
