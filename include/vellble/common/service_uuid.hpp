#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vellble/export.hpp"

namespace vellble {

// A 16-bit Bluetooth service identifier, compared and hashed by value. Its text
// form is four upper-case hexadecimal digits, as in "FF01".
class VELLBLE_EXPORT ServiceUUID {
  public:
    constexpr ServiceUUID() = default;
    constexpr explicit ServiceUUID(std::uint16_t value) : value_(value) {}

    // Parses exactly four hexadecimal digits (either case); nothing otherwise.
    static std::optional<ServiceUUID> fromString(std::string_view text);

    constexpr std::uint16_t value() const { return value_; }
    std::string uuidString() const;

    friend constexpr bool operator==(ServiceUUID, ServiceUUID) = default;
    friend constexpr auto operator<=>(ServiceUUID, ServiceUUID) = default;

  private:
    std::uint16_t value_ = 0;
};

}  // namespace vellble

template <>
struct std::hash<vellble::ServiceUUID> {
    std::size_t operator()(vellble::ServiceUUID id) const noexcept {
        return std::hash<std::uint16_t>{}(id.value());
    }
};
