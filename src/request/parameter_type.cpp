/*
 * Writes request parameters into a URLRequest as a URL query or form, as JSON, as an XML property
 * list, or by a caller's own function. ParameterType::encoder() picks the function; calling it
 * changes the request's URL, or its body and Content-Type. The built-in encoders leave the request
 * untouched when the parameters are null, and keep a Content-Type that is already set.
 */
#include "vellble/request/parameter_type.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vellble {

namespace {

// Compares without regard to case, so a caller's "content-type" also counts as given and no second
// field is added beside it.
bool hasHeader(const HTTPHeaders& headers, std::string_view name) {
    for (const auto& [field, value] : headers) {
        if (headerNameEquals(field, name)) return true;
    }
    return false;
}

void setContentTypeUnlessGiven(URLRequest& request, std::string value) {
    if (!hasHeader(request.headers, "Content-Type"))
        request.headers["Content-Type"] = std::move(value);
}

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string percentEncoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A plain char may be negative, which would make the shift below index outside hex. A
        // space gives "%20", and the two UTF-8 bytes C3 A9 give "%C3%A9".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
            byte == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    return out;
}

// Flattens nested values into name and text pairs by recursion: a member adds "[key]" to the name,
// an array element adds "[]". So {"a":{"b":[1,2]}} gives "a[b][]" twice, with "1" and "2". An
// empty object or array adds no pair, while null adds one with an empty text.
void collectPairs(const std::string& name, const nlohmann::json& value,
                  std::vector<std::pair<std::string, std::string>>& pairs) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items())
            collectPairs(name + "[" + key + "]", member, pairs);
    } else if (value.is_array()) {
        for (const auto& element : value) collectPairs(name + "[]", element, pairs);
    } else if (value.is_string()) {
        pairs.emplace_back(name, value.get<std::string>());
    } else if (value.is_boolean()) {
        pairs.emplace_back(name, value.get<bool>() ? "true" : "false");
    } else if (value.is_null()) {
        pairs.emplace_back(name, "");
    } else {
        pairs.emplace_back(name, value.dump());
    }
}

void requireObject(const Parameters& parameters, std::string_view encoding) {
    if (!parameters.is_object()) {
        throw std::invalid_argument(std::string(encoding) +
                                    " parameters must be a JSON object, not " +
                                    parameters.type_name());
    }
}

// GET, HEAD and DELETE carry the pairs in the URL; the other methods carry them as a form body,
// replacing any body set before.
void encodeURL(URLRequest& request, const Parameters& parameters) {
    if (parameters.is_null()) return;
    requireObject(parameters, "URL");
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [key, value] : parameters.items()) collectPairs(key, value, pairs);
    // Without pairs, neither a bare "?" nor a Content-Type is added.
    if (pairs.empty()) return;
    std::string query;
    for (const auto& [name, value] : pairs) {
        if (!query.empty()) query.push_back('&');
        query += percentEncoded(name) + "=" + percentEncoded(value);
    }
    const bool inQuery = request.method == HTTPMethod::get || request.method == HTTPMethod::head ||
                         request.method == HTTPMethod::delete_;
    if (inQuery) {
        const auto fragment = request.url.find('#');
        const auto end = fragment == std::string::npos ? request.url.size() : fragment;
        const bool hasQuery = request.url.find('?') < end;
        request.url.insert(end, (hasQuery ? "&" : "?") + query);
    } else {
        setContentTypeUnlessGiven(request, "application/x-www-form-urlencoded; charset=utf-8");
        request.body = std::move(query);
    }
}

// Unlike the other two encoders, this one takes any JSON value at the top level, such as an array
// or a number.
void encodeJSON(URLRequest& request, const Parameters& parameters) {
    if (parameters.is_null()) return;
    setContentTypeUnlessGiven(request, "application/json");
    request.body = parameters.dump();
}

// Quotes stay as they are, since the result is used only between tags and never in an attribute.
std::string xmlEscaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Appends one value and, by recursion, its members, each level one tab deeper.
void writePropertyListValue(const nlohmann::json& value, const std::string& indent,
                            std::string& out) {
    switch (value.type()) {
        case nlohmann::json::value_t::object:
            out += indent + "<dict>\n";
            for (const auto& [key, member] : value.items()) {
                out += indent + "\t<key>" + xmlEscaped(key) + "</key>\n";
                writePropertyListValue(member, indent + "\t", out);
            }
            out += indent + "</dict>\n";
            break;
        case nlohmann::json::value_t::array:
            out += indent + "<array>\n";
            for (const auto& element : value) writePropertyListValue(element, indent + "\t", out);
            out += indent + "</array>\n";
            break;
        case nlohmann::json::value_t::string:
            out += indent + "<string>" + xmlEscaped(value.get<std::string>()) + "</string>\n";
            break;
        case nlohmann::json::value_t::boolean:
            out += indent + (value.get<bool>() ? "<true/>\n" : "<false/>\n");
            break;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            out += indent + "<integer>" + value.dump() + "</integer>\n";
            break;
        case nlohmann::json::value_t::number_float:
            out += indent + "<real>" + value.dump() + "</real>\n";
            break;
        // Null ends up here: a property list has no element for it, so the whole encoding fails
        // rather than dropping the member.
        default:
            throw std::invalid_argument(std::string("a property list cannot hold a JSON ") +
                                        value.type_name());
    }
}

void encodePropertyList(URLRequest& request, const Parameters& parameters) {
    if (parameters.is_null()) return;
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    // Throws on a value it cannot write. The request is changed only afterwards, so a failure
    // leaves it as it was.
    writePropertyListValue(parameters, "", body);
    body += "</plist>\n";
    setContentTypeUnlessGiven(request, "application/x-plist");
    request.body = std::move(body);
}

}  // namespace

ParameterType ParameterType::custom(ParameterEncoding encoding) {
    // An empty function is refused here rather than when a request is being encoded.
    if (!encoding) throw std::invalid_argument("a custom parameter type needs an encoding");
    return ParameterType(Kind::custom, std::move(encoding));
}

ParameterEncoding ParameterType::encoder() const {
    switch (kind_) {
        case Kind::custom:
            return custom_;
        case Kind::url:
            return encodeURL;
        case Kind::json:
            return encodeJSON;
        case Kind::propertyList:
            return encodePropertyList;
    }
    return encodeURL;
}

}  // namespace vellble
