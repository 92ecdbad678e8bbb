// The reference data read straight from the files' text, without a parsed
// document: simdjson's On-Demand parser walks the text once and the records are
// filled as it goes. It takes the common forms of every value; anything else
// (a value of another kind that the lenient rules convert, a missing key, a
// repeated one, text that is no JSON) makes it give up, and the caller reads the
// document with nlohmann's parser and the record decoders, which define the
// result. So both ways give the same records, and the errors are the decoders'.
#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "../common/simdjson_fields.hpp"
#include "vellble/decoder/json_reader.hpp"

namespace vellble::JSONReader {

namespace {

namespace od = simdjson::ondemand;

// Thrown by the parser callback when a document nests too deep.
struct TooDeep {};

using simdjson_fields::ok;
using simdjson_fields::plainKey;

// Reads a value to its end, so that all of the text is checked as JSON; false
// when it is not, or nests deeper than maxDepth (`depth` counts the arrays and
// objects around the value).
bool skip(od::value value, int depth) {
    od::json_type type;
    if (!ok(value.type().get(type))) return false;
    switch (type) {
        case od::json_type::array: {
            if (depth >= maxDepth) return false;
            od::array array;
            if (!ok(value.get_array().get(array))) return false;
            for (auto element : array) {
                od::value item;
                if (!ok(std::move(element).get(item)) || !skip(item, depth + 1)) return false;
            }
            return true;
        }
        case od::json_type::object: {
            if (depth >= maxDepth) return false;
            od::object object;
            if (!ok(value.get_object().get(object))) return false;
            for (auto field : object) {
                od::field item;
                std::string_view key;
                if (!ok(std::move(field).get(item)) || !ok(item.unescaped_key().get(key)) ||
                    !skip(item.value(), depth + 1))
                    return false;
            }
            return true;
        }
        case od::json_type::number: {
            od::number number;
            return ok(value.get_number().get(number));
        }
        case od::json_type::string: {
            std::string_view text;
            return ok(value.get_string().get(text));
        }
        case od::json_type::boolean: {
            bool flag = false;
            return ok(value.get_bool().get(flag));
        }
        case od::json_type::null: {
            bool null = false;
            return ok(value.is_null().get(null)) && null;
        }
    }
    return false;
}

// The conversions of the lenient rules, for the forms read here; false for any
// other form (and for a value that does not convert).

bool int64Of(od::value& value, std::int64_t& out) {
    od::json_type type;
    if (!ok(value.type().get(type))) return false;
    if (type == od::json_type::number) {
        simdjson_fields::Number number;
        if (!simdjson_fields::numberOf(value, number)) return false;
        switch (number.type) {
            case od::number_type::signed_integer:
                out = number.integer;
                return true;
            case od::number_type::unsigned_integer:
                return false;
            case od::number_type::floating_point_number: {
                const double v = number.fraction;
                if (!std::isfinite(v) || std::trunc(v) != v || v < -9223372036854775808.0 ||
                    v >= 9223372036854775808.0)
                    return false;
                out = static_cast<std::int64_t>(v);
                return true;
            }
        }
        return false;
    }
    if (type == od::json_type::string) {
        std::string_view s;
        if (!ok(value.get_string().get(s)) || s.empty()) return false;
        for (char c : s)
            if (c < '0' || c > '9') return false;
        const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
        return error == std::errc() && end == s.data() + s.size();
    }
    return false;
}

bool booleanOf(od::value& value, bool& out) {
    od::json_type type;
    if (!ok(value.type().get(type))) return false;
    if (type == od::json_type::boolean) return ok(value.get_bool().get(out));
    if (type == od::json_type::string) {
        std::string_view s;
        if (!ok(value.get_string().get(s))) return false;
        if (s == "true")
            out = true;
        else if (s == "false")
            out = false;
        else
            return false;
        return true;
    }
    return false;
}

bool numberOf(od::value& value, double& out) {
    od::json_type type;
    if (!ok(value.type().get(type))) return false;
    // Minus zero is left to the usual reading, which reads "-0" as the integer 0.
    if (type == od::json_type::number) return simdjson_fields::numberOf(value, out);
    if (type == od::json_type::string) {
        std::string_view s;
        if (!ok(value.get_string().get(s)) || s.empty()) return false;
        const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
        return error == std::errc() && end == s.data() + s.size() && std::isfinite(out);
    }
    return false;
}

bool textOf(od::value& value, std::string& out) {
    std::string_view s;
    if (!ok(value.get_string().get(s))) return false;
    out.assign(s);
    return true;
}

// The keys of a record, in a record type's order; `seen` marks each once.
class Keys {
  public:
    // False when the bit was seen before: a repeated key.
    bool mark(unsigned bit) {
        if (seen_ & bit) return false;
        seen_ |= bit;
        return true;
    }
    bool all(unsigned bits) const { return (seen_ & bits) == bits; }

