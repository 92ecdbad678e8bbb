#include "vellble/present/regex_helper.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "vellble/common/utf8.hpp"

namespace vellble {

namespace {

// Backtracking steps from one start position: far more than any sensible pattern takes, and
// well under a second of work.
constexpr std::uint32_t matchLimit = 10'000'000;
// Nested backtracking points, one or two per repetition of a group: a small group repeated over
// 200,000 characters takes about 400,000.
constexpr std::uint32_t depthLimit = 500'000;
// The memory those points take, in KiB: about 140 bytes each, more with many capture groups.
constexpr PCRE2_SIZE heapLimitKiB = 64 * 1024;
// Work over one whole search (pattern items entered plus characters moved over between them):
// the engine restarts its own count at every start position, so without this budget a pattern
// slow at each of them would take time growing with the square of the text.
constexpr std::uint64_t searchBudget = 10'000'000;

// Unicode-aware \d, \w, \s and case folding; \C is refused because it could stop a match inside
// a character; the automatic callouts count the work of a search against its budget.
constexpr std::uint32_t compileOptions =
    PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_NEVER_BACKSLASH_C | PCRE2_AUTO_CALLOUT;

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

std::string errorMessage(int code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (length == PCRE2_ERROR_BADDATA) return "error " + std::to_string(code);
    // A message too long for the buffer comes back cut short but terminated.
    return std::string(reinterpret_cast<const char*>(buffer));
}

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextFree {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

// The text as the engine reads it: well-formed UTF-8 in which every byte that does not start a
// well-formed sequence (as the strict reader judges) stands as one U+FFFD, with the way back
// from the engine's offsets to the original bytes.
class Subject {
  public:
    explicit Subject(std::string_view text) : original_(text) {
        if (isValidUTF8(text)) return;
        repaired_.reserve(text.size() + 2 * replacementCharacter.size());
        offsets_.reserve(text.size() + 2 * replacementCharacter.size() + 1);
        for (std::size_t i = 0; i < text.size();) {
            if (const auto cp = decodeUTF8(text, i)) {
                for (std::size_t k = 0; k < cp->length; ++k) offsets_.push_back(i + k);
                repaired_.append(text.substr(i, cp->length));
                i += cp->length;
            } else {
                offsets_.insert(offsets_.end(), replacementCharacter.size(), i);
                repaired_.append(replacementCharacter);
                ++i;
            }
        }
        offsets_.push_back(text.size());
    }

    std::string_view text() const { return offsets_.empty() ? original_ : repaired_; }

    // The original bytes of a match; matches start and end between characters.
    std::string original(std::size_t begin, std::size_t end) const {
        if (offsets_.empty()) return std::string(original_.substr(begin, end - begin));
        return std::string(original_.substr(offsets_[begin], offsets_[end] - offsets_[begin]));
    }

  private:
    std::string_view original_;
    std::string repaired_;
    std::vector<std::size_t> offsets_;  // engine offset -> original offset; empty when the same
};

std::size_t nextCharacter(std::string_view text, std::size_t i, bool crlfIsNewline) {
    if (crlfIsNewline && text.substr(i, 2) == "\r\n") return i + 2;
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    return i;
}

// The work of one search so far, charged by the engine's callouts.
struct SearchWork {
    std::uint64_t spent = 0;
    PCRE2_SIZE position = 0;
};

int chargeWork(pcre2_callout_block* block, void* data) {
    auto& work = *static_cast<SearchWork*>(data);
    const PCRE2_SIZE position = block->current_position;
    work.spent +=
        1 + (position > work.position ? position - work.position : work.position - position);
    work.position = position;
    return work.spent > searchBudget ? PCRE2_ERROR_CALLOUT : 0;
}

}  // namespace

struct RegexHelper::Expression {
    Expression() = default;
    Expression(const Expression&) = delete;
    Expression& operator=(const Expression&) = delete;
    ~Expression() { pcre2_code_free(code); }

    pcre2_code* code = nullptr;
    bool crlfIsNewline = false;  // an empty match before "\r\n" moves on past both
};

RegexHelper::RegexHelper(std::string_view pattern, Console& console) : console_(&console) {
    auto expression = std::make_shared<Expression>();
    int error = 0;
    PCRE2_SIZE offset = 0;
    expression->code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.empty() ? "" : pattern.data()),
                      pattern.size(), compileOptions, &error, &offset, nullptr);
    if (!expression->code) {
        console.print(errorMessage(error) + " at offset " + std::to_string(offset));
        return;
    }
    std::uint32_t newline = 0;
    pcre2_pattern_info(expression->code, PCRE2_INFO_NEWLINE, &newline);
    expression->crlfIsNewline = newline == PCRE2_NEWLINE_CRLF || newline == PCRE2_NEWLINE_ANY ||
                                newline == PCRE2_NEWLINE_ANYCRLF;
    expression_ = std::move(expression);
}

std::vector<std::string> RegexHelper::match2(std::string_view text) const {
    if (!expression_) return {};
    const Subject subject(text);
    const std::string_view engineText = subject.text();
    const auto* data = reinterpret_cast<PCRE2_SPTR>(engineText.empty() ? "" : engineText.data());

    const std::unique_ptr<pcre2_match_data, MatchDataFree> matchData(
        pcre2_match_data_create_from_pattern(expression_->code, nullptr));
    const std::unique_ptr<pcre2_match_context, MatchContextFree> context(
        pcre2_match_context_create(nullptr));
    if (!matchData || !context) throw std::bad_alloc();
    pcre2_set_match_limit(context.get(), matchLimit);
    pcre2_set_depth_limit(context.get(), depthLimit);
    pcre2_set_heap_limit(context.get(), heapLimitKiB);
    SearchWork work;
    pcre2_set_callout(context.get(), chargeWork, &work);

    std::vector<std::string> matches;
    PCRE2_SIZE start = 0;
    // The first call checks the UTF-8 once more; later calls over the same text need not.
    std::uint32_t options = 0;
    for (;;) {
        const int rc = pcre2_match(expression_->code, data, engineText.size(), start, options,
                                   matchData.get(), context.get());
        if (rc == PCRE2_ERROR_NOMATCH) {
            // After an empty match nothing longer starts at the same place: go on one
            // character later.
            if (!(options & PCRE2_NOTEMPTY_ATSTART)) break;
            start = nextCharacter(engineText, start, expression_->crlfIsNewline);
            options = PCRE2_NO_UTF_CHECK;
            continue;
        }
        if (rc < 0) {
            console_->print(
                "Regular expression search stopped after " + std::to_string(matches.size()) +
                (matches.size() == 1 ? " match: " : " matches: ") +
                (rc == PCRE2_ERROR_CALLOUT ? "search budget exceeded" : errorMessage(rc)));
            break;
        }
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(matchData.get());
        const PCRE2_SIZE begin = ovector[0];
        const PCRE2_SIZE end = ovector[1];
        // Only \K inside a lookaround, which the engine refuses by default, could end a match
        // before it begins or before the search began; stopping keeps the loop finite.
        if (end < begin || end < start) break;
        matches.push_back(subject.original(begin, end));
        if (begin == end && end == engineText.size()) break;
        start = end;
        options = PCRE2_NO_UTF_CHECK | (begin == end ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0);
    }
    return matches;
}

std::vector<std::string> regexMatch(std::string_view text, std::string_view pattern,
                                    Console& console) {
    return RegexHelper(pattern, console).match2(text);
}

}  // namespace vellble
