// Runs the built vellble tool as a process and compares its output lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "graph/direction_cases.hpp"
#include "support/run_tool.hpp"

namespace vellble {
namespace {

using test::lines;

// Feeds sequences of node ids to the direction command and compares the JSON line it prints for
// each id. The sequence tests build their expected lines step by step from the tables in
// direction_cases.hpp, growing the path lists as they go, because a line shows the path so far and
// not just its own step. All ids of a sequence go into one run, since the filter's state lives no
// longer than the process. The remaining tests cover odd ids, usage errors and the help text.
test::ToolRun runTool(const std::vector<std::string>& args) {
    return test::runTool(VELLBLE_CLI_PATH, args);
}

std::string render(const nlohmann::ordered_json& line) {
    // ordered_json keeps insertion order, so the order in which a test assigns keys is part of
    // what it checks; dump without an indent gives one compact line.
    return line.dump();
}

// The tool's format, pinned by one literal line per filter.
TEST(DirectionCommand, LineFormat) {
    const test::ToolRun graph2 = runTool({"direction", "16"});
    EXPECT_EQ(graph2.exitCode, 0);
    // The graph2 path holds the entry 16_x where the id is 16, which is why the steps of
    // graph2Sequences carry an entry beside the id. The history filter below lists plain ids.
    EXPECT_EQ(graph2.out,
              "{\"id\":\"16\",\"guess\":\"notFindPath\",\"latest\":{\"n\":\"16\",\"s\":\"0\"},"
              "\"wrongCountN\":1,\"wrongCountS\":0,\"fullPath\":[\"16_x\"]}\n");
    const test::ToolRun history = runTool({"direction", "--filter", "history", "16"});
    EXPECT_EQ(history.exitCode, 0);
    EXPECT_EQ(history.out,
              "{\"id\":\"16\",\"guess\":\"newNode\",\"fullPath\":[\"16\"],\"adoptPath\":[],"
              "\"paths\":[\"16\"]}\n");
}

TEST(DirectionCommand, Graph2Sequences) {
    for (const auto& sequence : test::graph2Sequences) {
        SCOPED_TRACE(sequence.name);
        std::vector<std::string> args = {"direction"};
        std::vector<std::string> expected;
        std::vector<std::string> trail;
        for (const auto& step : sequence.steps) {
            args.push_back(step.id);
            trail.push_back(step.entry);
            nlohmann::ordered_json line;
            line["id"] = step.id;
            line["guess"] = step.guess;
            line["latest"] = {{"n", step.n}, {"s", step.s}};
            line["wrongCountN"] = step.wrongCountN;
            line["wrongCountS"] = step.wrongCountS;
            // Copies the trail as it stands, so the third line shows three entries and the first
            // keeps its one.
            line["fullPath"] = trail;
            expected.push_back(render(line));
        }
        const test::ToolRun run = runTool(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(lines(run.out), expected);
        // Naming the default filter changes nothing.
        args.insert(args.begin() + 1, {"--filter", "graph2"});
        EXPECT_EQ(runTool(args).out, run.out);
    }
}

TEST(DirectionCommand, HistorySequences) {
    for (const auto& sequence : test::historySequences) {
        SCOPED_TRACE(sequence.name);
        std::vector<std::string> args = {"direction", "--filter", "history"};
        std::vector<std::string> expected;
        // Made as arrays explicitly: a default-constructed json is null and would print as null
        // instead of [] while the list is empty.
        auto fullPath = nlohmann::ordered_json::array();
        auto adoptPath = nlohmann::ordered_json::array();
        for (const auto& step : sequence.steps) {
            args.push_back(step.id);
            // A newNode extends fullPath alone, a yes extends both lists, and another guess leaves
            // both as they were. A first id 16 guessed newNode thus gives fullPath [16] and an
            // empty adoptPath, as in LineFormat.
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
        const test::ToolRun run = runTool(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(lines(run.out), expected);
    }
}

TEST(DirectionCommand, AnyTextIsAnId) {
    // The -- ends the options, so the last argument, --filter, is read as an id.
    const test::ToolRun run = runTool({"direction", "--", "", "\xff\xfe", "16 18", "--filter"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto out = lines(run.out);
    ASSERT_EQ(out.size(), 4u);
    for (const auto& line : out)
        EXPECT_EQ(nlohmann::json::parse(line)["guess"], "unknownNode") << line;
    // Bytes that are no UTF-8 come out as replacement characters.
    EXPECT_EQ(nlohmann::json::parse(out[1])["id"], "\xef\xbf\xbd\xef\xbf\xbd");
    // Four ids, four entries: unknown ids are added to the path too, the empty one included.
    EXPECT_EQ(nlohmann::json::parse(out[3])["fullPath"].size(), 4u);
}

TEST(DirectionCommand, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"direction"},
        {"direction", "--filter", "graph3", "16"},
        {"direction", "--filter"},
        {"direction", "--speed", "16"},
    };
    for (const auto& args : cases) {
        // Names the case by its third argument, such as graph3, or by its last when there are
        // fewer than three.
        SCOPED_TRACE(args.size() > 2 ? args[2] : args.back());
        const test::ToolRun run = runTool(args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_FALSE(run.err.empty());
    }
}

TEST(DirectionCommand, HelpExplainsTheCommand) {
    const test::ToolRun run = runTool({"direction", "--help"});
    EXPECT_EQ(run.exitCode, 0);
    for (const char* text : {"--filter", "graph2", "history", "ID", "unknownNode"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace vellble
