#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellble/common/line_sink.hpp"
#include "vellble/export.hpp"

namespace vellble {

// The value types that travel through the HTTP request layer.

enum class HTTPMethod { get, head, post, put, patch, delete_ };

// "GET", "POST", ...
VELLBLE_EXPORT std::string_view methodName(HTTPMethod method);

// Request header fields as the caller gives them.
using HTTPHeaders = std::map<std::string, std::string>;

// Request parameters: a JSON object whose members become a query, a form body, a JSON
// body or a property-list body, depending on the ParameterType.
using Parameters = nlohmann::json;

// Body bytes, exactly as they came over the wire.
using HTTPBody = std::vector<std::uint8_t>;

// Writes each item and a line break to standard output (serialised across threads).
VELLBLE_EXPORT LineSink standardOutputSink();

// Case-insensitive comparison of header field names (RFC 9110: names are case-insensitive).
VELLBLE_EXPORT bool headerNameEquals(std::string_view a, std::string_view b);

// The request as it is put on the wire, after the parameters were encoded.
struct VELLBLE_EXPORT URLRequest {
    HTTPMethod method = HTTPMethod::get;
    std::string url;  // absolute text, the query included
    HTTPHeaders headers;
    std::string body;  // empty: no body
};

// The status and header fields of the final answer (after redirects).
struct VELLBLE_EXPORT HTTPURLResponse {
    std::string url;  // the address that answered
    long statusCode = 0;
    // Header fields in the order received, names spelled as the server sent them.
    std::vector<std::pair<std::string, std::string>> headerFields;

    // The first field with this name, compared case-insensitively.
    std::optional<std::string> value(std::string_view name) const;
};

// What a finished request leaves behind, each part possibly absent: the request that
// was sent (absent when it could not be built), the answer and its body (absent when
// the transfer failed) and the transfer's error (null when there is none).
struct VELLBLE_EXPORT DataResponse {
    std::optional<URLRequest> request;
    std::optional<HTTPURLResponse> response;
    std::optional<HTTPBody> data;
    std::exception_ptr error;
};

}  // namespace vellble
