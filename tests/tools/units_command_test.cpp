// vellble units on a reference data set of its own (tests/fixtures/refdata/units).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "refdata/files.hpp"
#include "support/run_tool.hpp"

namespace vellble {
namespace {

using nlohmann::json;

// Runs the units command as a child process against a small fixture set and checks its JSON lines,
// its table, its key description and its exit codes. Tests go through units(), which puts the
// folder options in front of their arguments. The documents folder is new for each test, and files
// written there take the place of the fixture's, which is how the tests change the data between
// two runs. Exit code 0 means that all was found, 1 that data is missing or unusable, and 2 that
// the arguments are wrong.
class UnitsCommand : public ::testing::Test {
  protected:
    test::TempDir documents;
    std::string resources = (test::fixturesDir() / "refdata" / "units").string();

    test::ToolRun units(std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"units", "--resources", resources, "--documents", documents.path().string()});
        return test::runTool(VELLBLE_CLI_PATH, args);
    }
    // Builds the list for --speeds as consecutive numbers, so each cell of a road mark shows which
    // entry it was filled from: speeds(100, 3) gives "100,101,102".
    static std::string speeds(std::int64_t first, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
            text += (i ? "," : "") + std::to_string(first + std::int64_t(i));
        return text;
    }
};

TEST_F(UnitsCommand, GeometryAndTheWorkedExampleOfRoadMarks) {
    // The stretches hold 5, 8 and 17 cells, 30 together. The unit at 12000 is 2000 into the
    // stretch that starts at 10000, so its first two cells are gray and show 0, and the speeds
    // begin in the third. Only 28 of the 30 speeds are therefore used, 100 to 127; 128 and 129
    // appear nowhere.
    const auto run = units({"--speeds", speeds(100, 30), "16"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = test::lines(run.out);
    ASSERT_EQ(lines.size(), 1u);
    const auto line = json::parse(lines[0]);
    EXPECT_EQ(line["id"], 16);
    EXPECT_EQ(line["record"]["name"], "示例");
    EXPECT_EQ(line["record"]["locationOffsets"].size(), 2u);
    EXPECT_EQ(line["direction"], 0);
    EXPECT_EQ(line["here"], 12000);
    EXPECT_EQ(line["location主線"], 1);
    EXPECT_EQ(line["location區段"], 7);
    EXPECT_EQ(line["location主線Oska"], 1);
    // The stretch of 5 cells with the unit 2000 in, then the next one (the
    // first southbound mainline stretch starting at 15000) of 8 cells.
    const auto expected = json::parse(R"([
      {"location": 10000, "place": "甲", "gray": 2000, "speeds": [0, 0, 100, 101, 102]},
      {"location": 15000, "place": "乙", "gray": null, "speeds": [103, 104, 105, 106, 107, 108, 109, 110]},
      {"location": 23000, "place": "丙", "gray": null,
       "speeds": [111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127]}])");
    EXPECT_EQ(line["roadMark"], expected);
    // Keys in the documented order.
    std::vector<std::string> keys;
    // Parsed a second time because plain json sorts its keys and loses the order of the text;
    // ordered_json keeps it. Comparing the full list also catches an added key.
    const auto ordered = nlohmann::ordered_json::parse(lines[0]);
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "record", "direction", "here", "location主線",
                                              "location區段", "location主線Oska", "roadMark"}));
}

// The ids are given as 18 then 16 and the first line must be unit 18, so output follows the
// arguments and not the ids. Values that cannot be worked out are null, or an empty list for the
// road mark, and do not count as failure: the exit code stays 0.
TEST_F(UnitsCommand, NullsAndEmptyMarks) {
    const auto run = units({"18", "16", "--speeds", speeds(1, 30)});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = test::lines(run.out);
    ASSERT_EQ(lines.size(), 2u);
    const auto other = json::parse(lines[0]);
    EXPECT_EQ(other["direction"], nullptr);  // raw direction 7 is no direction
    EXPECT_EQ(other["here"], 5300);
    EXPECT_EQ(other["location區段"], nullptr);
    EXPECT_EQ(other["location主線Oska"], nullptr);
    EXPECT_EQ(other["roadMark"], json::array());
}

TEST_F(UnitsCommand, DefaultSpeedsAreThirtyZeros) {
    // at(0) throws when nothing was printed, which fails the test instead of reading past the end.
    const auto line = json::parse(test::lines(units({"16"}).out).at(0));
    std::size_t cells = 0;
    for (const auto& mark : line["roadMark"]) {
        for (const auto& speed : mark["speeds"]) EXPECT_EQ(speed, 0);
        cells += mark["speeds"].size();
    }
    // The same 5, 8 and 17 cells as in the worked example, now filled without --speeds.
    EXPECT_EQ(cells, 30u);
}

