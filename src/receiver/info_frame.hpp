#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "vellble/common/bytes.hpp"
#include "vellble/cstruct/cstruct_decodable.hpp"
#include "vellble/decoder/records.hpp"
#include "vellble/decoder/tc_info.hpp"

namespace vellble::VellBLE {

// The sending unit of an information frame (order 1) read from its body, big-endian;
// nothing when the body is too short. Checks the length first, so that the
// per-advertisement path never throws.
inline std::optional<BLEDecoder::TCInfo> readInfo(ByteView body) {
    if (body.size() < BTInfo::wireSize) return std::nullopt;
    // vellble::decode<BTInfo>(body, ByteOrder::big, 0), inline: the fields the
    // unit's view takes are the attribute, the direction bit and the unit.
    BTInfo info;
    info.attr = static_cast<std::uint8_t>((body[0] >> 4) & 0x0F);
    info.directionBit = static_cast<std::uint8_t>((body[1] >> 7) & 0x01);
    info.tcID = static_cast<std::uint16_t>(body[6] << 8 | body[7]);
    return BLEDecoder::TCInfo(info);
}

// The unit of an information frame's body, as readInfo(body)->bttcID() gives it
// (bytes 6-7, big-endian), read straight from the bytes for the per-advertisement
// path; nothing when the body is too short.
inline std::optional<std::int64_t> infoUnit(ByteView body) {
    if (body.size() < BTInfo::wireSize) return std::nullopt;
    return std::int64_t{body[6]} << 8 | std::int64_t{body[7]};
}

// The order of an information frame.
inline constexpr std::uint8_t infoOrder = 1;

}  // namespace vellble::VellBLE
