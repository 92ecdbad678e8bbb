/*
 * Converts a six-byte device address between text (six pairs of hex digits joined by colons),
 * reversed raw bytes and its stored form, where bytes[0] is the pair written first. Reading takes
 * either case and writing gives upper case. The address type is no part of the text; it has its
 * own names.
 */
#include "vellble/ble/sender_address.hpp"

namespace vellble {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<SenderAddress> SenderAddress::parse(std::string_view text) {
    if (text.size() != 17) return std::nullopt;
    SenderAddress address;
    for (std::size_t i = 0; i < 6; ++i) {
        // Pair i starts at 3 * i: pair 2 is characters 6 and 7, with its colon at 5. The length of
        // 17 checked above keeps these reads in range.
        const std::size_t at = i * 3;
        if (i > 0 && text[at - 1] != ':') return std::nullopt;
        const int high = hexDigit(text[at]);
        const int low = hexDigit(text[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        address.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return address;
}

SenderAddress SenderAddress::fromLittleEndian(const std::uint8_t* bytes, std::optional<Type> type) {
    SenderAddress address;
    // The caller must supply at least six bytes; the last of them becomes bytes[0].
    for (std::size_t i = 0; i < 6; ++i) address.bytes[i] = bytes[5 - i];
    address.type = type;
    return address;
}

std::string SenderAddress::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(17);
    for (std::size_t i = 0; i < 6; ++i) {
        if (i > 0) out.push_back(':');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

std::string_view SenderAddress::typeName(Type type) {
    return type == Type::public_ ? "public" : "random";
}

std::optional<SenderAddress::Type> SenderAddress::typeFromName(std::string_view name) {
    if (name == "public") return Type::public_;
    if (name == "random") return Type::random;
    return std::nullopt;
}

}  // namespace vellble
