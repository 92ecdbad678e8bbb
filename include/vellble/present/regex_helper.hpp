#pragma once

#include "vellble/export.hpp"

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "vellble/platform/console.hpp"

namespace vellble {

// One regular expression (ECMAScript grammar), matched case-insensitively over
// the Unicode characters of UTF-8 text. Patterns without back-references run
// on a matcher whose depth does not grow with the text; among alternatives
// that match at the same place it takes the longest.
class VELLBLE_EXPORT RegexHelper {
  public:
    // A pattern that does not compile is reported on the console and leaves the
    // helper without an expression.
    explicit RegexHelper(std::string_view pattern, Console& console = Console::default_());

    // Nothing when the pattern did not compile.
    const std::optional<std::wregex>& regex() const { return regex_; }

    // Every match over the whole text, in order and without overlaps, as the
    // substrings of `text` they cover; empty without an expression. Bytes that
    // are not UTF-8 take part as U+FFFD but come back as they were.
    std::vector<std::string> match2(std::string_view text) const;

  private:
    std::optional<std::wregex> regex_;
};

// text =~ pattern: RegexHelper(pattern).match2(text), compiled anew each time.
VELLBLE_EXPORT std::vector<std::string> regexMatch(std::string_view text, std::string_view pattern);

}  // namespace vellble
