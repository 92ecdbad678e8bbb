#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "vellble/export.hpp"

namespace vellble {

// Writes points in time as text in the local time zone, after a pattern of
// date-field letters:
//   yyyy year (yy: its last two digits), MM month, dd day, HH hour 00-23,
//   mm minute, ss second, S... fraction of the second (SSS: milliseconds);
// a single letter (M, d, H, m, s) writes the number without padding. Any other
// character is written as it stands, and text between single quotes too ('' is
// one quote). Other letters are not supported.
//
// The locale is kept with the formatter; for these all-digit patterns it
// changes no character.
class VELLBLE_EXPORT DateFormatter {
  public:
    // Throws std::invalid_argument naming the pattern when it holds a letter
    // outside the set above or an unterminated quote.
    DateFormatter(std::string locale, std::string pattern);

    const std::string& locale() const { return locale_; }
    const std::string& pattern() const { return pattern_; }

    // `time` in the time zone of the process (TZ), as it is when called.
    std::string string(std::chrono::system_clock::time_point time) const;

  private:
    struct Token {
        char field;  // a pattern letter, or 0 for literal text
        std::size_t width;
        std::string literal;
    };
    std::string locale_;
    std::string pattern_;
    std::vector<Token> tokens_;
};

// A new formatter with the locale "zh_TW" and the given pattern; used with
// "HH:mm" and "yyyy-MM-dd HH:mm:ss.SSS".
VELLBLE_EXPORT DateFormatter taiwanFormatter(std::string_view format);

// The offset from UTC of the process's time zone (TZ) at `time`, as it is when
// called; 0 when the local time cannot be worked out.
VELLBLE_EXPORT std::chrono::minutes localUtcOffset(std::chrono::system_clock::time_point time);

}  // namespace vellble
