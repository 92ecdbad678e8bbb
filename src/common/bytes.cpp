/*
 * Converts between bytes and hexadecimal text, writing lower case and reading either case. fromHex
 * wraps hexInto, which fills a buffer of the caller's so that it can be used again.
 */
#include "vellble/common/bytes.hpp"

#include <array>

namespace vellble {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The value of each hexadecimal digit; -1 for every other byte.
constexpr std::array<std::int8_t, 256> kHexDigits = [] {
    std::array<std::int8_t, 256> digits{};
    digits.fill(-1);
    for (int c = 0; c < 10; ++c)
        digits[static_cast<std::size_t>('0' + c)] = static_cast<std::int8_t>(c);
    for (int c = 0; c < 6; ++c) {
        digits[static_cast<std::size_t>('a' + c)] = static_cast<std::int8_t>(10 + c);
        digits[static_cast<std::size_t>('A' + c)] = static_cast<std::int8_t>(10 + c);
    }
    return digits;
}();

}  // namespace

std::string toHex(ByteView bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0F]);
    }
    return text;
}

std::optional<Bytes> fromHex(std::string_view text) {
    Bytes bytes;
    if (!hexInto(text, bytes)) return std::nullopt;
    return bytes;
}

// An odd length returns false with the buffer untouched; a bad digit returns false after the
// buffer was resized and overwritten, so its content counts only on true.
bool hexInto(std::string_view text, Bytes& bytes) {
    if (text.size() % 2 != 0) return false;
    bytes.resize(text.size() / 2);
    // Read as unsigned, so a character above 0x7F indexes the upper half of the table and not a
    // negative place.
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    int bad = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int hi = kHexDigits[in[2 * i]];
        const int lo = kHexDigits[in[2 * i + 1]];
        bad |= hi | lo;  // negative once any digit was none
        // "3f" gives 3 << 4 | 15 = 63.
        bytes[i] = static_cast<std::uint8_t>((hi << 4) | (lo & 0x0F));
    }
    return bad >= 0;
}

}  // namespace vellble