  private:
    unsigned seen_ = 0;
};

// Calls `each(key, value)` for every field of the object `value`, which nests
// `depth` deep; false when it is no object, is too deep, a key holds an escape,
// or `each` gives false.
template <class Each>
bool forEachField(od::value value, int depth, Each each) {
    if (depth >= maxDepth) return false;
    od::object object;
    if (!ok(value.get_object().get(object))) return false;
    for (auto field : object) {
        od::field item;
        if (!ok(std::move(field).get(item))) return false;
        const auto key = plainKey(item.key());
        if (!key) return false;
        od::value v = item.value();
        if (!each(*key, v)) return false;
    }
    return true;
}

bool readNameID(od::value value, NameID& out, int depth) {
    Keys keys;
    return forEachField(value, depth,
                        [&](std::string_view key, od::value& v) {
                            if (key == "id") return keys.mark(1) && int64Of(v, out.id);
                            if (key == "name") return keys.mark(2) && textOf(v, out.name);
                            return skip(v, depth + 1);
                        }) &&
           keys.all(3);
}

bool readLocation(od::value value, Entry::LocationRecord& out, int depth) {
    Keys keys;
    out.offset.reset();
    const bool read = forEachField(value, depth, [&](std::string_view key, od::value& v) {
        if (key == "id") return keys.mark(1 << 0) && int64Of(v, out.id);
        if (key == "type") return keys.mark(1 << 1) && readNameID(v, out.type, depth + 1);
        if (key == "origin_id") return keys.mark(1 << 2) && int64Of(v, out.origin_id);
        if (key == "freeway") return keys.mark(1 << 3) && readNameID(v, out.freeway, depth + 1);
        if (key == "name") return keys.mark(1 << 4) && textOf(v, out.name);
        if (key == "direction") return keys.mark(1 << 5) && int64Of(v, out.direction);
        if (key == "fmileAge") return keys.mark(1 << 6) && int64Of(v, out.fmileAge);
        if (key == "tmileAge") return keys.mark(1 << 7) && int64Of(v, out.tmileAge);
        if (key == "icType") return keys.mark(1 << 8) && readNameID(v, out.icType, depth + 1);
        if (key == "offset") {
            // No offset for null; an integer is one; the other forms are the
            // decoders' (which give no offset where they do not convert).
            od::json_type type;
            if (!keys.mark(1 << 9) || !ok(v.type().get(type))) return false;
            if (type == od::json_type::null) return skip(v, depth + 1);
            std::int64_t offset = 0;
            if (!int64Of(v, offset)) return false;
            out.offset = offset;
            return true;
        }
        return skip(v, depth + 1);
    });
    return read && keys.all((1 << 9) - 1);
}

bool readCoordinate(od::value value, Entry::TCRecord::Coordinate& out, int depth) {
    Keys keys;
    return forEachField(value, depth,
                        [&](std::string_view key, od::value& v) {
                            if (key == "lat") return keys.mark(1) && numberOf(v, out.latitude);
                            if (key == "lng") return keys.mark(2) && numberOf(v, out.longitude);
                            return skip(v, depth + 1);
                        }) &&
           keys.all(3);
}

bool readStretches(od::value value, std::vector<Entry::LocationRecord>& out, int depth) {
    // A value that is not an array gives no stretches.
    od::json_type type;
    if (!ok(value.type().get(type))) return false;
    if (type != od::json_type::array) return skip(value, depth);
    od::array list;
    if (depth >= maxDepth || !ok(value.get_array().get(list))) return false;
    for (auto element : list) {
        od::value e;
        Entry::LocationRecord location;
        if (!ok(std::move(element).get(e)) || !readLocation(e, location, depth + 1)) return false;
        out.push_back(std::move(location));
    }
    return true;
}

bool readUnit(od::value value, Entry::TCRecord& out, int depth) {
    Keys keys;
    out.locationOffsets.clear();
    const bool read = forEachField(value, depth, [&](std::string_view key, od::value& v) {
        if (key == "id") return keys.mark(1 << 0) && int64Of(v, out.id);
        if (key == "ip") return keys.mark(1 << 1) && textOf(v, out.ip);
        if (key == "name") return keys.mark(1 << 2) && textOf(v, out.name);
        if (key == "place") return keys.mark(1 << 3) && textOf(v, out.place);
        if (key == "uuid") return keys.mark(1 << 4) && textOf(v, out.uuid);
        if (key == "type") return keys.mark(1 << 5) && textOf(v, out.type);
        if (key == "active") return keys.mark(1 << 6) && booleanOf(v, out.active);
        if (key == "judgment") return keys.mark(1 << 7) && booleanOf(v, out.judgment);
        if (key == "coordinate")
            return keys.mark(1 << 8) && readCoordinate(v, out.coordinate, depth + 1);
        if (key == "locationOffsets")
            return keys.mark(1 << 9) && readStretches(v, out.locationOffsets, depth + 1);
        return skip(v, depth + 1);
    });
    // Every key but locationOffsets is required.
    return read && keys.all((1 << 9) - 1);
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The end of the object that starts at text[from] (a '{'), strings skipped;
// nothing when the text ends first or it nests deeper than maxDepth. Whether the
// object is valid JSON is for the parser to say.
std::optional<std::size_t> objectEnd(std::string_view text, std::size_t from) {
    int depth = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // The closing quote: the next one not escaped by an odd run of
            // backslashes.
            for (;;) {
                const auto* quote = static_cast<const char*>(
                    std::memchr(text.data() + i + 1, '"', text.size() - i - 1));
                if (quote == nullptr) return std::nullopt;
                i = static_cast<std::size_t>(quote - text.data());
                std::size_t backslashes = 0;
                while (text[i - 1 - backslashes] == '\\') ++backslashes;
                if (backslashes % 2 == 0) break;
            }
        } else if (c == '{' || c == '[') {
            if (++depth > maxDepth) return std::nullopt;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    return std::nullopt;
}

// The texts of the elements of the top-level array, each an object; nothing
// when the text is no such array.
std::optional<std::vector<std::string_view>> arrayOfObjects(std::string_view text) {
    std::vector<std::string_view> elements;
    std::size_t i = 0;
    const auto skipSpace = [&] {
        while (i < text.size() && isSpace(text[i])) ++i;
    };
    skipSpace();
    if (i >= text.size() || text[i] != '[') return std::nullopt;
    ++i;
    skipSpace();
    if (i < text.size() && text[i] == ']') {
        ++i;
    } else {
        for (;;) {
            if (i >= text.size() || text[i] != '{') return std::nullopt;
            const auto end = objectEnd(text, i);
            if (!end) return std::nullopt;
            elements.push_back(text.substr(i, *end - i));
            i = *end;
            skipSpace();
            if (i < text.size() && text[i] == ',') {
                ++i;
                skipSpace();
                continue;
            }
            if (i < text.size() && text[i] == ']') {
                ++i;
                break;
            }
            return std::nullopt;
        }
    }
    skipSpace();
    if (i != text.size()) return std::nullopt;
    return elements;
}

// Reads the elements of the top-level array of `bytes` with `read`. The array
// is cut into its elements first, and each is parsed as a document of its own,
// so the parser's memory is that of one record, not of the file.
template <class T, class Read>
bool readArray(ByteView bytes, std::size_t capacity, std::vector<T>& out, Read read) {
    if (bytes.size() > maxDocumentBytes) return false;
    simdjson::padded_string copy;
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (capacity < bytes.size() + simdjson::SIMDJSON_PADDING) {
        copy = simdjson::padded_string(text);
        text = std::string_view(copy.data(), copy.size());
        capacity = copy.size() + simdjson::SIMDJSON_PADDING;
    }
    const auto elements = arrayOfObjects(text);
    if (!elements) return false;
    out.clear();
    out.reserve(elements->size());
    od::parser parser;
    for (const std::string_view element : *elements) {
        // The rest of the buffer is the element's padding.
        const auto room = capacity - static_cast<std::size_t>(element.data() - text.data());
        od::document document;
        od::value value;
        T record;
        if (!ok(parser.iterate(simdjson::padded_string_view(element.data(), element.size(), room))
                    .get(document)) ||
            !ok(document.get_value().get(value)) || !read(value, record, 1))
            return false;
        // Nothing may follow the record.
        if (document.current_location().error() != simdjson::OUT_OF_BOUNDS) return false;
        out.push_back(std::move(record));
    }
    return true;
}

}  // namespace

nlohmann::json parse(ByteView bytes) {
    if (bytes.size() > maxDocumentBytes) return nullptr;
    const nlohmann::json::parser_callback_t callback =
        [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            // `depth` counts the arrays and objects around the one starting.
            if ((event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start) &&
                depth >= maxDepth)
                throw TooDeep{};
            return true;
        };
    try {
        auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), callback, false);
        if (json.is_discarded()) return nullptr;
        return json;
    } catch (const TooDeep&) {
        return nullptr;
    }
}

bool isArrayOfObjects(ByteView bytes) {
    if (bytes.size() > maxDocumentBytes) return false;
    const simdjson::padded_string copy(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    od::parser parser;
    od::document document;
    od::array array;
    if (!ok(parser.iterate(copy).get(document)) || !ok(document.get_array().get(array)))
        return false;
    for (auto element : array) {
        od::value value;
        od::json_type type;
        if (!ok(std::move(element).get(value)) || !ok(value.type().get(type)) ||
            type != od::json_type::object || !skip(value, 1))
            return false;
    }
    return document.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

bool readList(ByteView bytes, std::size_t capacity, std::vector<NameID>& out) {
    return readArray(bytes, capacity, out, readNameID);
}

bool readList(ByteView bytes, std::size_t capacity, std::vector<Entry::LocationRecord>& out) {
    return readArray(bytes, capacity, out, readLocation);
}

bool readList(ByteView bytes, std::size_t capacity, std::vector<Entry::TCRecord>& out) {
    return readArray(bytes, capacity, out, readUnit);
}

}  // namespace vellble::JSONReader
