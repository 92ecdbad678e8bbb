/*
 * Reads and writes RFC 3339 date-times down to the microsecond. parseRfc3339 goes through the text
 * once from left to right: digits and expect share one position, which they move only on success,
 * and the first mismatch ends the parse with nullopt. The result holds the instant in UTC beside
 * the offset it was written with. formatRfc3339 takes such a pair and writes the local clock time
 * back.
 */
#include "vellble/common/rfc3339.hpp"

#include <cstdint>
#include <cstdio>

namespace vellble {

namespace {

using namespace std::chrono;

// Reads a fixed number of decimal digits at `pos`, moving it on.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
    // Checked up front, so the loop cannot read past the end.
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

// Passes one of `chars` at `pos`; false when another character (or none) is there.
bool expect(std::string_view text, std::size_t& pos, std::string_view chars) {
    if (pos >= text.size() || chars.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
}

}  // namespace

std::optional<Rfc3339Time> parseRfc3339(std::string_view text) {
    std::size_t pos = 0;
    const auto y = digits(text, pos, 4);
    if (!y || !expect(text, pos, "-")) return std::nullopt;
    const auto mo = digits(text, pos, 2);
    if (!mo || !expect(text, pos, "-")) return std::nullopt;
    const auto d = digits(text, pos, 2);
    if (!d || !expect(text, pos, "Tt")) return std::nullopt;
    const auto h = digits(text, pos, 2);
    if (!h || !expect(text, pos, ":")) return std::nullopt;
    const auto mi = digits(text, pos, 2);
    if (!mi || !expect(text, pos, ":")) return std::nullopt;
    const auto s = digits(text, pos, 2);
    if (!s) return std::nullopt;
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                              day{static_cast<unsigned>(*d)}};
    // ok() refuses dates such as 30 February. A leap second written as 60 is refused as well.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;

    microseconds fraction{0};
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        std::int64_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits after the sixth are passed over without rounding, so value cannot overflow
            // however long the fraction is: ".1234567" gives 123456.
            if (count < 6) value = value * 10 + (text[pos] - '0');
            ++count;
            ++pos;
        }
        // A point needs at least one digit after it.
        if (count == 0) return std::nullopt;
        // Scales a short fraction to microseconds: ".5" is read as 5 and becomes 500000.
        for (std::size_t i = count; i < 6; ++i) value *= 10;
        fraction = microseconds(value);
    }

    minutes offset{0};
    // The body is empty because expect has already passed the letter and the offset is 0.
    if (expect(text, pos, "Zz")) {
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        const auto oh = digits(text, pos, 2);
        if (!oh || !expect(text, pos, ":")) return std::nullopt;
        const auto om = digits(text, pos, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        // The sign covers the minutes too: "-03:30" is -(3 * 60 + 30) = -210.
        offset = minutes(sign * (*oh * 60 + *om));
    } else {
        // The offset is required; a time without one does not name an instant.
        return std::nullopt;
    }
    // Text left over after the offset makes the whole input invalid.
    if (pos != text.size()) return std::nullopt;

    const auto local = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) + fraction;
    // Subtracting the offset gives UTC: 08:00 at +08:00 is 00:00Z.
    return Rfc3339Time{local - offset, offset};
}

std::string formatRfc3339(sys_time<microseconds> time, minutes utcOffset) {
    // The offset is added before the split into day and clock, since it can move the time into the
    // day before or after.
    const auto local = time + utcOffset;
    // floor gives the day that contains the time also before 1970, so the clock below starts from
    // a value that is not negative.
    const auto day = floor<days>(local);
    const year_month_day date(day);
    const hh_mm_ss clock(local - day);
    char buffer[64];
    int n = std::snprintf(
        buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()));
    std::string result(buffer, static_cast<std::size_t>(n));
    if (const auto micros = clock.subseconds().count(); micros != 0) {
        // Trailing zeros are dropped, 500000 becoming ".5". Because micros is not 0, a non-zero
        // digit is left and the loop stops before it reaches the point.
        n = std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(micros));
        std::string fraction(buffer, static_cast<std::size_t>(n));
        while (fraction.back() == '0') fraction.pop_back();
        result += fraction;
    }
    // An offset of zero is written as "Z", so a text read with "+00:00" comes back in that form.
    if (utcOffset == minutes(0)) return result + "Z";
    // The sign is printed on its own and the magnitude divided, because / and % of a negative
    // number would each carry a sign: -210 gives 210, then "-03:30".
    const auto total = utcOffset.count() < 0 ? -utcOffset.count() : utcOffset.count();
    n = std::snprintf(buffer, sizeof buffer, "%c%02lld:%02lld", utcOffset.count() < 0 ? '-' : '+',
                      static_cast<long long>(total / 60), static_cast<long long>(total % 60));
    return result + std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace vellble
