/*
 * Checks what a console sink writes to standard error, and how the program decides that standard
 * error is the journal. The helper sends the same four lines through a sink and returns the
 * captured text, so the expected strings are those lines with prefixes added or lines left out.
 * The last test uses the process's real descriptor 2 and the JOURNAL_STREAM variable instead.
 */
#include "journal_console.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/scoped_environment.hpp"

namespace vellble::daemon {
namespace {

using Priority = Console::Priority;

// What the sink writes to standard error for one line of each priority.
std::string written(LogLevel level, bool journal) {
    Console console(daemonConsoleSink(level, journal));
    ::testing::internal::CaptureStderr();
    console.print("BlueZ: lost the system bus (gone), trying again every 5 s", Priority::warning);
    console.print("Data update: unknown error", Priority::error);
    // Passes no priority: the expected <6> shows that the default is informational, so level info
    // keeps this line and level warning drops it.
    console.print("BLE State : start Scanning");
    console.print("detail", Priority::debug);
    return ::testing::internal::GetCapturedStderr();
}

TEST(JournalConsole, PrefixesEachLineWithItsPriorityForTheJournal) {
    EXPECT_EQ(written(LogLevel::debug, true),
              "<4>BlueZ: lost the system bus (gone), trying again every 5 s\n"
              "<3>Data update: unknown error\n"
              "<6>BLE State : start Scanning\n"
              "<7>detail\n");
    EXPECT_EQ(written(LogLevel::debug, false),
              "BlueZ: lost the system bus (gone), trying again every 5 s\n"
              "Data update: unknown error\n"
              "BLE State : start Scanning\n"
              "detail\n");
}

TEST(JournalConsole, DropsTheLinesBelowTheLevel) {
    struct Case {
        LogLevel level;
        std::string out;
    };
    // A smaller number is more severe, and a level keeps its own number and the smaller ones.
    // Lines stay in the order they were printed, so warning gives <4> before <3>.
    const std::vector<Case> cases = {
        {LogLevel::error, "<3>Data update: unknown error\n"},
        {LogLevel::warning,
         "<4>BlueZ: lost the system bus (gone), trying again every 5 s\n"
         "<3>Data update: unknown error\n"},
        {LogLevel::info,
         "<4>BlueZ: lost the system bus (gone), trying again every 5 s\n"
         "<3>Data update: unknown error\n"
         "<6>BLE State : start Scanning\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        EXPECT_EQ(written(c.level, true), c.out);
    }
}

// A line that holds a line break is two entries of the journal: both keep the
// priority.
TEST(JournalConsole, EachPieceOfALineKeepsItsPriority) {
    Console console(daemonConsoleSink(LogLevel::info, true));
    ::testing::internal::CaptureStderr();
    console.print("first\nsecond", Priority::error);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "<3>first\n<3>second\n");
}

TEST(JournalConsole, StandardErrorIsTheJournalOnlyWhenJournalStreamNamesIt) {
    struct stat status {};
    ASSERT_EQ(::fstat(2, &status), 0);
    // JOURNAL_STREAM holds device and inode as decimal numbers with a colon between, so the
    // matching value is built from what fstat says of descriptor 2.
    const std::string self = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    const std::string other =
        std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);
    // A parser that stopped after the second number would accept this value; the whole text has to
    // match.
    const std::string trailing = self + "x";
    struct Case {
        const char* value;
        bool journal;
    };
    // The cases hold bare pointers into self, other and trailing, so those have to be named
    // strings that outlive the loop.
    for (const auto& c : std::vector<Case>{{self.c_str(), true},
                                           {other.c_str(), false},
                                           {"journal", false},
                                           {trailing.c_str(), false},
                                           {nullptr, false}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const test::ScopedEnvironment stream("JOURNAL_STREAM", c.value);
        EXPECT_EQ(stderrIsJournal(), c.journal);
    }
}

}  // namespace
}  // namespace vellble::daemon
