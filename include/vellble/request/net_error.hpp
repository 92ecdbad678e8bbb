#pragma once

#include <system_error>

#include "vellble/export.hpp"

namespace vellble {

// The rejection reason when the HTTP client reports no error of its own but the answer
// is incomplete. Thrown as std::system_error, so `e.code() == NetError::unknown` tests it.
enum class NetError { unknown = 1 };

VELLBLE_EXPORT const std::error_category& netErrorCategory();
VELLBLE_EXPORT std::error_code make_error_code(NetError error);

}  // namespace vellble

template <>
struct std::is_error_code_enum<vellble::NetError> : std::true_type {};
