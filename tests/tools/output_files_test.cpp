// Output files of every command: through links, to standard streams and
// descriptors, never two to one file; a signal stops a command without leaving
// a temporary file or touching what was there; a recording cut off mid-line
// replays up to the cut.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "refdata/files.hpp"
#include "support/run_tool.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"
#include "vellble/config.hpp"

namespace vellble::output_files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tool as a process of its own, for signals.
struct Tool : test::ToolProcess {
    Tool(const std::vector<std::string>& args, const test::TempDir& dir)
        : ToolProcess(VELLBLE_CLI_PATH, args, dir) {}
};
using test::waitFor;

const fs::path replayFixture = test::fixturesDir() / "replay";

// The replay options every run here takes: the fixture's data, a fresh
// documents folder.
std::vector<std::string> dataOptions(const test::TempDir& dir) {
    return {"--resources", (replayFixture / "resources").string(), "--documents",
            (dir / "documents").string()};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The names in `dir` that look like temporary files: hidden, or ending in .part.
std::vector<std::string> temporaryFiles(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& name : test::listTree(dir)) {
        const std::string file = fs::path(name).filename().string();
        if (file.starts_with(".") || file.ends_with(".part")) found.push_back(name);
    }
    return found;
}

struct Command {
    std::string name;
    // The command line writing to OUTPUT (replaced by the output's name).
    std::vector<std::string> args;
};

// Every command with an output file, each writing to `output`.
std::vector<Command> commandsWriting(const test::TempDir& dir) {
    const std::string capture = (replayFixture / "drive.jsonl").string();
    test::writeFile(dir / "scenario.json", R"({"direction":"north","route":[{"unit":8}]})");
    std::vector<Command> commands = {
        {"replay --reports", concat({"replay", capture, "--reports", "OUTPUT"}, dataOptions(dir))},
        {"replay --summary-json",
         concat({"replay", capture, "--summary-json", "OUTPUT"}, dataOptions(dir))},
        {"simulate -o",
         {"simulate", (dir / "scenario.json").string(), "-o", "OUTPUT", "--resources",
          test::demoResourcesDir().string(), "--documents", (dir / "documents").string()}},
        {"import -o",
         {"import", (test::fixturesDir() / "recordings" / "monitor.btsnoop").string(), "-o",
          "OUTPUT"}},
        {"export -o", {"export", capture, "-o", "OUTPUT"}},
    };
#if VELLBLE_WITH_REPORT
    commands.push_back(
        {"replay --html", concat({"replay", capture, "--html", "OUTPUT"}, dataOptions(dir))});
    commands.push_back(
        {"report -o", concat({"report", capture, "-o", "OUTPUT"}, dataOptions(dir))});
#endif
    return commands;
}

std::vector<std::string> writingTo(const Command& command, const std::string& output) {
    std::vector<std::string> args = command.args;
    for (auto& arg : args)
        if (arg == "OUTPUT") arg = output;
    return args;
}

// An output named by a link is written to the link's final target, through a
// chain of links and to a target that does not exist yet; the links stay links.
TEST(OutputFiles, ALinkIsWrittenThroughToItsTargetAndStaysALink) {
    test::TempDir dir;
    fs::create_directories(dir / "out" / "deep");
    for (const auto& command : commandsWriting(dir)) {
        SCOPED_TRACE(command.name);
        const auto out = dir / "out";
        test::writeFile(out / "deep" / "target", "old");
        fs::create_symlink("deep/target", out / "link");
        fs::create_symlink("link", out / "link-to-link");
        fs::create_symlink("deep/new", out / "dangling");

        const auto direct =
            test::runTool(VELLBLE_CLI_PATH, writingTo(command, (out / "direct").string()));
        ASSERT_EQ(direct.exitCode, 0) << direct.err;
        const std::string expected = test::readWhole(out / "direct");
        ASSERT_FALSE(expected.empty());
        for (const char* name : {"link-to-link", "dangling"}) {
            SCOPED_TRACE(name);
            const auto run =
                test::runTool(VELLBLE_CLI_PATH, writingTo(command, (out / name).string()));
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_TRUE(fs::is_symlink(out / name));
        }
        EXPECT_TRUE(fs::is_symlink(out / "link"));
        // The page names its capture's time of replay: only its length is compared.
        const bool html =
            command.name.find("html") != std::string::npos || command.name.rfind("report", 0) == 0;
        for (const auto& written : {out / "deep" / "target", out / "deep" / "new"}) {
            if (html) {
                EXPECT_EQ(test::readWhole(written).substr(0, 15), expected.substr(0, 15));
            } else {
                EXPECT_EQ(test::readWhole(written), expected) << written;
            }
        }
        EXPECT_EQ(test::listTree(out),
                  (std::vector<std::string>{"dangling", "deep", "deep/new", "deep/target", "direct",
                                            "link", "link-to-link"}));
        fs::remove_all(out);
        fs::create_directories(out / "deep");
    }
}

