/*
 * Decodes a road segment: a header followed by speeds packed two to a byte. decode keeps the speed
 * bytes packed, and unpackSpeeds spreads them out when they are asked for. speeds() gives a fixed
 * number of values, as info() uses, while _speeds() gives all that the bytes hold.
 */
#include "vellble/decoder/push_road_segment_speed.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "raw_data_info.hpp"

namespace vellble::BLEDecoder {

namespace {

// The speed values of `bytes`, low half-byte first, into `out` until it is full.
void unpackSpeeds(ByteView bytes, std::span<std::int64_t> out) {
    // The byte 0x52 gives 2 and then 5. Both limits are checked, so surplus bytes are ignored, and
    // an output of odd size drops the last high half.
    for (std::size_t i = 0; i < bytes.size() && 2 * i < out.size(); ++i) {
        out[2 * i] = bytes[i] & 0x0F;
        if (2 * i + 1 < out.size()) out[2 * i + 1] = bytes[i] >> 4;
    }
}

}  // namespace

PushRoadSegmentSpeed PushRoadSegmentSpeed::decode(SharedBytes data, ByteOrder targetEndian,
                                                  std::int64_t offset) {
    // The header is read first because this fails on data that is too short, and because data is
    // moved from in the next statement.
    const auto content = vellble::decode<BTRoadSegment>(data, targetEndian, offset);
    return PushRoadSegmentSpeed(
        content, std::move(data).part(static_cast<std::size_t>(offset) + BTRoadSegment::wireSize));
}

PushRoadSegmentSpeed PushRoadSegmentSpeed::decode(ByteView data, ByteOrder targetEndian,
                                                  std::int64_t offset) {
    const auto content = vellble::decode<BTRoadSegment>(data, targetEndian, offset);
    return PushRoadSegmentSpeed(content, SharedBytes(data.subspan(static_cast<std::size_t>(offset) +
                                                                  BTRoadSegment::wireSize)));
}

std::vector<std::int64_t> PushRoadSegmentSpeed::_speeds() const {
    // Two values to a byte, so no half-byte is dropped.
    std::vector<std::int64_t> out(speedBytes_.size() * 2);
    unpackSpeeds(speedBytes_, out);
    return out;
}

std::array<std::int64_t, PushRoadSegmentSpeed::speedCount> PushRoadSegmentSpeed::speeds() const {
    // The zeros matter when there are too few bytes: the speeds not received stay 0 and look the
    // same as a received 0.
    std::array<std::int64_t, speedCount> out{};
    unpackSpeeds(speedBytes_, out);
    return out;
}

Info PushRoadSegmentSpeed::info() const {
    std::string text;
    for (std::int64_t speed : speeds()) {
        if (!text.empty()) text += ", ";
        text += std::to_string(speed);
    }
    Info content = content_.info();
    content["speeds"] = std::move(text);
    return Info{{"type", typeName}, {"content", std::move(content)}};
}

template class RawDataInfo<PushRoadSegmentSpeed>;

}  // namespace vellble::BLEDecoder
