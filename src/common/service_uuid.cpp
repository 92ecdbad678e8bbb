/*
 * Converts a 16-bit service UUID to and from four hex digits, read in either case and written in
 * upper case with leading zeros.
 */
#include "vellble/common/service_uuid.hpp"

namespace vellble {

std::optional<ServiceUUID> ServiceUUID::fromString(std::string_view text) {
    // Four digits fill exactly 16 bits, so the shifts below lose nothing.
    if (text.size() != 4) return std::nullopt;
    std::uint16_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = static_cast<std::uint16_t>((value << 4) | digit);
    }
    return ServiceUUID{value};
}

std::string ServiceUUID::uuidString() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(4, '0');
    // Fills from the right: i = 0 puts the lowest four bits in text[3].
    for (int i = 0; i < 4; ++i) text[3 - i] = kDigits[(value_ >> (4 * i)) & 0x0F];
    return text;
}

}  // namespace vellble
