#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "vellble/common/shared_bytes.hpp"
#include "vellble/cstruct/cstruct_decodable.hpp"
#include "vellble/decoder/raw_data.hpp"
#include "vellble/decoder/records.hpp"
#include "vellble/export.hpp"

namespace vellble::BLEDecoder {

// The road segment part (frame 4): a BTRoadSegment header followed by speed
// bytes, each holding two speed values 0 to 15, low half-byte first.
class VELLBLE_EXPORT PushRoadSegmentSpeed : public RawDataInfo<PushRoadSegmentSpeed> {
  public:
    static constexpr std::string_view typeName = "PushRoadSegmentSpeed";
    // The number of speed cells the road-speed display lays out.
    static constexpr std::size_t speedCount = 30;

    PushRoadSegmentSpeed(BTRoadSegment content, SharedBytes speedBytes)
        : content_(content), speedBytes_(std::move(speedBytes)) {}

    // Reads the header at `offset` and takes every byte after it, to the end of
    // `data`, as speed bytes. Throws CStructDecodeError when fewer than 3 bytes
    // are left at the offset. The first form keeps the speed bytes in `data`'s
    // buffer, the second in a copy of its own.
    static PushRoadSegmentSpeed decode(SharedBytes data, ByteOrder targetEndian,
                                       std::int64_t offset);
    static PushRoadSegmentSpeed decode(ByteView data, ByteOrder targetEndian, std::int64_t offset);

    const BTRoadSegment& content() const { return content_; }
    // The speed bytes as sent.
    const SharedBytes& speedBytes() const { return speedBytes_; }
    // Every speed value carried, two per speed byte, none dropped.
    std::vector<std::int64_t> _speeds() const;
    // Exactly 30 values: the first 30 carried, then zeros.
    std::array<std::int64_t, speedCount> speeds() const;

    // "type", "content": the header's fields and "speeds", the 30 values
    // joined with ", ".
    Info info() const;

    friend bool operator==(const PushRoadSegmentSpeed&, const PushRoadSegmentSpeed&) = default;

  private:
    BTRoadSegment content_;
    SharedBytes speedBytes_;
};

}  // namespace vellble::BLEDecoder
