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
    return BLEDecoder::TCInfo(vellble::decode<BTInfo>(body, ByteOrder::big, 0));
}

// The order of an information frame.
inline constexpr std::uint8_t infoOrder = 1;

}  // namespace vellble::VellBLE