// An unknown id does not stop the run: it gets its own line in its place, later ids are still
// printed, and only the exit code tells of it.
TEST_F(UnitsCommand, UnknownIdsPrintNullAndExitWithOne) {
    const auto run = units({"999", "16"});
    EXPECT_EQ(run.exitCode, 1);
    const auto lines = test::lines(run.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"id":999,"record":null})");
    EXPECT_EQ(json::parse(lines[1])["id"], 16);
}

// Without ids the command prints a table, here a header and the two units of the fixture. Unit 16,
// whose direction is 0 in the JSON form, reads as south.
TEST_F(UnitsCommand, TableOfAllUnits) {
    const auto run = units({});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = test::lines(run.out);
    ASSERT_EQ(lines.size(), 3u);
    for (const char* column : {"id", "name", "type", "active", "judgment", "direction", "here"})
        EXPECT_NE(lines[0].find(column), std::string::npos) << column;
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    EXPECT_EQ(lines[1].rfind("16 ", 0), 0u);
    EXPECT_NE(lines[1].find("south"), std::string::npos);
    EXPECT_NE(lines[1].find("12000"), std::string::npos);
    EXPECT_EQ(lines[2].rfind("18 ", 0), 0u);
    EXPECT_NE(lines[2].find("no"), std::string::npos);
}

TEST_F(UnitsCommand, DownloadedCopyComesFirst) {
    test::writeFile(
        documents / "bttcs.json",
        R"([{"id": 5, "ip": "", "name": "新", "place": "", "uuid": "", "type": "", "active": true,
                         "judgment": false, "coordinate": {"lat": 0, "lng": 0}}])");
    EXPECT_EQ(units({"5"}).exitCode, 0);
    // Unit 16 is in the fixture but not in the downloaded copy. That it is now unknown shows that
    // the copy replaces the bundled file and is not merged with it.
    EXPECT_EQ(units({"16"}).exitCode, 1);
    // A broken downloaded copy gives no units (the error names the key).
    test::writeFile(documents / "bttcs.json", R"([{"id": 5}])");
    const auto run = units({"5"});
    EXPECT_EQ(run.exitCode, 1);
    // An unknown id would also exit with 1, so the name of the missing key in the error is what
    // shows that the broken copy was the cause.
    EXPECT_NE(run.err.find("\"ip\""), std::string::npos) << run.err;
}

// --key describes the key messages are verified with, and says when there is none.
TEST_F(UnitsCommand, KeyTellsSizeFingerprintSourceAndPrivateExponent) {
    // The fixture data has no key record.
    const auto none = units({"--key"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(none.out.empty()) << none.out;
    EXPECT_NE(none.err.find("vellble: the reference data holds no signature key ("),
              std::string::npos)
        << none.err;

    // The modulus 0F is 15, or 1111 in binary: leading zeros do not count, which gives the 4 bits
    // expected below. The file goes into the documents folder, so the source line has to name that
    // path.
    test::writeFile(documents / "encryption.json",
                    R"({"id": 1, "key_n": "0F", "key_d": "0D", "active": true,
                        "created_at": ""})");
    const auto key = units({"--key"});
    EXPECT_EQ(key.exitCode, 0) << key.err;
    // The whole output is compared, so printing anything more, such as the exponent itself, would
    // fail.
    EXPECT_EQ(
        key.out,
        "bits: 4\n"
        "fingerprint: SHA256:dc0e9c3658a1a3ed1ec94274d8b19925c93e1abb7ddba294923ad9bde30f8cb8\n"
        "source: " +
            (documents / "encryption.json").string() +
            "\n"
            "private exponent: present (whoever holds this reference data can sign "
            "messages)\n");
}

TEST_F(UnitsCommand, UsageErrors) {
    // In turn: an id that is no number, an empty entry and a letter in the speeds, an id of twenty
    // digits that exceeds 64 bits, and --key together with an id.
    for (const auto& args : std::vector<std::vector<std::string>>{{"x16"},
                                                                  {"16", "--speeds", "1,,2"},
                                                                  {"16", "--speeds", "1,a"},
                                                                  {"99999999999999999999"},
                                                                  {"--key", "16"}}) {
        const auto run = units(args);
        // 2 sets a wrong call apart from the 1 of an unknown unit, and nothing may be printed as a
        // result.
        EXPECT_EQ(run.exitCode, 2) << args[0];
        EXPECT_TRUE(run.out.empty());
        EXPECT_FALSE(run.err.empty());
    }
}

}  // namespace
}  // namespace vellble
