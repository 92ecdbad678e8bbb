/*
 * Decodes UTF-8 one code point at a time, and checks a whole text by decoding it to the end.
 */
#include "vellble/common/utf8.hpp"

#include <cstdint>

namespace vellble {

// pos must lie inside the text, as the lead byte is read without a check.
std::optional<UTF8CodePoint> decodeUTF8(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(pos);
    if (lead < 0x80) return UTF8CodePoint{lead, 1};
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    // The lead byte gives the length and the top bits. minimum is the smallest code point that
    // needs this length, used below to refuse overlong forms.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - pos < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const std::uint8_t next = byte(pos + k);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        // E4 B8 AD goes from 4 to 0x138 to 0x4E2D.
        cp = (cp << 6) | (next & 0x3F);
    }
    // Surrogates are refused even when their bytes are well formed.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return UTF8CodePoint{cp, length};
}

bool isValidUTF8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = decodeUTF8(text, i);
        if (!cp) return false;
        i += cp->length;
    }
    return true;
}

}  // namespace vellble
