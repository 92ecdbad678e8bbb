/*
 * Checks the reading and writing of RFC 3339 times as a pair. parseRfc3339 turns text into a UTC
 * instant in microseconds plus the offset it was written in, and local() joins the two into
 * wall-clock time again. formatRfc3339 takes the instant and the offset separately, so one instant
 * can be written for any zone. Reading and writing back keeps the time to the microsecond but not
 * always the spelling.
 */
#include "vellble/common/rfc3339.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vellble {
namespace {

using namespace std::chrono;

// The time of day is a plain duration from midnight UTC, so the hour, minute and fraction literals
// below convert to microseconds without loss.
sys_time<microseconds> utc(year_month_day date, microseconds timeOfDay) {
    return sys_days(date) + timeOfDay;
}

TEST(Rfc3339, ReadsTheTimeInUtcWithTheOffsetItWasWrittenIn) {
    struct Case {
        const char* text;
        sys_time<microseconds> time;
        minutes offset;
    };
    // The offset is subtracted to reach UTC. 00:15 at +05:45 is 18:30 on the day before, here in
    // the year before too, and 20:30 at -05:30 is 02:00 on the day after. The 1969 case lies 250
    // ms before the epoch: its count is negative, yet the fraction still runs forward from the
    // second.
    const std::vector<Case> cases{
        {"2026-05-01T08:00:00+08:00", utc(2026y / May / 1, 0h), 8h},
        {"2026-05-01T08:00:00Z", utc(2026y / May / 1, 8h), 0min},
        {"2026-05-01t08:00:00z", utc(2026y / May / 1, 8h), 0min},
        {"2026-05-01T08:00:00+00:00", utc(2026y / May / 1, 8h), 0min},
        {"2026-05-01T08:00:00-00:00", utc(2026y / May / 1, 8h), 0min},
        // Negative and part-hour offsets; the UTC date may be another day.
        {"2026-05-01T20:30:00-05:30", utc(2026y / May / 2, 2h), -330min},
        {"2026-01-01T00:15:00+05:45", utc(2025y / December / 31, 18h + 30min), 345min},
        {"2026-05-01T00:00:00+23:59", utc(2026y / April / 30, 1min), 23h + 59min},
        // Fractions: any number of digits, those past microseconds cut off.
        {"2026-05-01T08:00:00.5Z", utc(2026y / May / 1, 8h + 500ms), 0min},
        {"2026-05-01T08:00:00.000001Z", utc(2026y / May / 1, 8h + 1us), 0min},
        {"2026-05-01T08:00:00.1234569999Z", utc(2026y / May / 1, 8h + 123456us), 0min},
        {"2026-05-01T08:00:00.000+08:00", utc(2026y / May / 1, 0h), 8h},
        // Calendar edges.
        {"2024-02-29T23:59:59Z", utc(2024y / February / 29, 23h + 59min + 59s), 0min},
        {"0000-01-01T00:00:00Z", utc(year(0) / January / 1, 0h), 0min},
        {"9999-12-31T23:59:59Z", utc(9999y / December / 31, 23h + 59min + 59s), 0min},
        {"1969-12-31T23:59:59.75Z", utc(1969y / December / 31, 23h + 59min + 59s + 750ms), 0min},
    };
    for (const auto& c : cases) {
        const auto parsed = parseRfc3339(c.text);
        // The assertion stops the test here, since the lines below look inside the optional.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->time, c.time) << c.text;
        EXPECT_EQ(parsed->utcOffset, c.offset) << c.text;
        // local() is compared with UTC plus offset: for the first case 00:00 plus 8 h gives 08:00,
        // the time as written.
        EXPECT_EQ(parsed->local(), local_time<microseconds>((c.time + c.offset).time_since_epoch()))
            << c.text;
    }
}

TEST(Rfc3339, RefusesEverythingElse) {
    // The reader gives an empty optional and no partial result. Field widths are fixed, both
    // separators and the offset are required, the day is checked against its month and year, and
    // the whole text must be used up, so even one space or newline at either end refuses it.
    for (const char* text : {
             "",
             "2026-05-01",                   // no time
             "2026-05-01T08:00:00",          // no offset
             "2026-05-01 08:00:00Z",         // space for T
             "2026-05-01T08:00Z",            // no seconds
             "26-05-01T08:00:00Z",           // two-digit year
             "12026-05-01T08:00:00Z",        // five-digit year
             "-001-05-01T08:00:00Z",         // negative year
             "2026-5-01T08:00:00Z",          // one-digit month
             "2026-13-01T08:00:00Z",         // no such month
             "2026-00-01T08:00:00Z",         // no such month
             "2026-04-31T08:00:00Z",         // no such day
             "2025-02-29T08:00:00Z",         // not a leap year
             "2026-05-00T08:00:00Z",         // no such day
             "2026-05-01T24:00:00Z",         // hour
             "2026-05-01T08:60:00Z",         // minute
             "2026-05-01T08:00:60Z",         // no leap seconds
             "2026-05-01T08:00:00.Z",        // fraction without digits
             "2026-05-01T08:00:00,5Z",       // comma fraction
             "2026-05-01T08:00:00+0800",     // offset without colon
             "2026-05-01T08:00:00+08",       // offset without minutes
             "2026-05-01T08:00:00+24:00",    // offset hour
             "2026-05-01T08:00:00+08:60",    // offset minute
             "2026-05-01T08:00:00ZZ",        // trailing text
             "2026-05-01T08:00:00Z ",        // trailing space
             " 2026-05-01T08:00:00Z",        // leading space
             "2026-05-01T08:00:00+08:00\n",  // trailing newline
             "２０２６-05-01T08:00:00Z",     // full-width digits
             "abcd-ef-ghTij:kl:mnZ",
         }) {
        EXPECT_FALSE(parseRfc3339(text)) << '"' << text << '"';
    }
}

TEST(Rfc3339, WritesWhatItReadsInTheOffsetGiven) {
    struct Case {
        const char* text;     // read
        const char* written;  // written again in its own offset
    };
    // Zero offset is written as Z, however it was spelled. Trailing zeros of a fraction are
    // dropped, so .500 becomes .5, and a fraction of zero is left out with its point: .0000009 s
    // is under one microsecond, is cut to zero on reading and so disappears.
    for (const Case& c : std::vector<Case>{
             {"2026-05-01T08:00:00+08:00", "2026-05-01T08:00:00+08:00"},
             {"2026-05-01T08:00:00z", "2026-05-01T08:00:00Z"},
             {"2026-05-01T08:00:00-00:00", "2026-05-01T08:00:00Z"},
             {"2026-05-01T20:30:00-05:30", "2026-05-01T20:30:00-05:30"},
             {"2026-05-01T08:00:00.500Z", "2026-05-01T08:00:00.5Z"},
             {"2026-05-01T08:00:00.0000009Z", "2026-05-01T08:00:00Z"},
             {"2026-05-01T08:00:00.120034+01:00", "2026-05-01T08:00:00.120034+01:00"},
             {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
             {"9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z"},
         }) {
        const auto parsed = parseRfc3339(c.text);
        ASSERT_TRUE(parsed) << c.text;
        // Using the parsed offset brings back the original wall-clock time; passing 0min would
        // give the same instant in UTC.
        EXPECT_EQ(formatRfc3339(parsed->time, parsed->utcOffset), c.written) << c.text;
    }
}

TEST(Rfc3339, WritesTheSameTimeInAnyOffset) {
    const sys_time<microseconds> time = sys_days(2026y / May / 1) + 0h;
    EXPECT_EQ(formatRfc3339(time, 0min), "2026-05-01T00:00:00Z");
    EXPECT_EQ(formatRfc3339(time, 8h), "2026-05-01T08:00:00+08:00");
    // 00:00 less 90 minutes is 22:30 on the day before. The one sign covers hours and minutes
    // together, hence -01:30.
    EXPECT_EQ(formatRfc3339(time, -90min), "2026-04-30T22:30:00-01:30");
    EXPECT_EQ(formatRfc3339(time + 1us, 0min), "2026-05-01T00:00:00.000001Z");
    // One microsecond before midnight borrows through every field down to the day, and the
    // fraction is written with all six digits.
    EXPECT_EQ(formatRfc3339(time - 1us, 0min), "2026-04-30T23:59:59.999999Z");
}

}  // namespace
}  // namespace vellble