// /dev/stdout, /dev/stderr and /dev/fd/N are the descriptors the command was
// given, written in place: redirected to files, the files get the output after
// what the command wrote there itself, and the links in /dev stay links.
TEST(OutputFiles, StandardStreamsAndDescriptorsAreWrittenInPlace) {
    test::TempDir dir;
    const std::string tool = VELLBLE_CLI_PATH;
    std::string data;
    for (const auto& option : dataOptions(dir)) data += " '" + option + "'";
    const std::string capture = "'" + (replayFixture / "drive.jsonl").string() + "'";
    const std::string base = tool + " --quiet replay " + capture + data;
    const auto shell = [](const std::string& command) {
        return test::runTool("/bin/sh", {"-c", command});
    };
    ASSERT_EQ(shell(base + " --summary-json '" + (dir / "summary.json").string() + "' >'" +
                    (dir / "results").string() + "'")
                  .exitCode,
              0);
    const std::string summary = test::readWhole(dir / "summary.json");
    const std::string results = test::readWhole(dir / "results");

    const struct {
        std::string option;
        std::string redirect;
        std::string file;      // what the redirection writes to
        std::string expected;  // its contents
    } cases[] = {
        {"--summary-json /dev/stdout", ">", "a", results + summary},
        {"--summary-json /dev/fd/1", ">", "b", results + summary},
        {"--summary-json /dev/stderr", "2>", "c", summary},
        {"--summary-json /dev/fd/3", "3>", "d", summary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const auto run = shell(base + " " + c.option + (c.redirect == ">" ? "" : " >/dev/null") +
                               " " + c.redirect + "'" + (dir / c.file).string() + "'");
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const std::string written = test::readWhole(dir / c.file);
        if (c.redirect == "2>") {
            EXPECT_NE(written.find(c.expected), std::string::npos) << written;
        } else {
            EXPECT_EQ(written, c.expected);
        }
    }
    for (const char* link : {"/dev/stdout", "/dev/stderr", "/dev/fd"})
        EXPECT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
}

// Two outputs that are one file, also through a link or another spelling, and
// an output that is the input are command-line mistakes (exit 2): nothing is
// written.
TEST(OutputFiles, TwoOutputsToOneFileOrOneOverTheInputAreRefused) {
    test::TempDir dir;
    test::writeFile(dir / "old.json", "old");
    fs::create_symlink("old.json", dir / "link.json");
    const auto capture = dir / "drive.jsonl";
    fs::copy_file(replayFixture / "drive.jsonl", capture);
    const auto file = [&](const char* name) { return (dir / name).string(); };
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--summary-json", file("new.json"), "--reports", file("new.json")},
         "will not write two outputs to one file: "},
        {{"--summary-json", file("new.json"), "--reports", (dir / "." / "new.json").string()},
         "will not write two outputs to one file: "},
        {{"--summary-json", file("link.json"), "--reports", file("old.json")},
         "will not write two outputs to one file: "},
        {{"--reports", capture.string()}, "will not overwrite the input "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + (c.args.size() > 3 ? c.args[3] : ""));
        const auto run =
            test::runTool(VELLBLE_CLI_PATH,
                          concat(concat({"replay", capture.string()}, c.args), dataOptions(dir)));
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(test::listTree(dir.path()),
              (std::vector<std::string>{"drive.jsonl", "link.json", "old.json"}));
    EXPECT_EQ(test::readWhole(dir / "old.json"), "old");
    // Devices may take several outputs.
    const auto devices =
        test::runTool(VELLBLE_CLI_PATH, concat({"replay", capture.string(), "--summary-json",
                                                "/dev/null", "--reports", "/dev/null"},
                                               dataOptions(dir)));
    EXPECT_EQ(devices.exitCode, 0) << devices.err;
}

