// The `vellble decode` command as a process, on messages and expected results
// made outside the project's code (tests/fixtures/decode/make_decode_fixtures.py).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

namespace vellble {
namespace {

// Checks the exit code, standard output and standard error of `vellble decode` together. The
// helper puts the two directory options ahead of a test's arguments, so a test states just its own
// options and frames. googletest builds a new fixture object for each test, so no test sees
// another's resources member. In the cases from cases.json a success is one JSON line with a
// silent standard error, and a failure is one error line with a silent standard output.
class DecodeCommand : public testing::Test {
  protected:
    // Runs `vellble decode` over the fixture reference data with `args`.
    test::ToolRun decode(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"decode", "--documents",
                                        (test::fixturesDir() / "decode" / "documents").string(),
                                        "--resources", resources.string()};
        all.insert(all.end(), args.begin(), args.end());
        return test::runTool(VELLBLE_CLI_PATH, all);
    }

    void SetUp() override { std::filesystem::create_directories(resources); }

    test::TempDir dir;
    // Built from dir, so dir has to stay declared above it: members are initialised in declaration
    // order.
    std::filesystem::path resources = dir / "resources";
};

nlohmann::json fixtureCases() {
    // A missing or empty file makes parse throw, so the test fails instead of running no cases.
    std::ifstream in(test::fixturesDir() / "decode" / "cases.json");
    return nlohmann::json::parse(in);
}

TEST_F(DecodeCommand, OutputEqualsIndependentlyComputedResults) {
    const auto cases = fixtureCases();
    ASSERT_GE(cases.size(), 10u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const test::ToolRun run = decode(c["args"].get<std::vector<std::string>>());
        // Stops on a mismatch, because the exit code chooses which checks below apply.
        ASSERT_EQ(run.exitCode, c["exit"].get<int>()) << run.err;
        if (run.exitCode == 0) {
            EXPECT_EQ(run.err, "");
            ASSERT_EQ(test::lines(run.out).size(), 1u) << "one compact JSON line";
            auto got = nlohmann::json::parse(run.out);
            ASSERT_TRUE(got.contains("receiveTime"));
            EXPECT_TRUE(std::regex_match(got["receiveTime"].get<std::string>(),
                                         std::regex("([01][0-9]|2[0-3]):[0-5][0-9]")));
            // The time depends on when the test runs, so it is removed before the exact
            // comparison.
            got.erase("receiveTime");
            EXPECT_EQ(got, c["info"]) << "got " << got.dump();
        } else {
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(test::lines(run.err).size(), 1u) << run.err;
            EXPECT_NE(run.err.find(c["stderr"].get<std::string>()), std::string::npos) << run.err;
        }
    }
}

TEST_F(DecodeCommand, DescriptionIsTheJSONWithLineFeedsForCommas) {
    const auto cases = fixtureCases();
    const auto args = cases[0]["args"].get<std::vector<std::string>>();
    test::ToolRun json = decode(args);
    auto withFlag = args;
    withFlag.insert(withFlag.begin(), "--description");
    const test::ToolRun description = decode(withFlag);
    ASSERT_EQ(description.exitCode, 0) << description.err;
    // Commas inside string values are replaced too; the last check wants no comma at all in the
    // description.
    for (char& c : json.out)
        if (c == ',') c = '\n';
    // The two runs may straddle a minute; compare without the time.
    const auto cut = [](const std::string& text) {
        // Drops whatever follows the time as well; without the key, rfind gives npos and the whole
        // text is kept.
        return text.substr(0, text.rfind("\"receiveTime\""));
    };
    EXPECT_EQ(cut(description.out), cut(json.out));
    EXPECT_EQ(description.out.find(','), std::string::npos);
}

TEST_F(DecodeCommand, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* named;
    };
    // In order: three hex digits, a digit that is not hex, a space inside a frame, an odd number
    // of digits, and no frame, where the message must name HEXFRAME.
    const Case cases[] = {
        {{"--uuid", "FF0", "0100"}, "FF0"},
        {{"--uuid", "FFG1", "0100"}, "FFG1"},
        {{"0100", "01 00"}, "01 00"},
        {{"010"}, "010"},
        {{}, "HEXFRAME"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        const test::ToolRun run = decode(c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(DecodeCommand, EmptyPayloadsAreIgnored) {
    // The exit code is 1 and not 2, so empty strings are no usage error; 0100 still counts as
    // frame 1 and the missing list starts at 2.
    const test::ToolRun run = decode({"", "0100", ""});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("missing frames: 2, 3, 4, 5, 6, 7, 8, 9, 10"), std::string::npos)
        << run.err;
}

}  // namespace
}  // namespace vellble
