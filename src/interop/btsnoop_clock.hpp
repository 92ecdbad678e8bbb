#pragma once

#include <cstdint>

namespace vellble::detail {

// btsnoop time stamps count microseconds from midnight, 1 January of year 0
// (the proleptic Gregorian calendar's); this is the count at the Unix epoch.
inline constexpr std::int64_t kBtsnoopEpochDelta = 0x00dcddb30f2f8000;

}  // namespace vellble::detail
