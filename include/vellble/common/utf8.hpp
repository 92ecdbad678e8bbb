#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "vellble/export.hpp"

namespace vellble {

// One code point read from UTF-8 text, and how many bytes it took.
struct VELLBLE_EXPORT UTF8CodePoint {
    char32_t value;
    std::size_t length;
};

// The code point that starts at byte `pos` of `text`; nothing for an ill-formed
// sequence: a bad lead or continuation byte, an overlong form, a surrogate, a
// value beyond U+10FFFF, or a sequence cut short by the end of the text.
VELLBLE_EXPORT std::optional<UTF8CodePoint> decodeUTF8(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8.
VELLBLE_EXPORT bool isValidUTF8(std::string_view text);

}  // namespace vellble
