#include "vellble/decoder/push_road_segment_speed.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "raw_data_info.hpp"

namespace vellble::BLEDecoder {

PushRoadSegmentSpeed PushRoadSegmentSpeed::decode(ByteView data, ByteOrder targetEndian,
                                                  std::int64_t offset) {
    const auto content = vellble::decode<BTRoadSegment>(data, targetEndian, offset);
    const ByteView speedBytes =
        data.subspan(static_cast<std::size_t>(offset) + BTRoadSegment::wireSize);
    std::vector<std::int64_t> speeds(speedBytes.size() * 2);
    for (std::size_t i = 0; i < speedBytes.size(); ++i) {
        speeds[2 * i] = speedBytes[i] & 0x0F;
        speeds[2 * i + 1] = speedBytes[i] >> 4;
    }
    return PushRoadSegmentSpeed(content, std::move(speeds));
}

std::array<std::int64_t, PushRoadSegmentSpeed::speedCount> PushRoadSegmentSpeed::speeds() const {
    std::array<std::int64_t, speedCount> out{};
    std::copy_n(speeds_.begin(), std::min(speeds_.size(), speedCount), out.begin());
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
