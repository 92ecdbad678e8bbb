// Runs the built vellble tool as a process and compares its output lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "graph/direction_cases.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves the declaration of this variable to the program; runTool hands it on so that the
// tool runs with the environment of the test process.
extern char** environ;

namespace vellble {
namespace {

// What one run left behind. exitCode stays -1 when the tool could not be started or did not exit
// by itself, so it matches neither the 0 nor the 2 that the tests expect.
struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the tool to its end and collects both streams. They go to files instead of pipes, so the
// tool cannot block on a full pipe while this process sits in waitpid. The directory is declared
// first and therefore outlives the reads at the end.
ToolRun runTool(const std::vector<std::string>& args) {
    test::TempDir dir;
    const std::string outPath = (dir / "out").string();
    const std::string errPath = (dir / "err").string();

    std::vector<std::string> argv = {VELLBLE_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv, so argv must not change from here until the
    // spawn. The closing null marks the end of the list for posix_spawn.
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    ToolRun run;
    // The path is used as given, without a search through PATH. Errors come back as the return
    // value, not through errno, so zero is the one good result.
    const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Returns before waitpid: without a child pid is still 0, and waitpid(0) would wait for any
    // child in the process group.
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << raw[0];
        return run;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // WEXITSTATUS has a meaning just for a normal exit; a tool ended by a signal is reported as
    // -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

// Splits at newlines and drops them. Empty text gives no lines, and a last line counts with or
// without its newline; LineFormat is the test that pins the newline itself.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// ordered_json writes keys in the order they were first assigned, so the order of the assignments
// in the tests below is part of the expected text. Characters such as 北 stay as UTF-8 and are not
// escaped.
std::string render(const nlohmann::ordered_json& line) {
    return line.dump();
}

// The tool's format, pinned by one literal line per filter.
TEST(DirectionCommand, LineFormat) {
    const ToolRun graph2 = runTool({"direction", "16"});
    EXPECT_EQ(graph2.exitCode, 0);
    EXPECT_EQ(graph2.out,
              "{\"id\":\"16\",\"guess\":\"notFindPath\",\"latest\":{\"n\":\"16\",\"s\":\"0\"},"
              "\"wrongCountN\":1,\"wrongCountS\":0,\"fullPath\":[\"16_x\"]}\n");
    const ToolRun history = runTool({"direction", "--filter", "history", "16"});
    EXPECT_EQ(history.exitCode, 0);
    EXPECT_EQ(history.out,
              "{\"id\":\"16\",\"guess\":\"newNode\",\"fullPath\":[\"16\"],\"adoptPath\":[],"
              "\"paths\":[\"16\"]}\n");
}

// Passes a whole sequence to one process, because anchors and counters have to carry over from id
// to id, and expects one output line per id.
TEST(DirectionCommand, Graph2Sequences) {
    for (const auto& sequence : test::graph2Sequences) {
        SCOPED_TRACE(sequence.name);
        std::vector<std::string> args = {"direction"};
        std::vector<std::string> expected;
        // Grows along with the steps, so line k is expected to hold the first k entries: in
        // reanchoredUnitConfirmsNext the second line has 16_x and 2_x.
        std::vector<std::string> trail;
        for (const auto& step : sequence.steps) {
            args.push_back(step.id);
            trail.push_back(step.entry);
            nlohmann::ordered_json line;
            line["id"] = step.id;
            line["guess"] = step.guess;
            // Both inner lists are pairs that begin with a string, which makes the library build
            // an object here and not an array of arrays.
            line["latest"] = {{"n", step.n}, {"s", step.s}};
            line["wrongCountN"] = step.wrongCountN;
            line["wrongCountS"] = step.wrongCountS;
            line["fullPath"] = trail;
            expected.push_back(render(line));
        }
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(lines(run.out), expected);
        // Naming the default filter changes nothing.
        args.insert(args.begin() + 1, {"--filter", "graph2"});
        // The options go in right behind the subcommand: "direction 16 18" becomes "direction
        // --filter graph2 16 18".
        EXPECT_EQ(runTool(args).out, run.out);
    }
}

TEST(DirectionCommand, HistorySequences) {
    for (const auto& sequence : test::historySequences) {
        SCOPED_TRACE(sequence.name);
        std::vector<std::string> args = {"direction", "--filter", "history"};
        std::vector<std::string> expected;
        // Created as arrays on purpose: a default JSON value is null and would be rendered as
        // null, not [], until the first push_back.
        auto fullPath = nlohmann::ordered_json::array();
        auto adoptPath = nlohmann::ordered_json::array();
        for (const auto& step : sequence.steps) {
            args.push_back(step.id);
            // For southMainlineAndRamp the last line thus has 186, 185, 86, 152, 151 in fullPath
            // and the same without 186 in adoptPath, as 186 only started the path.
            if (step.guess == "newNode" || step.guess == "yes") fullPath.push_back(step.id);
            if (step.guess == "yes") adoptPath.push_back(step.id);
            nlohmann::ordered_json line;
            line["id"] = step.id;
            line["guess"] = step.guess;
            line["fullPath"] = fullPath;
            line["adoptPath"] = adoptPath;
            line["paths"] = step.paths;
            expected.push_back(render(line));
        }
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(lines(run.out), expected);
    }
}

TEST(DirectionCommand, AnyTextIsAnId) {
    // After "--" the rest are ids, even the empty string and "--filter". No shell is involved, so
    // "16 18" arrives as a single id.
    const ToolRun run = runTool({"direction", "--", "", "\xff\xfe", "16 18", "--filter"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto out = lines(run.out);
    // Stops the test here on a wrong count, since out[1] and out[3] are read below.
    ASSERT_EQ(out.size(), 4u);
    for (const auto& line : out)
        EXPECT_EQ(nlohmann::json::parse(line)["guess"], "unknownNode") << line;
    // Bytes that are no UTF-8 come out as replacement characters.
    EXPECT_EQ(nlohmann::json::parse(out[1])["id"], "\xef\xbf\xbd\xef\xbf\xbd");
    // Ids outside the graphs are still recorded, so the fourth line carries four entries.
    EXPECT_EQ(nlohmann::json::parse(out[3])["fullPath"].size(), 4u);
}

// A wrong call has to leave stdout empty and explain itself on stderr, so that a reader of the
// JSON lines gets no partial data.
TEST(DirectionCommand, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"direction"},
        {"direction", "--filter", "graph3", "16"},
        {"direction", "--filter"},
        {"direction", "--speed", "16"},
    };
    for (const auto& args : cases) {
        // Labels the case by its third argument where there is one, such as graph3, otherwise by
        // its last.
        SCOPED_TRACE(args.size() > 2 ? args[2] : args.back());
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_FALSE(run.err.empty());
    }
}

// Looks for key words instead of the full text, which leaves the wording of the help free to
// change.
TEST(DirectionCommand, HelpExplainsTheCommand) {
    const ToolRun run = runTool({"direction", "--help"});
    EXPECT_EQ(run.exitCode, 0);
    for (const char* text : {"--filter", "graph2", "history", "ID", "unknownNode"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace vellble