// The first lines of the fixture's drive, to feed a command through a pipe.
std::string firstLines(std::size_t count) {
    std::string text;
    std::ifstream in(replayFixture / "drive.jsonl");
    std::string line;
    for (std::size_t i = 0; i < count && std::getline(in, line); ++i) text += line + "\n";
    return text;
}

// SIGINT or SIGTERM while the drive is read from a pipe whose writer is still
// there: the command stops, says what it did (the summary, and that it was
// interrupted), removes its temporary files, leaves the files that were there
// and exits with 128 + the signal.
TEST(Interrupt, ASignalStopsTheDriveAndLeavesEveryFileAsItWas) {
    struct Case {
        std::string name;
        std::vector<std::string> outputs;  // options and the names, in the folder
        int signal;
    };
    std::vector<Case> cases = {
        {"replay", {"--reports", "reports.jsonl", "--summary-json", "summary.json"}, SIGINT},
        {"replay", {"--summary-json", "new.json"}, SIGTERM},
    };
#if VELLBLE_WITH_REPORT
    cases.push_back({"report", {"-o", "report.html"}, SIGINT});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.outputs[0]);
        test::TempDir dir;
        const auto fifo = dir / "drive.fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::vector<std::string> args = {c.name, fifo.string()};
        for (std::size_t i = 0; i < c.outputs.size(); i += 2) {
            args.push_back(c.outputs[i]);
            args.push_back((dir / c.outputs[i + 1]).string());
            if (c.outputs[i + 1] != "new.json") test::writeFile(dir / c.outputs[i + 1], "earlier");
        }
        const auto before = test::listTree(dir.path());
        test::TempDir logs;
        Tool tool(concat(args, dataOptions(logs)), logs);
        // The report drops the console lines: it is signalled once it reads.
        const bool quiet = c.name == "report";
        {
            std::ofstream writer(fifo);  // opens once the tool reads
            writer << firstLines(300) << std::flush;
            ASSERT_TRUE(quiet || waitFor([&] {
                            return tool.err().find("BLE State : poweredOn") != std::string::npos;
                        }))
                << tool.err();
            tool.signal(c.signal);
            EXPECT_EQ(tool.wait(), 128 + c.signal) << tool.err();
        }
        EXPECT_EQ(test::listTree(dir.path()), before);
        for (std::size_t i = 1; i < c.outputs.size(); i += 2) {
            if (c.outputs[i] != "new.json") {
                EXPECT_EQ(test::readWhole(dir / c.outputs[i]), "earlier") << c.outputs[i];
            }
        }
        if (quiet) continue;
        const std::string err = tool.err();
        EXPECT_NE(err.find("replay of " + fifo.string() + ": "), std::string::npos) << err;
        EXPECT_NE(err.find("  pass reports       "), std::string::npos) << err;
        EXPECT_NE(err.find("vellble: interrupted by " +
                           std::string(c.signal == SIGINT ? "SIGINT" : "SIGTERM") + " after " +
                           fifo.string() + ":"),
                  std::string::npos)
            << err;
    }
}

