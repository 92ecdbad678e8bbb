#include "vellble/decoder/records.hpp"

#include <nlohmann/json.hpp>

namespace vellble {

namespace {

// A 16-bit field as copied from the wire: first byte least significant.
// BTInfo::toHost puts it right for the byte order being read.
std::uint16_t copied16(std::uint8_t first, std::uint8_t second) {
    return static_cast<std::uint16_t>(first | (second << 8));
}

}  // namespace

BTOrderHeader BTOrderHeader::fromBytes(std::span<const std::uint8_t, wireSize> bytes) {
    return BTOrderHeader{.order = bytes[0]};
}

std::string BTOrderHeader::description() const {
    return "order : " + std::to_string(order);
}

BTMetaHeader BTMetaHeader::fromBytes(std::span<const std::uint8_t, wireSize> bytes) {
    return BTMetaHeader{
        .reserved = static_cast<std::uint8_t>(bytes[0] & 0x7F),
        .msgType = static_cast<std::uint8_t>((bytes[0] >> 7) & 0x01),
        .metaOrder = static_cast<std::uint8_t>(bytes[1] & 0x1F),
        .metaPirority = static_cast<std::uint8_t>((bytes[1] >> 5) & 0x07),
    };
}

nlohmann::ordered_json BTMetaHeader::info() const {
    return {{"msgType", msgType}, {"metaOrder", metaOrder}, {"metaPirority", metaPirority}};
}

BTInfo BTInfo::fromBytes(std::span<const std::uint8_t, wireSize> bytes) {
    return BTInfo{
        .reserved0 = static_cast<std::uint8_t>(bytes[0] & 0x0F),
        .attr = static_cast<std::uint8_t>((bytes[0] >> 4) & 0x0F),
        .reserved1 = static_cast<std::uint8_t>(bytes[1] & 0x7F),
        .directionBit = static_cast<std::uint8_t>((bytes[1] >> 7) & 0x01),
        .mileage = copied16(bytes[2], bytes[3]),
        .battery = copied16(bytes[4], bytes[5]),
        .tcID = copied16(bytes[6], bytes[7]),
    };
}

BTInfo BTInfo::toHost(ByteOrder targetEndian) const {
    BTInfo out = *this;
    out.mileage = vellble::toHost(mileage, targetEndian);
    out.battery = vellble::toHost(battery, targetEndian);
    out.tcID = vellble::toHost(tcID, targetEndian);
    return out;
}

BTRoadSegment BTRoadSegment::fromBytes(std::span<const std::uint8_t, wireSize> bytes) {
    return BTRoadSegment{
        .meta = BTMetaHeader::fromBytes(bytes.first<2>()),
        .roadID = static_cast<std::uint8_t>(bytes[2] & 0x7F),
        .reserved = static_cast<std::uint8_t>((bytes[2] >> 7) & 0x01),
    };
}

nlohmann::ordered_json BTRoadSegment::info() const {
    nlohmann::ordered_json out = meta.info();
    out["roadID"] = roadID;
    return out;
}

BTRoadPerformance BTRoadPerformance::fromBytes(std::span<const std::uint8_t, wireSize> bytes) {
    return BTRoadPerformance{
        .averageSpeed = static_cast<std::uint8_t>(bytes[0] & 0x0F),
        .levelOfService = static_cast<std::uint8_t>((bytes[0] >> 4) & 0x07),
        .reserved = static_cast<std::uint8_t>((bytes[0] >> 7) & 0x01),
    };
}

nlohmann::ordered_json BTRoadPerformance::info() const {
    return {{"averageSpeed", averageSpeed}, {"levelOfService", levelOfService}};
}

BTTravelTime BTTravelTime::fromBytes(std::span<const std::uint8_t, wireSize> bytes) {
    return BTTravelTime{
        .meta = BTMetaHeader::fromBytes(bytes.first<2>()),
        .roadPerformance = BTRoadPerformance::fromBytes(bytes.subspan<2, 1>()),
        .travelDelay = bytes[3],
    };
}

nlohmann::ordered_json BTTravelTime::info() const {
    nlohmann::ordered_json out = meta.info();
    out.update(roadPerformance.info());
    out["travelDelay"] = travelDelay;
    return out;
}

BTEvent BTEvent::fromBytes(std::span<const std::uint8_t, wireSize> bytes) {
    return BTEvent{
        .length = bytes[0],
        .meta = BTMetaHeader::fromBytes(bytes.subspan<1, 2>()),
        .graph = bytes[3],
    };
}

}  // namespace vellble
