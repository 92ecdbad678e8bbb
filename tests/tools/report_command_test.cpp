// vellble report and replay --html as processes: the same page either way, the
// replay's output unchanged beside it, and outputs that are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

namespace vellble {
namespace {

namespace fs = std::filesystem;

// Runs the tool three times over one capture: report, replay with --html, and replay alone as the
// baseline for stdout. The two pages are then compared byte for byte, so anything that varied
// between runs, such as the output path, would fail the test if it reached the page.
TEST(Report, ReportAndReplayHtmlWriteTheSamePage) {
    const test::TempDir dir;
    const std::string capture = (test::fixturesDir() / "replay" / "drive.jsonl").string();
    const std::string resources = (test::fixturesDir() / "replay" / "resources").string();
    // Shared by all three runs, so a difference in output can't come from different documents or
    // resources.
    const std::vector<std::string> data{"--documents", (dir / "docs").string(), "--resources",
                                        resources};
    fs::create_directory(dir / "docs");

    auto args = std::vector<std::string>{"report", capture, "-o", (dir / "a.html").string()};
    args.insert(args.end(), data.begin(), data.end());
    const auto report = test::runTool(VELLBLE_CLI_PATH, args);
    ASSERT_EQ(report.exitCode, 0) << report.err;
    // The status line goes to stderr and names the output path; stdout stays empty.
    EXPECT_EQ(report.out, "");
    EXPECT_NE(report.err.find("report written to " + (dir / "a.html").string()), std::string::npos);

    args = {"replay", capture, "--html", (dir / "b.html").string()};
    args.insert(args.end(), data.begin(), data.end());
    const auto replay = test::runTool(VELLBLE_CLI_PATH, args);
    ASSERT_EQ(replay.exitCode, 0) << replay.err;
    // Same replay without --html; its stdout is what the --html run has to match.
    args = {"replay", capture};
    args.insert(args.end(), data.begin(), data.end());
    const auto plain = test::runTool(VELLBLE_CLI_PATH, args);
    EXPECT_EQ(replay.out, plain.out);

    const std::string page = test::readWhole(dir / "a.html");
    EXPECT_EQ(page, test::readWhole(dir / "b.html"));
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(page.find("id=\"report-data\""), std::string::npos);
}

// Exit code 2 goes with arguments that are refused, here an output equal to the input and "-" in
// place of a file name; 1 goes with a capture that doesn't exist.
TEST(Report, RefusedOutputs) {
    const test::TempDir dir;
    const std::string capture = (test::fixturesDir() / "replay" / "drive.jsonl").string();
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    } cases[] = {
        {{"report", capture, "-o", capture}, 2, "will not overwrite the input"},
        {{"replay", capture, "--html", "-"}, 2, "--html: name a file"},
        {{"report", (dir / "none.jsonl").string(), "-o", (dir / "x.html").string()},
         1,
         "No such file or directory"},
    };
    for (const auto& c : cases) {
        const auto run = test::runTool(VELLBLE_CLI_PATH, c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args[0] << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    // Only the missing-capture case names x.html, so this checks that a failed report leaves no
    // page behind.
    EXPECT_FALSE(fs::exists(dir / "x.html"));
}

}  // namespace
}  // namespace vellble
