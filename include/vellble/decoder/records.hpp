#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "vellble/cstruct/cstruct_decodable.hpp"
#include "vellble/export.hpp"

// The packed records carried in the bodies of the broadcast frames. Every field
// is unsigned; bit positions count from bit 0, the least significant. Each
// record keeps its reserved bits, unread, so that two records compare equal
// exactly when their bytes do. The value-initialised record is the all-zero one.
// Read them with vellble::decode<Record>(data, ByteOrder::big, offset).
namespace vellble {

namespace detail {

// A 16-bit field as copied from the wire: first byte least significant.
// BTInfo::toHost puts it right for the byte order being read.
constexpr std::uint16_t copied16(std::uint8_t first, std::uint8_t second) {
    return static_cast<std::uint16_t>(first | (second << 8));
}

}  // namespace detail

// Byte 0 of every frame: the frame's position in the message.
struct VELLBLE_EXPORT BTOrderHeader {
    static constexpr std::size_t wireSize = 1;
    static constexpr std::string_view typeName = "BTOrderHeader";

    std::uint8_t order = 0;

    static BTOrderHeader fromBytes(std::span<const std::uint8_t, wireSize> bytes) {
        return BTOrderHeader{.order = bytes[0]};
    }
    // "order : " followed by the order in decimal.
    std::string description() const;
    friend bool operator==(const BTOrderHeader&, const BTOrderHeader&) = default;
};

// The common header of the road segment, travel time and event records.
//   byte 0: bits 0-6 reserved, bit 7 msgType
//   byte 1: bits 0-4 metaOrder, bits 5-7 metaPirority
struct VELLBLE_EXPORT BTMetaHeader {
    static constexpr std::size_t wireSize = 2;
    static constexpr std::string_view typeName = "BTMetaHeader";

    std::uint8_t reserved = 0;
    std::uint8_t msgType = 0;
    std::uint8_t metaOrder = 0;
    std::uint8_t metaPirority = 0;  // kept spelling (docs/glossary.md)

    static BTMetaHeader fromBytes(std::span<const std::uint8_t, wireSize> bytes) {
        return BTMetaHeader{
            .reserved = static_cast<std::uint8_t>(bytes[0] & 0x7F),
            .msgType = static_cast<std::uint8_t>((bytes[0] >> 7) & 0x01),
            .metaOrder = static_cast<std::uint8_t>(bytes[1] & 0x1F),
            .metaPirority = static_cast<std::uint8_t>((bytes[1] >> 5) & 0x07),
        };
    }
    // "msgType", "metaOrder", "metaPirority".
    nlohmann::ordered_json info() const;
    friend bool operator==(const BTMetaHeader&, const BTMetaHeader&) = default;
};

// The roadside-unit record at the start of the info part.
//   byte 0: bits 0-3 reserved, bits 4-7 attr
//   byte 1: bits 0-6 reserved, bit 7 directionBit (0 south, 1 north)
//   bytes 2-3 mileage, 4-5 battery, 6-7 tcID: 16-bit, big-endian on the air
struct VELLBLE_EXPORT BTInfo {
    static constexpr std::size_t wireSize = 8;
    static constexpr std::string_view typeName = "BTInfo";

    std::uint8_t reserved0 = 0;
    std::uint8_t attr = 0;
    std::uint8_t reserved1 = 0;
    std::uint8_t directionBit = 0;
    std::uint16_t mileage = 0;
    std::uint16_t battery = 0;
    std::uint16_t tcID = 0;

    static BTInfo fromBytes(std::span<const std::uint8_t, wireSize> bytes) {
        return BTInfo{
            .reserved0 = static_cast<std::uint8_t>(bytes[0] & 0x0F),
            .attr = static_cast<std::uint8_t>((bytes[0] >> 4) & 0x0F),
            .reserved1 = static_cast<std::uint8_t>(bytes[1] & 0x7F),
            .directionBit = static_cast<std::uint8_t>((bytes[1] >> 7) & 0x01),
            .mileage = detail::copied16(bytes[2], bytes[3]),
            .battery = detail::copied16(bytes[4], bytes[5]),
            .tcID = detail::copied16(bytes[6], bytes[7]),
        };
    }
    // Converts mileage, battery and tcID; bytes 0 and 1 stay as they are.
    BTInfo toHost(ByteOrder targetEndian) const {
        BTInfo out = *this;
        out.mileage = vellble::toHost(mileage, targetEndian);
        out.battery = vellble::toHost(battery, targetEndian);
        out.tcID = vellble::toHost(tcID, targetEndian);
        return out;
    }
    friend bool operator==(const BTInfo&, const BTInfo&) = default;
};

// The header of the road segment part, followed on the air by the speed bytes.
//   bytes 0-1 meta; byte 2: bits 0-6 roadID, bit 7 reserved
struct VELLBLE_EXPORT BTRoadSegment {
    static constexpr std::size_t wireSize = 3;
    static constexpr std::string_view typeName = "BTRoadSegment";

