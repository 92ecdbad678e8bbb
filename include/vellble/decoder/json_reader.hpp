#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vellble/common/bytes.hpp"
#include "vellble/decoder/reference_data.hpp"
#include "vellble/export.hpp"

namespace vellble {

// A record could not be read from JSON. Names the key and where it sits
// ("[3].locationOffsets[0]" for the first stretch of the fourth unit).
class VELLBLE_EXPORT JSONDecodeError : public std::runtime_error {
  public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch };

    JSONDecodeError(Kind kind, std::string key, std::string path = {});

    Kind kind() const { return kind_; }
    const std::string& key() const { return key_; }
    const std::string& path() const { return path_; }

    // The same error seen from the enclosing value: `component` is a key or an
    // index text such as "[2]".
    JSONDecodeError within(std::string_view component) const;

  private:
    Kind kind_;
    std::string key_;
    std::string path_;
};

// Typed access by key with the lenient conversions the reference data needs:
// - integers from integral JSON numbers or strings of decimal digits;
// - Booleans from true/false or the strings "true"/"false";
// - doubles from JSON numbers or numeric strings;
// - text from a string, or from any other non-null value in its textual form.
// A missing key (also on a value that is not an object), a null value or a
// value of the wrong type throws JSONDecodeError naming the key.
namespace JSONReader {

// The largest resource file read: well above any real unit list (100,000 units
// are about 90 MB) while refusing a file that would take the memory.
inline constexpr std::size_t maxDocumentBytes = 256u << 20;
// The deepest nesting of arrays and objects read: the records nest five levels,
// and the limit keeps every walk over a value (printing one included) shallow.
inline constexpr int maxDepth = 64;

// The bytes parsed as JSON (a top-level fragment allowed); JSON null for bytes
// that are not JSON, nest deeper than maxDepth or are longer than
// maxDocumentBytes.
VELLBLE_EXPORT nlohmann::json parse(ByteView bytes);

// Whether the bytes are JSON within the limits whose top level is an array of
// objects. Reads them without building them.
VELLBLE_EXPORT bool isArrayOfObjects(ByteView bytes);

// The records of a top-level array read straight from the text, into `out`.
// True only when the bytes are JSON within the limits and every element decodes
// by the rules below; false when anything needs the usual reading (decode()
// from parse()), which then gives the same records or names the failure.
// Reads without a padded copy when `bytes` has 64 bytes of capacity after them.
VELLBLE_EXPORT bool readList(ByteView bytes, std::size_t capacity, std::vector<NameID>& out);
VELLBLE_EXPORT bool readList(ByteView bytes, std::size_t capacity,
                             std::vector<Entry::LocationRecord>& out);
VELLBLE_EXPORT bool readList(ByteView bytes, std::size_t capacity,
                             std::vector<Entry::TCRecord>& out);
// Other records have no reader of their own.
template <class T>
bool readList(ByteView, std::size_t, std::vector<T>&) {
    return false;
}

VELLBLE_EXPORT std::int64_t int64(const nlohmann::json& object, std::string_view key);
VELLBLE_EXPORT bool boolean(const nlohmann::json& object, std::string_view key);
VELLBLE_EXPORT double number(const nlohmann::json& object, std::string_view key);
VELLBLE_EXPORT std::string text(const nlohmann::json& object, std::string_view key);

// Nothing instead of an error when the key is missing, null or not an integer.
VELLBLE_EXPORT std::optional<std::int64_t> optionalInt64(const nlohmann::json& object,
                                                         std::string_view key);

// The value under `key`, or null when the key is missing; for nested records,
// whose own keys then fail.
VELLBLE_EXPORT const nlohmann::json& member(const nlohmann::json& object, std::string_view key);

// Decodes a nested record, adding `key` to the path of an error.
template <class Decode>
auto nested(const nlohmann::json& object, std::string_view key, Decode decode) {
    try {
        return decode(member(object, key));
    } catch (const JSONDecodeError& e) {
        throw e.within(key);
    }
}

// Every element of an array in order; a value that is not an array gives an
// empty list; one element that fails fails the list (its index joins the path).
template <class T, class Decode>
std::vector<T> list(const nlohmann::json& value, Decode decode) {
    std::vector<T> result;
    if (!value.is_array()) return result;
    result.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        try {
            result.push_back(decode(value[i]));
        } catch (const JSONDecodeError& e) {
            throw e.within("[" + std::to_string(i) + "]");
        }
    }
    return result;
}

}  // namespace JSONReader

}  // namespace vellble
