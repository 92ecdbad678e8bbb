#pragma once

// Strict reading of JSON documents that people write by hand (captures,
// scenarios): limits and checks that the JSON reader itself does not make.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vellble/export.hpp"

namespace vellble::strict_json {

// A document that nests arrays and objects deeper than allowed.
class VELLBLE_EXPORT TooDeep : public std::runtime_error {
  public:
    explicit TooDeep(int maxDepth);
};

struct Parsed {
    nlohmann::json value;
    // The first key that appeared twice in one object (the value keeps the
    // last one); nothing when every object's keys differ.
    std::optional<std::string> repeatedKey;
};

// `text` as JSON, with at most `maxDepth` arrays and objects around any value
// (TooDeep past that); a syntax error throws the reader's own
// nlohmann::json::exception.
VELLBLE_EXPORT Parsed parse(std::string_view text, int maxDepth);

// The value when it is a whole number (not one written with a fraction or an
// exponent) from `low` to `high`; nothing for any other value.
VELLBLE_EXPORT std::optional<std::int64_t> integerIn(const nlohmann::json& value, std::int64_t low,
                                                     std::int64_t high);

// The value when it is a finite number from `low` to `high`; nothing for any
// other value.
VELLBLE_EXPORT std::optional<double> numberIn(const nlohmann::json& value, double low, double high);

}  // namespace vellble::strict_json
