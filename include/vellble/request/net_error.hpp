#pragma once

#include <cstddef>
#include <system_error>

#include "vellble/export.hpp"

namespace vellble {

// Rejection reasons of our own, thrown as std::system_error, so that
// `e.code() == NetError::unknown` tests them. unknown: the HTTP client reports no
// error of its own but the answer is incomplete; headerTooLarge: a line of the
// answer's header is longer than the client takes (kMaximumHeaderLine).
enum class NetError { unknown = 1, headerTooLarge = 2 };

// The longest line of an answer's header the HTTP client takes (libcurl's
// CURL_MAX_HTTP_HEADER).
inline constexpr std::size_t kMaximumHeaderLine = 100 * 1024;

VELLBLE_EXPORT const std::error_category& netErrorCategory();
VELLBLE_EXPORT std::error_code make_error_code(NetError error);

}  // namespace vellble

template <>
struct std::is_error_code_enum<vellble::NetError> : std::true_type {};
