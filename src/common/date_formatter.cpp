/*
 * Formats time points in the local time zone by a pattern. The constructor splits the pattern once
 * into tokens, each a field letter with its repeat count or a literal marked by field 0. string()
 * then walks the tokens over the broken-down local time, so a wrong pattern shows up as an
 * exception on construction and not while formatting. localUtcOffset reads the offset of that same
 * zone at a given moment.
 */
#include "vellble/common/date_formatter.hpp"

#include <ctime>
#include <stdexcept>
#include <string_view>

namespace vellble {

namespace {

constexpr std::string_view supportedFields = "yMdHmsS";

// ASCII only, whatever the C locale is, so the bytes of other scripts are taken as literals.
bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The width is a minimum: padded(7, 2) is "07", while padded(2024, 1) stays "2024".
std::string padded(long long value, std::size_t width) {
    std::string digits = std::to_string(value);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

}  // namespace

DateFormatter::DateFormatter(std::string locale, std::string pattern)
    : locale_(std::move(locale)), pattern_(std::move(pattern)) {
    // Reads pattern_ and not the parameter, which has been moved from by now.
    const auto bad = [&](std::string_view why) {
        return std::invalid_argument("date pattern \"" + pattern_ + "\": " + std::string(why));
    };
    const std::string_view p = pattern_;
    std::size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        if (c == '\'') {
            // Tested before the search for a closing quote, which would otherwise find an empty
            // literal here.
            if (i + 1 < p.size() && p[i + 1] == '\'') {
                tokens_.push_back({0, 0, "'"});
                i += 2;
                continue;
            }
            const std::size_t close = p.find('\'', i + 1);
            if (close == std::string_view::npos) throw bad("unterminated quote");
            // Everything up to the next quote is literal, so the letter in 'T' is not looked up as
            // a field.
            tokens_.push_back({0, 0, std::string(p.substr(i + 1, close - i - 1))});
            i = close + 1;
        } else if (isLetter(c)) {
            if (supportedFields.find(c) == std::string_view::npos)
                throw bad(std::string("unsupported field letter '") + c + "'");
            // A run of one letter forms a single token: "yyyy" becomes y with width 4.
            std::size_t width = 1;
            while (i + width < p.size() && p[i + width] == c) ++width;
            tokens_.push_back({c, width, {}});
            i += width;
        } else {
            tokens_.push_back({0, 0, std::string(1, c)});
            ++i;
        }
    }
    // Read the time zone as it is now, as a new formatter does.
    ::tzset();
}

std::string DateFormatter::string(std::chrono::system_clock::time_point time) const {
    using namespace std::chrono;
    // floor rounds toward the past even before 1970, which keeps the fraction from going negative:
    // -0.25 s becomes second -1 plus 0.75 s.
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto fraction = duration_cast<nanoseconds>(time - seconds).count();  // 0 to 999999999
    const std::time_t t = system_clock::to_time_t(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);

    std::string out;
    for (const Token& token : tokens_) {
        switch (token.field) {
            case 0:
                out += token.literal;
                break;
            case 'y': {
                const long long year = local.tm_year + 1900LL;
                // Exactly two letters cut the year to its last two digits, 2024 to "24"; other
                // widths only pad it.
                out += token.width == 2 ? padded(year % 100, 2) : padded(year, token.width);
                break;
            }
            case 'M':
                // tm_mon counts from 0.
                out += padded(local.tm_mon + 1, token.width);
                break;
            case 'd':
                out += padded(local.tm_mday, token.width);
                break;
            case 'H':
                out += padded(local.tm_hour, token.width);
                break;
            case 'm':
                out += padded(local.tm_min, token.width);
                break;
            case 's':
                out += padded(local.tm_sec, token.width);
                break;
            case 'S': {
                // Digits of the fraction, truncated to the width given.
                std::string digits = padded(fraction, 9);
                // 45 ms is 045000000 in nine digits, so "SSS" gives "045"; a width above nine adds
                // zeros at the end.
                digits.resize(token.width, '0');
                out += digits;
                break;
            }
        }
    }
    return out;
}

DateFormatter taiwanFormatter(std::string_view format) {
    return DateFormatter("zh_TW", std::string(format));
}

std::chrono::minutes localUtcOffset(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const std::time_t t = system_clock::to_time_t(time);
    std::tm local{};
    // A time that cannot be broken down is given offset 0.
    if (!::localtime_r(&t, &local)) return minutes(0);
    // tm_gmtoff is in seconds east of UTC and includes daylight saving in force at that time:
    // 28800 gives 480 minutes.
    return duration_cast<minutes>(seconds(local.tm_gmtoff));
}

}  // namespace vellble
