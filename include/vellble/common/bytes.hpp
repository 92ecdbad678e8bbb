#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellble/export.hpp"

namespace vellble {

// An owned, contiguous byte buffer, compared byte for byte.
using Bytes = std::vector<std::uint8_t>;
// A read-only view of bytes; every reader takes one of these.
using ByteView = std::span<const std::uint8_t>;

// Lower-case hexadecimal text of the bytes, two digits per byte.
VELLBLE_EXPORT std::string toHex(ByteView bytes);

// Bytes from hexadecimal text (either case, even length); nothing when the text
// has an odd length or a character that is not a hexadecimal digit.
VELLBLE_EXPORT std::optional<Bytes> fromHex(std::string_view text);

// The same into `bytes`, reusing its storage: false for the texts fromHex
// refuses, and `bytes` then holds no meaningful value.
VELLBLE_EXPORT bool hexInto(std::string_view text, Bytes& bytes);

// Appends `tail` to `out`.
inline void append(Bytes& out, ByteView tail) {
    out.insert(out.end(), tail.begin(), tail.end());
}

}  // namespace vellble
