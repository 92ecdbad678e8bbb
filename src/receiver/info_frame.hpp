#pragma once

#include <optional>

#include "vellble/common/bytes.hpp"
#include "vellble/decoder/tc_info.hpp"

namespace vellble::VellBLE {

// The sending unit of an information frame (order 1) read from its body,
// big-endian; nothing when the body is too short. Never throws: the
// per-advertisement path reads it.
inline std::optional<BLEDecoder::TCInfo> readInfo(ByteView body) {
    const auto record = BLEDecoder::infoRecord(body);
    if (!record) return std::nullopt;
    return BLEDecoder::TCInfo(*record);
}

// The unit of an information frame's body and the order of an information
// frame, as the decoder reads them.
using BLEDecoder::infoOrder;
using BLEDecoder::infoUnit;

}  // namespace vellble::VellBLE
