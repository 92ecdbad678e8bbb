#include "vellble/present/regex_helper.hpp"

#include <cstdint>
#include <locale>
#include <stdexcept>

#include "vellble/common/utf8.hpp"

namespace vellble {

namespace {

// Text as wide characters (code points on Linux), with the byte offset in the
// UTF-8 text where each character starts; offsets has one more entry, the end.
struct WideText {
    std::wstring text;
    std::vector<std::size_t> offsets;
};

constexpr char32_t replacement = 0xFFFD;

// An ill-formed sequence counts as one byte of U+FFFD.
UTF8CodePoint decodeOne(std::string_view text, std::size_t i) {
    return decodeUTF8(text, i).value_or(UTF8CodePoint{replacement, 1});
}

WideText widen(std::string_view text) {
    WideText wide;
    wide.text.reserve(text.size());
    wide.offsets.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, length] = decodeOne(text, i);
        wide.text.push_back(static_cast<wchar_t>(cp));
        wide.offsets.push_back(i);
        i += length;
    }
    wide.offsets.push_back(text.size());
    return wide;
}

static_assert(sizeof(wchar_t) >= 4, "wide characters must hold every code point");

// Case folding beyond ASCII needs a Unicode locale; without one only ASCII
// letters fold.
const std::locale& unicodeLocale() {
    static const std::locale locale = [] {
        try {
            return std::locale("C.UTF-8");
        } catch (const std::runtime_error&) {
            return std::locale::classic();
        }
    }();
    return locale;
}

std::wregex compile(const std::wstring& pattern, std::regex_constants::syntax_option_type flags) {
    std::wregex regex;
    regex.imbue(unicodeLocale());
    regex.assign(pattern, flags);
    return regex;
}

}  // namespace

RegexHelper::RegexHelper(std::string_view pattern, Console& console) {
    const auto wide = widen(pattern);
    constexpr auto flags = std::regex_constants::ECMAScript | std::regex_constants::icase;
    try {
#if defined(__GLIBCXX__)
        // The default matcher of libstdc++ recurses once per character it
        // matches, so a long text would exhaust the stack. Its breadth-first
        // matcher does not; it refuses back-references (error_complexity),
        // and patterns with them keep the default matcher.
        try {
            regex_ = compile(wide.text, flags | std::regex_constants::__polynomial);
            return;
        } catch (const std::regex_error& error) {
            if (error.code() != std::regex_constants::error_complexity) throw;
        }
#endif
        regex_ = compile(wide.text, flags);
    } catch (const std::regex_error& error) {
        console.print(error.what());
    }
}

std::vector<std::string> RegexHelper::match2(std::string_view text) const {
    if (!regex_) return {};
    const auto wide = widen(text);
    std::vector<std::string> matches;
    for (auto it = std::wsregex_iterator(wide.text.begin(), wide.text.end(), *regex_);
         it != std::wsregex_iterator(); ++it) {
        const auto start = static_cast<std::size_t>(it->position());
        const auto end = start + static_cast<std::size_t>(it->length());
        matches.emplace_back(
            text.substr(wide.offsets[start], wide.offsets[end] - wide.offsets[start]));
    }
    return matches;
}

std::vector<std::string> regexMatch(std::string_view text, std::string_view pattern) {
    return RegexHelper(pattern).match2(text);
}

}  // namespace vellble
