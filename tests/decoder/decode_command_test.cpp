// The `vellble decode` command as a process, on messages and expected results
// made outside the project's code (tests/fixtures/decode/make_decode_fixtures.py).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vellble {
namespace {

// The -1 stands for a process that did not end by a normal exit. WEXITSTATUS yields 0 to 255, so
// -1 can never equal a real exit code.
struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

// Wraps an argument in single quotes for the shell. A quote inside closes the string, adds an
// escaped quote and reopens it, so a'b becomes 'a'\''b'. An empty argument becomes '' and still
// reaches the command, which the empty payload test relies on.
std::string quoted(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string.
std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class DecodeCommand : public testing::Test {
  protected:
    // Runs `vellble decode` over the fixture reference data with `args`.
    Outcome decode(const std::vector<std::string>& args) {
        std::string command = quoted(VELLBLE_CLI) + " decode --documents " +
                              quoted((test::fixturesDir() / "decode" / "documents").string()) +
                              " --resources " + quoted(resources.string());
        for (const auto& arg : args) command += " " + quoted(arg);
        // Each run truncates both files, so several runs in one test never mix their output.
        command += " >" + quoted((dir / "out").string()) + " 2>" + quoted((dir / "err").string());
        const int status = std::system(command.c_str());
        Outcome run;
        // std::system returns a wait status, not the exit code, so it has to be unpacked before it
        // is compared.
        run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = slurp(dir / "out");
        run.err = slurp(dir / "err");
        return run;
    }

    void SetUp() override { std::filesystem::create_directories(resources); }

    test::TempDir dir;
    // Must stay declared after dir, because its initializer reads dir.
    std::filesystem::path resources = dir / "resources";
};

nlohmann::json fixtureCases() {
    std::ifstream in(test::fixturesDir() / "decode" / "cases.json");
    return nlohmann::json::parse(in);
}

// Counts line feeds, so a last line without one is not counted: "a\nb" gives 1.
std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(DecodeCommand, OutputEqualsIndependentlyComputedResults) {
    const auto cases = fixtureCases();
    // Without this, an empty case list would let the loop pass having checked nothing.
    ASSERT_GE(cases.size(), 10u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const Outcome run = decode(c["args"].get<std::vector<std::string>>());
        // Stops the test on a mismatch, since the branch below picks the expected field, info or
        // stderr, by the exit code.
        ASSERT_EQ(run.exit, c["exit"].get<int>()) << run.err;
        if (run.exit == 0) {
            EXPECT_EQ(run.err, "");
            ASSERT_EQ(lines(run.out), 1u) << "one compact JSON line";
            auto got = nlohmann::json::parse(run.out);
            ASSERT_TRUE(got.contains("receiveTime"));
            EXPECT_TRUE(std::regex_match(got["receiveTime"].get<std::string>(),
                                         std::regex("([01][0-9]|2[0-3]):[0-5][0-9]")));
            // The time depends on when the run happens, so its form alone is checked (23:59
            // passes, 24:00 does not) and it is removed before the comparison.
            got.erase("receiveTime");
            EXPECT_EQ(got, c["info"]) << "got " << got.dump();
        } else {
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(lines(run.err), 1u) << run.err;
            EXPECT_NE(run.err.find(c["stderr"].get<std::string>()), std::string::npos) << run.err;
        }
    }
}

TEST_F(DecodeCommand, DescriptionIsTheJSONWithLineFeedsForCommas) {
    const auto cases = fixtureCases();
    // The first case has to be one that decodes, as the exit code check below demands.
    const auto args = cases[0]["args"].get<std::vector<std::string>>();
    Outcome json = decode(args);
    auto withFlag = args;
    withFlag.insert(withFlag.begin(), "--description");
    const Outcome description = decode(withFlag);
    ASSERT_EQ(description.exit, 0) << description.err;
    for (char& c : json.out)
        if (c == ',') c = '\n';
    // The two runs may straddle a minute; compare without the time.
    const auto cut = [](const std::string& text) {
        // Cuts from the last occurrence of the key to the end, so whatever precedes the time is
        // compared and nothing after it.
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
    // Each row pairs arguments with text that stderr must contain: an odd number of digits, a
    // letter outside hex, a space inside a payload, or HEXFRAME when no payload is given.
    const Case cases[] = {
        {{"--uuid", "FF0", "0100"}, "FF0"},
        {{"--uuid", "FFG1", "0100"}, "FFG1"},
        {{"0100", "01 00"}, "01 00"},
        {{"010"}, "010"},
        {{}, "HEXFRAME"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        const Outcome run = decode(c.args);
        // Bad arguments exit with 2, whereas a well-formed but incomplete message exits with 1, as
        // the next test shows.
        EXPECT_EQ(run.exit, 2);
        EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(DecodeCommand, EmptyPayloadsAreIgnored) {
    // "0100" is order 1 with the body 00, so orders 2 to 10 are reported missing. Exit code 1
    // shows that the empty strings did not count as bad arguments.
    const Outcome run = decode({"", "0100", ""});
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.err.find("missing frames: 2, 3, 4, 5, 6, 7, 8, 9, 10"), std::string::npos)
        << run.err;
}

}  // namespace
}  // namespace vellble
