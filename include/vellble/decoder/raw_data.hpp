#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vellble/export.hpp"

namespace vellble::BLEDecoder {

// The diagnostics dictionary every decoded type exposes as info(): texts,
// numbers, Booleans, lists and nested dictionaries, keys in insertion order.
using Info = nlohmann::ordered_json;

// `info` as compact UTF-8 JSON; "{}" when it cannot be written (a text that is
// not valid UTF-8, for instance).
VELLBLE_EXPORT std::string jsonText(const Info& info);

// `json` with every "," replaced by a line feed, commas inside texts included.
VELLBLE_EXPORT std::string descriptionText(std::string json);

// A decoded type that names itself: `typeName` is its unqualified name
// ("TCInfo", "Event", ...), reachable from the type and from its values.
template <class T>
concept RawDataType = requires {
    { T::typeName } -> std::convertible_to<std::string_view>;
};

// Gives a type with info() its json() and description(). Types whose info reads
// the reference data store also have json(store) and description(store).
// Instantiated for each decoded type in the library.
template <class Derived>
class VELLBLE_EXPORT RawDataInfo {
  public:
    std::string json() const;
    std::string description() const;

    friend bool operator==(const RawDataInfo&, const RawDataInfo&) = default;
};

}  // namespace vellble::BLEDecoder

namespace vellble::BLEDecoder {

// Enumerations with raw values: fromRaw<E>(raw) is the case with that raw value,
// or nothing when there is none. Each enumeration specialises it next to its
// declaration and has a rawValue(E) of its own.
template <class E>
std::optional<E> fromRaw(std::int64_t raw);

}  // namespace vellble::BLEDecoder
