#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vellble/export.hpp"
#include "vellble/platform/console.hpp"

namespace vellble {

// One regular expression in Perl syntax (PCRE2), matched over the Unicode
// characters of UTF-8 text: case-insensitive with Unicode case folding, and
// `\d`, `\w`, `\s` and the POSIX classes take their Unicode meaning (full-width and
// other decimal digits are digits). Alternatives are tried in order and the
// first that leads to a match wins, as in every common engine.
//
// Bytes of the text that do not start a well-formed UTF-8 sequence each take
// part as one U+FFFD; the substrings returned are always the original bytes.
// The pattern itself must be well-formed UTF-8, and `\C` (one byte, which could
// split a character) is refused.
//
// Every search is bounded: when a pattern backtracks too much, nests too deep
// or would take too long over the text, the search ends with the matches found
// so far and reports that on the console, instead of exhausting the stack or
// running without end.
class VELLBLE_EXPORT RegexHelper {
  public:
    // A pattern that does not compile is reported on the console (the engine's
    // message and the byte offset) and leaves the helper without an
    // expression. The console must outlive the helper.
    explicit RegexHelper(std::string_view pattern, Console& console = Console::default_());

    // False when the pattern did not compile.
    bool hasExpression() const { return expression_ != nullptr; }

    // Every match over the whole text, in order and without overlaps, as the
    // substrings of `text` they cover; empty without an expression. A match of
    // the empty text is followed by a search one character further on.
    std::vector<std::string> match2(std::string_view text) const;

  private:
    struct Expression;  // the compiled pattern; shared by copies, never changed
    std::shared_ptr<const Expression> expression_;
    Console* console_;
};

// text =~ pattern: RegexHelper(pattern, console).match2(text), compiled anew each time.
VELLBLE_EXPORT std::vector<std::string> regexMatch(std::string_view text, std::string_view pattern,
                                                   Console& console = Console::default_());

}  // namespace vellble
