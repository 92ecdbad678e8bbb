#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vellble/export.hpp"
#include "vellble/request/http_types.hpp"

namespace vellble {

// The answer and its body when both are present; otherwise absent, after printing
// "API (<url of the sent request>): No Response.".
VELLBLE_EXPORT std::optional<std::pair<HTTPURLResponse, HTTPBody>> guardData(
    const DataResponse& res, const LineSink& console = standardOutputSink());

namespace RequestDebug {

// Prints the block for a body that did not decode: "API Data Parse Error." with the
// expected type and the URL's path, a rule, then the error's description.
VELLBLE_EXPORT void parseErrorHandle(std::string_view type, const std::optional<std::string>& url,
                                     const std::exception& error,
                                     const LineSink& console = standardOutputSink());

}  // namespace RequestDebug

}  // namespace vellble
