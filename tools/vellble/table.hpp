#pragma once

// Tables on a terminal: cells padded to columns.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vellble::cli {

// Columns as a terminal shows them: East Asian wide characters take two.
inline std::size_t displayWidth(const std::string& text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                          (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                          (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) ||
                          cp >= 0x20000;
        width += wide ? 2 : 1;
        i += length;
    }
    return width;
}

// `text` padded to `width` columns, with at least one space after it.
inline std::string cell(const std::string& text, std::size_t width) {
    const std::size_t used = displayWidth(text);
    return text + std::string(used < width ? width - used : 1, ' ');
}

}  // namespace vellble::cli
