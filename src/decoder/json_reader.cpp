/*
 * Reads typed values from parsed JSON and reports a missing key, a null or an unusable value as a
 * JSONDecodeError. The strict readers fetch the value through required and then convert it,
 * accepting numbers and booleans written as strings too. optionalInt64 and member report nothing
 * and answer with an empty or null value instead. An error starts with its key alone, and within
 * adds the path to it from the inside out.
 */
#include "vellble/decoder/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace vellble {

namespace {

// Gives texts such as: key not found: "lat" (at coordinate). The part in brackets is left out
// while the path is empty.
std::string describe(JSONDecodeError::Kind kind, const std::string& key, const std::string& path) {
    std::string text;
    switch (kind) {
        case JSONDecodeError::Kind::keyNotFound:
            text = "key not found: \"";
            break;
        case JSONDecodeError::Kind::valueNotFound:
            text = "null value: \"";
            break;
        case JSONDecodeError::Kind::typeMismatch:
            text = "type mismatch: \"";
            break;
    }
    text += key + "\"";
    if (!path.empty()) text += " (at " + path + ")";
    return text;
}

using Kind = JSONDecodeError::Kind;

// The present, non-null value under `key`.
const nlohmann::json& required(const nlohmann::json& object, std::string_view key) {
    // Anything that is not an object, such as an array, is reported as lacking the key, not as a
    // type mismatch.
    if (!object.is_object()) throw JSONDecodeError(Kind::keyNotFound, std::string(key));
    const auto found = object.find(key);
    if (found == object.end()) throw JSONDecodeError(Kind::keyNotFound, std::string(key));
    if (found->is_null()) throw JSONDecodeError(Kind::valueNotFound, std::string(key));
    return *found;
}

// Converts without losing anything: 3.0 gives 3 and "12" gives 12, while 3.5, "-5", "" and true
// give nothing.
std::optional<std::int64_t> toInt64(const nlohmann::json& value) {
    // is_number_integer() is also true for unsigned values. They are left to the next branch,
    // which checks that they fit.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // 2^63 is exactly representable; anything from there on does not fit.
        if (!std::isfinite(v) || std::trunc(v) != v || v < -9223372036854775808.0 ||
            v >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (s.empty()) return std::nullopt;
        // Allowing digits alone also refuses a minus sign, which from_chars would accept.
        for (char c : s)
            if (c < '0' || c > '9') return std::nullopt;
        std::int64_t result = 0;
        const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), result);
        // After the digit check, what can still fail is the range: "9223372036854775808" is one
        // too large.
        if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
        return result;
    }
    return std::nullopt;
}

}  // namespace

JSONDecodeError::JSONDecodeError(Kind kind, std::string key, std::string path)
    : std::runtime_error(describe(kind, key, path)),
      kind_(kind),
      key_(std::move(key)),
      path_(std::move(path)) {}

// Returns a new error with the component put before the path. Starting from an empty path, "[2]"
// and then "locationOffsets" give locationOffsets[2]; a further "tc" gives tc.locationOffsets[2],
// since a dot is left out just before an index.
JSONDecodeError JSONDecodeError::within(std::string_view component) const {
    std::string path(component);
    if (!path_.empty()) {
        if (path_.front() != '[') path += '.';
        path += path_;
    }
    return JSONDecodeError(kind_, key_, std::move(path));
}

namespace JSONReader {

std::int64_t int64(const nlohmann::json& object, std::string_view key) {
    if (auto value = toInt64(required(object, key))) return *value;
    throw JSONDecodeError(Kind::typeMismatch, std::string(key));
}

bool boolean(const nlohmann::json& object, std::string_view key) {
    const auto& value = required(object, key);
    // The strings must match exactly, so "True" is a type mismatch, and so are the numbers 0 and
    // 1.
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (s == "true") return true;
        if (s == "false") return false;
    }
    throw JSONDecodeError(Kind::typeMismatch, std::string(key));
}

double number(const nlohmann::json& object, std::string_view key) {
    const auto& value = required(object, key);
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        double result = 0;
        // from_chars stops at the first character it cannot use, so the end is compared to refuse
        // "24.5km". It also reads "inf" and "nan", which the isfinite check turns away.
        const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), result);
        if (!s.empty() && error == std::errc() && end == s.data() + s.size() &&
            std::isfinite(result))
            return result;
    }
    throw JSONDecodeError(Kind::typeMismatch, std::string(key));
}

std::string text(const nlohmann::json& object, std::string_view key) {
    const auto& value = required(object, key);
    if (value.is_string()) return value.get<std::string>();
    // Other types are given as their JSON text, so the number 7 becomes "7" and a numeric id can
    // be read as text.
    return value.dump();
}

std::optional<std::int64_t> optionalInt64(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    // A null or unusable value gives the same answer as a missing key.
    return toInt64(*found);
}

const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
    // The result is a reference, so the null it may refer to has to outlive the call. A value that
    // is found belongs to the object and lasts no longer than it.
    static const nlohmann::json null;
    if (!object.is_object()) return null;
    const auto found = object.find(key);
    return found == object.end() ? null : *found;
}

}  // namespace JSONReader

}  // namespace vellble
