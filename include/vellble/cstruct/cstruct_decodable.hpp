#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "vellble/common/bytes.hpp"
#include "vellble/cstruct/byte_order.hpp"
#include "vellble/cstruct/decode_error.hpp"

namespace vellble {

// A packed record of the air format. It declares its size on the wire and its
// name, and builds itself from exactly that many bytes in wire order with
// explicit shifts and masks; multi-byte fields are taken as copied, least
// significant byte first, and put right by `toHost`.
//
//   struct R {
//       static constexpr std::size_t wireSize = 2;
//       static constexpr std::string_view typeName = "R";
//       static R fromBytes(std::span<const std::uint8_t, wireSize> bytes);
//   };
template <class T>
concept PackedRecord = requires {
    { T::wireSize } -> std::convertible_to<std::size_t>;
    { T::typeName } -> std::convertible_to<std::string_view>;
}
&&requires(std::span<const std::uint8_t, T::wireSize> bytes) {
    { T::fromBytes(bytes) } -> std::same_as<T>;
};

// A type whose value-initialised value is its all-zero record and that the
// generic reader below can copy out of a buffer: the packed records and the
// fixed-width unsigned integers.
template <class T>
concept Initable = std::regular<T> &&(FixedWidthUnsigned<T> || PackedRecord<T>);

// A type that reads itself from a buffer with a `decode` of its own (a record
// followed by a tail, for instance).
template <class T>
concept HasOwnDecode = requires(ByteView data, ByteOrder targetEndian, std::int64_t offset) {
    { T::decode(data, targetEndian, offset) } -> std::same_as<T>;
};

template <Initable T>
inline constexpr std::size_t wireSizeOf = [] {
    if constexpr (FixedWidthUnsigned<T>)
        return sizeof(T);
    else
        return static_cast<std::size_t>(T::wireSize);
}();

template <Initable T>
inline constexpr std::string_view typeNameOf = [] {
    if constexpr (std::same_as<T, std::uint8_t>)
        return std::string_view("UInt8");
    else if constexpr (std::same_as<T, std::uint16_t>)
        return std::string_view("UInt16");
    else if constexpr (std::same_as<T, std::uint32_t>)
        return std::string_view("UInt32");
    else if constexpr (std::same_as<T, std::uint64_t>)
        return std::string_view("UInt64");
    else
        return std::string_view(T::typeName);
}();

// A record's value with its multi-byte fields brought into host values: the
// record's own `toHost` member when it has one, otherwise the value unchanged
// (records of single bytes and bit fields, decoded message types).
template <class T>
requires std::is_class_v<T> T toHost(const T& value, ByteOrder targetEndian) {
    if constexpr (requires {
                      { value.toHost(targetEndian) } -> std::same_as<T>;
                  })
        return value.toHost(targetEndian);
    else
        return value;
}

// Reads a T from `data` at `offset`. A type with its own `decode` reads itself;
// otherwise exactly wireSizeOf<T> bytes are copied from offset on and brought
// into host order. Throws CStructDecodeError::parseFail when the offset is
// negative or the buffer ends before the record does; nothing is partly read.
//
// Inside a class that has a `decode` member, call this as vellble::decode<T>.
template <class T>
requires HasOwnDecode<T> || Initable<T> T decode(ByteView data, ByteOrder targetEndian,
                                                 std::int64_t offset) {
    if constexpr (HasOwnDecode<T>) {
        return T::decode(data, targetEndian, offset);
    } else {
        constexpr std::size_t n = wireSizeOf<T>;
        if (offset < 0 || static_cast<std::uint64_t>(offset) > data.size() ||
            data.size() - static_cast<std::size_t>(offset) < n)
            throw CStructDecodeError::parseFail(data, typeNameOf<T>, offset);
        const auto bytes = data.subspan(static_cast<std::size_t>(offset)).template first<n>();
        if constexpr (FixedWidthUnsigned<T>) {
            T value = 0;
            for (std::size_t i = n; i-- > 0;) value = static_cast<T>((value << 8) | bytes[i]);
            return toHost(value, targetEndian);
        } else {
            return toHost(T::fromBytes(bytes), targetEndian);
        }
    }
}

// Something that can be read from a buffer with `decode` and put into host
// order with `toHost`.
template <class T>
concept CStructDecodable = requires(ByteView data, ByteOrder targetEndian, std::int64_t offset,
                                    const T& value) {
    { vellble::decode<T>(data, targetEndian, offset) } -> std::same_as<T>;
    { toHost(value, targetEndian) } -> std::same_as<T>;
};

}  // namespace vellble
