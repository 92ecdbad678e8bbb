/*
 * Converts big-endian UTF-16 to UTF-8 and gives nothing at all if any part is malformed.
 */
#include "vellble/decoder/utf16be.hpp"

#include <cstdint>

namespace vellble::BLEDecoder {

namespace {

// Picks the shortest form for cp. For example, 0x5317 takes three bytes: 0xE5, 0x8C, 0x97.
void appendUTF8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool isHighSurrogate(std::uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(std::uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::optional<std::string> decodeUTF16BE(ByteView bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    const std::size_t units = bytes.size() / 2;
    const auto unitAt = [&](std::size_t i) -> std::uint32_t {
        return static_cast<std::uint32_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    };

    std::string out;
    // A two-byte unit becomes at most three bytes and a four-byte pair becomes four, so one and a
    // half times the input is enough.
    out.reserve(bytes.size() + bytes.size() / 2);
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t unit = unitAt(i);
        // A low half is consumed together with its high half below, so one met here stands alone.
        if (isLowSurrogate(unit)) return std::nullopt;
        if (!isHighSurrogate(unit)) {
            appendUTF8(out, unit);
            continue;
        }
        if (i + 1 == units || !isLowSurrogate(unitAt(i + 1))) return std::nullopt;
        const std::uint32_t low = unitAt(++i);
        // Each half carries ten bits: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        appendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    }
    return out;
}

}  // namespace vellble::BLEDecoder
