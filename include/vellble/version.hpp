#pragma once

#include <string_view>

namespace vellble {

// The library's version number.
inline constexpr double versionNumber = 1.0;
inline constexpr std::string_view versionString = "1.0";

}  // namespace vellble
