#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vellble {

// Byte-order codes of the record readers: 0 unknown, 1 little-endian, 2 big-endian.
// The broadcast is always read with `big`; any code other than `big` (including
// values outside the three named ones) reads multi-byte fields least significant
// byte first.
enum class ByteOrder : std::int32_t { unknown = 0, little = 1, big = 2 };

// The fixed-width unsigned integers that can be read from a buffer on their own.
template <class T>
concept FixedWidthUnsigned = std::same_as<T, std::uint8_t> || std::same_as<T, std::uint16_t> ||
    std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t>;

// The value with its bytes in reverse order.
template <FixedWidthUnsigned U>
constexpr U byteSwapped(U value) {
    U out = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) {
        out = static_cast<U>((out << 8) | (value & 0xFFu));
        value = static_cast<U>(value >> 8);
    }
    return out;
}

// Brings an integer that was copied from the wire least significant byte first
// into its value under `targetEndian`: reversed for `big`, unchanged otherwise.
// For a single byte both are the same.
template <FixedWidthUnsigned U>
constexpr U toHost(U value, ByteOrder targetEndian) {
    return targetEndian == ByteOrder::big ? byteSwapped(value) : value;
}

}  // namespace vellble