    BTMetaHeader meta;
    std::uint8_t roadID = 0;
    std::uint8_t reserved = 0;

    static BTRoadSegment fromBytes(std::span<const std::uint8_t, wireSize> bytes) {
        return BTRoadSegment{
            .meta = BTMetaHeader::fromBytes(bytes.first<2>()),
            .roadID = static_cast<std::uint8_t>(bytes[2] & 0x7F),
            .reserved = static_cast<std::uint8_t>((bytes[2] >> 7) & 0x01),
        };
    }
    // "msgType", "metaOrder", "metaPirority", "roadID".
    nlohmann::ordered_json info() const;
    friend bool operator==(const BTRoadSegment&, const BTRoadSegment&) = default;
};

// One byte: bits 0-3 averageSpeed, bits 4-6 levelOfService, bit 7 reserved.
struct VELLBLE_EXPORT BTRoadPerformance {
    static constexpr std::size_t wireSize = 1;
    static constexpr std::string_view typeName = "BTRoadPerformance";

    std::uint8_t averageSpeed = 0;
    std::uint8_t levelOfService = 0;
    std::uint8_t reserved = 0;

    static BTRoadPerformance fromBytes(std::span<const std::uint8_t, wireSize> bytes) {
        return BTRoadPerformance{
            .averageSpeed = static_cast<std::uint8_t>(bytes[0] & 0x0F),
            .levelOfService = static_cast<std::uint8_t>((bytes[0] >> 4) & 0x07),
            .reserved = static_cast<std::uint8_t>((bytes[0] >> 7) & 0x01),
        };
    }
    // "averageSpeed", "levelOfService".
    nlohmann::ordered_json info() const;
    friend bool operator==(const BTRoadPerformance&, const BTRoadPerformance&) = default;
};

// The header of the travel time part, followed on the air by free text.
//   bytes 0-1 meta, byte 2 roadPerformance, byte 3 travelDelay
struct VELLBLE_EXPORT BTTravelTime {
    static constexpr std::size_t wireSize = 4;
    static constexpr std::string_view typeName = "BTTravelTime";

    BTMetaHeader meta;
    BTRoadPerformance roadPerformance;
    std::uint8_t travelDelay = 0;

    static BTTravelTime fromBytes(std::span<const std::uint8_t, wireSize> bytes) {
        return BTTravelTime{
            .meta = BTMetaHeader::fromBytes(bytes.first<2>()),
            .roadPerformance = BTRoadPerformance::fromBytes(bytes.subspan<2, 1>()),
            .travelDelay = bytes[3],
        };
    }
    // "msgType", "metaOrder", "metaPirority", "averageSpeed", "levelOfService",
    // "travelDelay".
    nlohmann::ordered_json info() const;
    friend bool operator==(const BTTravelTime&, const BTTravelTime&) = default;
};

// The header of one event in the events part, followed by length - 4 bytes of text.
//   byte 0 length (of the whole event, header included), bytes 1-2 meta, byte 3 graph
struct VELLBLE_EXPORT BTEvent {
    static constexpr std::size_t wireSize = 4;
    static constexpr std::string_view typeName = "BTEvent";

    std::uint8_t length = 0;
    BTMetaHeader meta;
    std::uint8_t graph = 0;

    static BTEvent fromBytes(std::span<const std::uint8_t, wireSize> bytes) {
        return BTEvent{
            .length = bytes[0],
            .meta = BTMetaHeader::fromBytes(bytes.subspan<1, 2>()),
            .graph = bytes[3],
        };
    }
    friend bool operator==(const BTEvent&, const BTEvent&) = default;
};

}  // namespace vellble
