#pragma once

// Points in time as RFC 3339 text: "2026-05-01T08:00:00+08:00",
// "2026-05-01T00:00:00.25Z".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "vellble/export.hpp"

namespace vellble {

// A point in time with the UTC offset it was written in.
struct VELLBLE_EXPORT Rfc3339Time {
    std::chrono::sys_time<std::chrono::microseconds> time;  // UTC
    std::chrono::minutes utcOffset{0};

    // The date and time of day as they are written.
    std::chrono::local_time<std::chrono::microseconds> local() const {
        return std::chrono::local_time<std::chrono::microseconds>(time.time_since_epoch() +
                                                                  utcOffset);
    }

    friend bool operator==(const Rfc3339Time&, const Rfc3339Time&) = default;
};

// "YYYY-MM-DDTHH:MM:SS", then a fraction of a second of any number of digits
// (those past the sixth are cut off), then "Z" or an offset "+HH:MM" / "-HH:MM";
// "T" and "Z" in either case. A real date of the years 0000 to 9999, hours to
// 23, minutes and seconds to 59 (no leap second), offsets below 24 hours.
// Nothing for anything else, text before or after included.
VELLBLE_EXPORT std::optional<Rfc3339Time> parseRfc3339(std::string_view text);

// `time` in `utcOffset` in the same form: the seconds without a fraction when
// they are whole, else with the microseconds' digits up to the last one that is
// not 0; "Z" for offset 0. The years 0 to 9999 are written with four digits.
VELLBLE_EXPORT std::string formatRfc3339(std::chrono::sys_time<std::chrono::microseconds> time,
                                         std::chrono::minutes utcOffset);

}  // namespace vellble
