#pragma once

// Field readers shared by the fast readers that walk JSON text with simdjson's
// On-Demand parser (capture lines, reference-data records). Each takes a field
// only in a form whose reading it is sure of and says false for anything else,
// which the caller then leaves to its strict reader: that reader alone defines
// the result and the error texts.

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace vellble::simdjson_fields {

namespace od = simdjson::ondemand;

inline bool ok(simdjson::error_code error) {
    return error == simdjson::SUCCESS;
}

// The key's text when it holds no escape (the raw text then is the key).
inline std::optional<std::string_view> plainKey(const od::raw_json_string& key) {
    const char* begin = key.raw();
    for (const char* p = begin;; ++p) {
        if (*p == '"') return std::string_view(begin, static_cast<std::size_t>(p - begin));
        if (*p == '\\') return std::nullopt;
    }
}

// A JSON number: an integer as its 64-bit value, anything else as a double.
struct Number {
    od::number_type type = od::number_type::signed_integer;
    std::int64_t integer = 0;           // signed_integer
    std::uint64_t unsignedInteger = 0;  // unsigned_integer
    double fraction = 0;                // floating_point_number
};

// The number `value` holds. A fraction or exponent is converted from its own
// text, correctly rounded as the strict readers convert it (simdjson's own
// conversion of numbers of many digits is not relied on). False for no number
// and for minus zero written as a fraction, which the strict readers keep apart
// from the integer "-0".
inline bool numberOf(od::value& value, Number& out) {
    const std::string_view token = value.raw_json_token();
    od::number number;
    if (!ok(value.get_number().get(number))) return false;
    out.type = number.get_number_type();
    switch (out.type) {
        case od::number_type::signed_integer:
            out.integer = number.get_int64();
            return true;
        case od::number_type::unsigned_integer:
            out.unsignedInteger = number.get_uint64();
            return true;
        case od::number_type::floating_point_number: {
            const std::size_t length = token.find_first_not_of("0123456789+-.eE");
            const char* end =
                token.data() + (length == std::string_view::npos ? token.size() : length);
            const auto [stop, error] = std::from_chars(token.data(), end, out.fraction);
            return error == std::errc() && stop == end && std::isfinite(out.fraction) &&
                   !(out.fraction == 0 && std::signbit(out.fraction));
        }
    }
    return false;
}

// The number `value` holds as a double, integers converted.
inline bool numberOf(od::value& value, double& out) {
    Number number;
    if (!numberOf(value, number)) return false;
    switch (number.type) {
        case od::number_type::signed_integer:
            out = static_cast<double>(number.integer);
            return true;
        case od::number_type::unsigned_integer:
            out = static_cast<double>(number.unsignedInteger);
            return true;
        case od::number_type::floating_point_number:
            out = number.fraction;
            return true;
    }
    return false;
}

}  // namespace vellble::simdjson_fields
