#pragma once

#include <string>

#include "vellble/common/bytes.hpp"
#include "vellble/export.hpp"

namespace vellble {

// The bytes in base64 (the standard alphabet with "+" and "/"), padded with
// "=" to a multiple of four characters, on one line.
VELLBLE_EXPORT std::string toBase64(ByteView bytes);

}  // namespace vellble
