/*
 * Checks where a Console sends its lines, and that CapturingConsole collects them for tests. A
 * sink set on the console takes the place of standard output until a null one brings it back, and
 * a sink that accepts a priority gets one with each line. The checks compare whole lists or texts,
 * so a lost, doubled or misplaced line fails them too.
 */
#include "vellble/platform/console.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vellble/testing/capturing_console.hpp"

namespace vellble {
namespace {

TEST(Console, WritesLinesToStandardOutputUntilAnotherSinkIsSet) {
    Console console;
    std::vector<std::string> captured;

    ::testing::internal::CaptureStdout();
    // Standard output must already be captured here; the line meant for the sink has to be missing
    // from that capture.
    console.print("BLE State : poweredOn");
    console.setSink([&](std::string_view line) { captured.emplace_back(line); });
    console.print("to the sink");
    console.setSink(nullptr);  // back to standard output
    console.print("again");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "BLE State : poweredOn\nagain\n");
    EXPECT_EQ(captured, std::vector<std::string>{"to the sink"});
}

// A sink of priorities gets each line's; lines said without one are information.
TEST(Console, HandsEachLineItsPriorityWhereTheSinkTakesIt) {
    std::vector<std::pair<Console::Priority, std::string>> captured;
    Console console([&](Console::Priority priority, std::string_view line) {
        captured.emplace_back(priority, line);
    });
    console.print("BLE State : start Scanning");
    console.print("BlueZ: bluetoothd left the system bus", Console::Priority::warning);
    console.print("Data update: unknown error", Console::Priority::error);
    EXPECT_EQ(captured, (std::vector<std::pair<Console::Priority, std::string>>{
                            {Console::Priority::info, "BLE State : start Scanning"},
                            {Console::Priority::warning, "BlueZ: bluetoothd left the system bus"},
                            {Console::Priority::error, "Data update: unknown error"}}));
}

TEST(Console, CapturingConsoleKeepsEveryLine) {
    CapturingConsole capture;
    capture.console().print("one");
    // An empty line is still a line: it must be kept, not swallowed.
    capture.console().print("");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"one", ""}));
    capture.clear();
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace vellble
