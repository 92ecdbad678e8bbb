/*
 * Checks that DateFormatter writes an instant as local text by a pattern, and that localUtcOffset
 * gives the zone's distance from UTC at a given instant. Instants are built in UTC by one helper,
 * and a ScopedTimeZone is put in place before the formatter is made or the offset is asked for, so
 * the expected texts do not depend on the machine's own zone.
 */
#include "vellble/common/date_formatter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/time_zone.hpp"

namespace vellble {
namespace {

using namespace std::chrono;
using test::ScopedTimeZone;

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
           milliseconds{ms};
}

TEST(DateFormatter, WritesTaiwanPatternsInTheLocalTimeZone) {
    // POSIX zone strings state what must be added to local time to reach UTC, so a minus sign
    // means east.
    ScopedTimeZone zone("CST-8");  // UTC+8, as in Taipei
    const auto hm = taiwanFormatter("HH:mm");
    const auto full = taiwanFormatter("yyyy-MM-dd HH:mm:ss.SSS");
    EXPECT_EQ(hm.locale(), "zh_TW");
    EXPECT_EQ(full.pattern(), "yyyy-MM-dd HH:mm:ss.SSS");

    struct Case {
        system_clock::time_point time;
        const char* hm;
        const char* full;
    };
    // 06:05 UTC plus 8 h is 14:05 the same day; 16:05 UTC passes midnight into the next date, and
    // in the third case into a leap day. The last case holds 123 ms and 999 us and must still
    // print .123, so the fraction is cut and not rounded.
    const Case cases[] = {
        {utc(2026, 12, 20, 6, 5, 9, 7), "14:05", "2026-12-20 14:05:09.007"},
        {utc(2026, 12, 19, 16, 5, 0), "00:05", "2026-12-20 00:05:00.000"},
        {utc(2024, 2, 28, 16, 0, 59, 999), "00:00", "2024-02-29 00:00:59.999"},
        {utc(1999, 12, 31, 15, 59, 59, 123) + microseconds{999}, "23:59",
         "1999-12-31 23:59:59.123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.full);
        EXPECT_EQ(hm.string(c.time), c.hm);
        EXPECT_EQ(full.string(c.time), c.full);
    }
}

TEST(DateFormatter, TakesTheTimeZoneInForceWhenMade) {
    const auto time = utc(2026, 6, 1, 12, 30, 0);
    {
        ScopedTimeZone zone("UTC0");
        EXPECT_EQ(taiwanFormatter("HH:mm").string(time), "12:30");
    }
    {
        ScopedTimeZone zone("XYZ+5:30");  // 5 h 30 west of Greenwich
        // 12:30 UTC less 5 h 30 min is 07:00.
        EXPECT_EQ(taiwanFormatter("HH:mm").string(time), "07:00");
    }
}

TEST(DateFormatter, HandlesShortFieldsQuotesAndRejectsUnknownLetters) {
    ScopedTimeZone zone("UTC0");
    const auto time = utc(2026, 3, 4, 5, 6, 7, 890);
    // A single letter writes no leading zero, S keeps only the first digit of 890 ms, quoted text
    // is copied as it is, and two quotes in a row write one.
    EXPECT_EQ(DateFormatter("zh_TW", "yy/M/d H:m:s.S 'at' ''").string(time), "26/3/4 5:6:7.8 at '");
    // Patterns are checked on construction, so an unknown letter or an unclosed quote throws
    // before there is a time to format.
    EXPECT_THROW(DateFormatter("zh_TW", "HH:mm a"), std::invalid_argument);
    EXPECT_THROW(DateFormatter("zh_TW", "HH 'open"), std::invalid_argument);
}

TEST(LocalUtcOffset, FollowsTheTimeZoneAndItsSummerTime) {
    struct Case {
        const char* zone;
        system_clock::time_point time;
        minutes offset;
    };
    // Central Europe: an hour east, two in summer (from the last Sunday of March,
    // 01:00 UTC).
    const char* europe = "CET-1CEST,M3.5.0,M10.5.0/3";
    // The last two cases lie one second apart on either side of the change on 29 March 2026, which
    // shows that the offset is looked up for the instant given and not for the present day.
    for (const Case& c : std::vector<Case>{
             {"CST-8", utc(2026, 5, 1, 0, 0, 0), 8h},
             {"UTC0", utc(2026, 5, 1, 0, 0, 0), 0min},
             {"XYZ+5:30", utc(2026, 5, 1, 0, 0, 0), -330min},
             {"NPT-5:45", utc(2026, 5, 1, 0, 0, 0), 345min},
             {europe, utc(2026, 1, 15, 12, 0, 0), 60min},
             {europe, utc(2026, 7, 15, 12, 0, 0), 120min},
             {europe, utc(2026, 3, 29, 0, 59, 59), 60min},
             {europe, utc(2026, 3, 29, 1, 0, 0), 120min},
         }) {
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(localUtcOffset(c.time), c.offset) << c.zone;
    }
}

}  // namespace
}  // namespace vellble
