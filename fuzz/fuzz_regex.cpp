// Fuzzes the regular-expression helper with a pattern and a text: the input is
// the pattern, a zero byte and the text (without a zero byte, the whole input
// is both). Any pattern on any text compiles or is reported, and the search
// returns, in order, substrings of the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellble/platform/console.hpp"
#include "vellble/present/regex_helper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vellble::Console quiet([](std::string_view) {});
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const auto pattern = input.substr(0, split);
    const auto text = split == std::string_view::npos ? input : input.substr(split + 1);

    const vellble::RegexHelper helper(pattern, quiet);
    std::size_t cursor = 0;
    for (const auto& match : helper.match2(text)) {
        const auto at = text.find(match, cursor);
        if (at == std::string_view::npos) std::abort();
        cursor = at + match.size();
    }
    return 0;
}
