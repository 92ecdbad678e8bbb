#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vellble/export.hpp"

namespace vellble::BLEDecoder {

// A direction of travel on the freeway.
//
// Its equality is deliberately not plain equality of cases: `both` matches
// either single direction and `unknown` matches nothing, not even itself. It is
// the only equality of the type, so comparisons of std::optional<Direction>
// use it too (two absent values are equal; absent never equals present).
class VELLBLE_EXPORT Direction {
  public:
    enum class Value : std::int8_t { south = 0, north = 1, unknown = 2, both = 3 };

    static const Direction south;
    static const Direction north;
    static const Direction unknown;
    static const Direction both;

    constexpr Direction(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor)

    // Nothing for raw values outside 0 to 3.
    static constexpr std::optional<Direction> fromRaw(std::int64_t raw) {
        if (raw < 0 || raw > 3) return std::nullopt;
        return Direction{static_cast<Value>(raw)};
    }

    constexpr Value value() const { return value_; }
    constexpr std::int64_t rawValue() const { return static_cast<std::int64_t>(value_); }

    // "往南", "往北", "未知", "北南".
    std::string_view description() const;
    // The case name: "south", "north", "unknown", "both".
    std::string_view name() const;

    friend constexpr bool operator==(Direction a, Direction b) {
        if (a.value_ == Value::unknown || b.value_ == Value::unknown) return false;
        if (a.value_ == Value::both || b.value_ == Value::both) return true;
        return a.value_ == b.value_;
    }

  private:
    Value value_;
};

inline constexpr Direction Direction::south{Direction::Value::south};
inline constexpr Direction Direction::north{Direction::Value::north};
inline constexpr Direction Direction::unknown{Direction::Value::unknown};
inline constexpr Direction Direction::both{Direction::Value::both};

}  // namespace vellble::BLEDecoder
