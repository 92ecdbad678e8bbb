#pragma once

#include <optional>
#include <string>

#include "vellble/common/bytes.hpp"
#include "vellble/export.hpp"

namespace vellble::BLEDecoder {

// The free texts of the broadcast are UTF-16, most significant byte first, with
// no length field and no terminator. Decodes them into UTF-8.
//
// Strict: an odd number of bytes, a high surrogate not followed by a low one,
// or a low surrogate on its own makes the text absent. Every well-formed
// sequence decodes, U+0000 included; no bytes give the empty text.
VELLBLE_EXPORT std::optional<std::string> decodeUTF16BE(ByteView bytes);

}  // namespace vellble::BLEDecoder
