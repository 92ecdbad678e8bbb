#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vellble/export.hpp"

namespace vellble {

// The Bluetooth device address an advertisement was sent from, where the source
// gives one (a BlueZ device, an HCI advertising report, a link-layer packet),
// with its kind when known. Only tools read it, to tell senders apart: what the
// receiver accepts does not depend on it.
struct VELLBLE_EXPORT SenderAddress {
    enum class Type { public_, random };

    // The six bytes, most significant first, as the text writes them.
    std::array<std::uint8_t, 6> bytes{};
    std::optional<Type> type;

    // "AA:BB:CC:DD:EE:FF" (either case); nothing for any other text.
    static std::optional<SenderAddress> parse(std::string_view text);
    // The same bytes as they come in HCI events and link-layer packets: least
    // significant first.
    static SenderAddress fromLittleEndian(const std::uint8_t* bytes, std::optional<Type> type);
    // "AA:BB:CC:DD:EE:FF", upper case.
    std::string text() const;

    // "public" or "random", and back (nothing for any other text).
    static std::string_view typeName(Type type);
    static std::optional<Type> typeFromName(std::string_view name);

    friend bool operator==(const SenderAddress&, const SenderAddress&) = default;
};

}  // namespace vellble
