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
    // vellble::decode<BTInfo>(body, ByteOrder::big, 0) without the throw.
    return BLEDecoder::TCInfo(
        BTInfo::fromBytes(body.first<BTInfo::wireSize>()).toHost(ByteOrder::big));
}

// The unit of an information frame's body and the order of an information
// frame, as the decoder reads them.
using BLEDecoder::infoOrder;
using BLEDecoder::infoUnit;

}  // namespace vellble::VellBLE