// Interrupted while it waits for the upload's answers (the server answers
// slowly), the replay keeps the reports file it completed before the wait,
// writes no summary file and leaves no temporary file.
TEST(Interrupt, ASignalDuringTheWaitForUploadAnswersKeepsTheCompletedReports) {
    test::ScriptedHTTPServer server;
    server.answer("/api/v1/api/bt_ttp/raw-records", test::ScriptedAnswer::hang(60s));
    test::TempDir dir;
    test::writeFile(dir / "summary.json", "earlier");
    test::TempDir logs;
    Tool tool(concat({"replay", (replayFixture / "drive.jsonl").string(), "--reports",
                      (dir / "reports.jsonl").string(), "--summary-json",
                      (dir / "summary.json").string(), "--upload", "--server", server.baseURL()},
                     dataOptions(logs)),
              logs);
    ASSERT_TRUE(waitFor([&] { return fs::exists(dir / "reports.jsonl"); })) << tool.err();
    tool.signal(SIGINT);
    EXPECT_EQ(tool.wait(), 130) << tool.err();
    const std::string err = tool.err();
    EXPECT_NE(err.find("  pass reports       24 (written to " + (dir / "reports.jsonl").string() +
                       "; uploaded: 0 accepted, 0 failed, 4 unanswered, 20 not sent)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("vellble: interrupted by SIGINT: "), std::string::npos) << err;
    EXPECT_EQ(test::lines(test::readWhole(dir / "reports.jsonl")).size(), 24u);
    EXPECT_EQ(test::readWhole(dir / "summary.json"), "earlier");
    EXPECT_EQ(test::listTree(dir.path()),
              (std::vector<std::string>{"reports.jsonl", "summary.json"}));
}

// A recording cut off in the middle of its last line (the power went): the
// replay, the report and the export take the lines before it, say so once and
// succeed; the results are those of the whole lines alone.
TEST(CutRecording, TheLastLineCutOffIsReplayedUpToItWithAWarning) {
    test::TempDir dir;
    const std::string whole = firstLines(400);
    const std::string lastLine = firstLines(401).substr(whole.size());
    ASSERT_GT(lastLine.size(), 20u);
    test::writeFile(dir / "whole.jsonl", whole);
    test::writeFile(dir / "cut.jsonl", whole + lastLine.substr(0, lastLine.size() / 2));
    const auto cut = (dir / "cut.jsonl").string();

    const auto expected = test::runTool(
        VELLBLE_CLI_PATH, concat({"replay", (dir / "whole.jsonl").string()}, dataOptions(dir)));
    ASSERT_EQ(expected.exitCode, 0) << expected.err;
    const auto replayed =
        test::runTool(VELLBLE_CLI_PATH, concat({"replay", cut}, dataOptions(dir)));
    EXPECT_EQ(replayed.exitCode, 0) << replayed.err;
    EXPECT_EQ(replayed.out, expected.out);
    const std::string warning = cut +
                                ":401: the last line is cut off (the recording was "
                                "interrupted); ";
    EXPECT_NE(replayed.err.find("vellble replay: warning: " + warning + "replayed up to it\n"),
              std::string::npos)
        << replayed.err;

    const auto exported = test::runTool(VELLBLE_CLI_PATH, {"export", cut, "-o", cut + ".btsnoop"});
    EXPECT_EQ(exported.exitCode, 0) << exported.err;
    EXPECT_NE(exported.err.find("vellble export: warning: " + warning + "exported up to it\n"),
              std::string::npos)
        << exported.err;
#if VELLBLE_WITH_REPORT
    const auto report =
        test::runTool(VELLBLE_CLI_PATH,
                      concat({"report", cut, "-o", (dir / "cut.html").string()}, dataOptions(dir)));
    EXPECT_EQ(report.exitCode, 0) << report.err;
    EXPECT_NE(report.err.find(warning), std::string::npos) << report.err;
#endif

    // A line that does not read anywhere before the end is an error as ever.
    test::writeFile(dir / "broken.jsonl", lastLine.substr(0, lastLine.size() / 2) + "\n" + whole);
    const auto broken = test::runTool(
        VELLBLE_CLI_PATH, concat({"replay", (dir / "broken.jsonl").string()}, dataOptions(dir)));
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_NE(broken.err.find((dir / "broken.jsonl").string() + ":1: not valid JSON"),
              std::string::npos)
        << broken.err;
}

}  // namespace
}  // namespace vellble::output_files
