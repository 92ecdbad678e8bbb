#pragma once

#include <optional>
#include <string>

#include "vellble/request/http_types.hpp"

namespace vellble {

// The outcome of a call that brought an answer: the body (bytes, nothing, or the decoded
// response type), the request that was sent and the answer's status and header fields.
template <class T>
struct Response {
    T data;
    URLRequest request;
    HTTPURLResponse response;

    // The answer's entity tag, whatever the spelling of the header name.
    std::optional<std::string> etag() const { return response.value("ETag"); }
};

}  // namespace vellble
