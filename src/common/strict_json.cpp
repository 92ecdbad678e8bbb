/*
 * Parses JSON through nlohmann::json with a limit on nesting, and takes numbers out of parsed
 * values only within a given range. Nesting that is too deep throws and ends the parse where it is
 * met, while a repeated key is only noted in the result for the caller to judge.
 */
#include "vellble/common/strict_json.hpp"

#include <cmath>
#include <set>
#include <vector>

namespace vellble::strict_json {

using Json = nlohmann::json;

TooDeep::TooDeep(int maxDepth)
    : std::runtime_error("nested deeper than " + std::to_string(maxDepth) + " levels") {}

Parsed parse(std::string_view text, int maxDepth) {
    // One set of keys for each open object, the innermost last, so a key used again in a nested
    // object is no repeat.
    std::vector<std::set<std::string>> keys;
    Parsed parsed;
    // With maxDepth 2, "[[" passes and a third bracket arrives with depth 2 and throws.
    const Json::parser_callback_t callback = [&](int depth, Json::parse_event_t event,
                                                 Json& value) {
        // `depth` counts the arrays and objects around the one starting.
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= maxDepth)
            throw TooDeep(maxDepth);
        if (event == Json::parse_event_t::object_start) keys.emplace_back();
        if (event == Json::parse_event_t::object_end) keys.pop_back();
        if (event == Json::parse_event_t::key && !keys.empty() &&
            !keys.back().insert(value.get<std::string>()).second && !parsed.repeatedKey)
            parsed.repeatedKey = value.get<std::string>();
        // True keeps the value; the callback watches and removes nothing.
        return true;
    };
    parsed.value = Json::parse(text.begin(), text.end(), callback);
    return parsed;
}

std::optional<std::int64_t> integerIn(const Json& value, std::int64_t low, std::int64_t high) {
    // Goes by the parsed type, so 1.0 is refused although its value is whole.
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned()) {
        // Compared as read: above 2^63 - 1 its signed reading would wrap.
        const auto number = value.get<std::uint64_t>();
        // A negative high admits no unsigned number and is ruled out before the cast, which would
        // turn it into a huge bound.
        if (high < 0 || number > static_cast<std::uint64_t>(high) ||
            (low > 0 && number < static_cast<std::uint64_t>(low)))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    const auto number = value.get<std::int64_t>();
    if (number < low || number > high) return std::nullopt;
    return number;
}

std::optional<double> numberIn(const Json& value, double low, double high) {
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    // NaN would pass both comparisons, so it takes isfinite to refuse it.
    if (!std::isfinite(number) || number < low || number > high) return std::nullopt;
    return number;
}

}  // namespace vellble::strict_json
