// The reference data read straight from the text must give what the record
// decoders give from a parsed document, or leave the document to them.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "files.hpp"
#include "support/temp_dir.hpp"
#include "vellble/refdata/entry.hpp"
#include "vellble/refdata/store.hpp"
#include "vellble/testing/capturing_console.hpp"

namespace vellble {
namespace {

namespace fs = std::filesystem;

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// What the decoders make of the text: the list, or nothing when one record fails.
template <class T>
std::optional<std::vector<T>> decoded(std::string_view text) {
    try {
        return JSONDecoder<std::vector<T>>::decode(JSONReader::parse(bytes(text)));
    } catch (const JSONDecodeError&) {
        return std::nullopt;
    }
}

// The fast reader takes the text (`taken`) and then agrees with the decoders, or
// leaves it to them; it never takes a text the decoders refuse.
template <class T>
void expectAgreement(std::string_view text, bool taken) {
    SCOPED_TRACE(std::string(text));
    const Bytes data = bytes(text);
    std::vector<T> fast;
    const bool read = JSONReader::readList(data, data.size(), fast);
    EXPECT_EQ(read, taken);
    if (read) {
        const auto slow = decoded<T>(text);
        ASSERT_TRUE(slow.has_value());
        EXPECT_EQ(fast, *slow);
    }
}

const std::string kLocation =
    R"({"id": 1, "type": {"id": 1, "name": "主線"}, "origin_id": 77,
  "freeway": {"id": 10050, "name": "國道"}, "name": "甲-乙", "direction": 1,
  "fmileAge": 5000, "tmileAge": 8000, "icType": {"id": 2, "name": "一般"}, "offset": 300})";

std::string unit(const std::string& fields) {
    return R"({"id": 16, "ip": "10.0.0.16", "name": "N16", "place": "甲", "uuid": "u16",
      "type": "bttc", "active": true, "judgment": false, "locationOffsets": [)" +
           kLocation + R"(], "coordinate": {"lat": 24.5, "lng": 121.25})" + fields + "}";
}

TEST(RecordReader, AgreesWithTheDecodersOrLeavesTheTextToThem) {
    const struct {
        std::string text;
        bool taken;
    } units[] = {
        {"[" + unit("") + "," + unit("") + "]", true},
        {"[]", true},
        {" [ " + unit(R"(, "extra": [1, {"a": null}, "x\u00e9"])") + " ] ", true},
        // Lenient forms the fast reader reads itself.
        {"[" + unit(R"(, "id": "17")") + "]", false},  // "id" twice: the last counts
        {R"([{"id": "17", "ip": "i", "name": "n", "place": "p", "uuid": "u", "type": "t",
            "active": "true", "judgment": false, "coordinate": {"lat": "24.5", "lng": 121}}])",
         true},
        {R"([{"id": 17.0, "ip": "i", "name": "\u4e2d", "place": "p", "uuid": "u", "type": "t",
            "active": true, "judgment": false, "locationOffsets": null,
            "coordinate": {"lat": 1e1, "lng": -0.5}}])",
         true},
        // Forms left to the decoders: a text from a number, minus zero, an
        // escaped key, a missing key, a bad record, no JSON, another top level.
        {R"([{"id": 17, "ip": 10, "name": "n", "place": "p", "uuid": "u", "type": "t",
            "active": true, "judgment": false, "coordinate": {"lat": 1, "lng": 2}}])",
         false},
        {R"([{"id": 17, "ip": "i", "name": "n", "place": "p", "uuid": "u", "type": "t",
            "active": true, "judgment": false, "coordinate": {"lat": -0.0, "lng": 2}}])",
         false},
        {R"([{"\u0069d": 17, "ip": "i", "name": "n", "place": "p", "uuid": "u", "type": "t",
            "active": true, "judgment": false, "coordinate": {"lat": 1, "lng": 2}}])",
         false},
        {R"([{"id": 1}])", false},
        {"[" + unit("") + R"(, {"id": 2, "coordinate": {"lat": "NaN"}}])", false},
        {"[" + unit("") + ",]", false},
        {"[" + unit(R"(, "extra": [1 2])") + "]", false},
        {"[" + unit("") + "] x", false},
        {"[\"\\ud800\"]", false},
        {"[\"a\x01\"]", false},
        {"[1e999]", false},
        {"42", false},
        {"", false},
    };
    for (const auto& c : units) expectAgreement<Entry::TCRecord>(c.text, c.taken);

    const struct {
        std::string text;
        bool taken;
    } locations[] = {
        {"[" + kLocation + "]", true},
        // No offset for null, an offset from a string of digits or an integral float.
        {"[" + kLocation.substr(0, kLocation.rfind("300")) + "null}]", true},
        {"[" + kLocation.substr(0, kLocation.rfind("300")) + "\"12\"}]", true},
        {"[" + kLocation.substr(0, kLocation.rfind("300")) + "12.0}]", true},
        // A non-numeric offset gives none too, by the decoders' reading.
        {"[" + kLocation.substr(0, kLocation.rfind("300")) + "\"x\"}]", false},
        {"[" + kLocation.substr(0, kLocation.rfind(", \"offset\"")) + "}]", true},
    };
    for (const auto& c : locations) expectAgreement<Entry::LocationRecord>(c.text, c.taken);

    expectAgreement<NameID>(R"([{"id": 1, "name": "a"}, {"name": "b", "id": -2}])", true);
    expectAgreement<NameID>(R"([{"id": 1, "name": true}])", false);
}

// Numbers of many digits read correctly rounded, as the decoders read them.
TEST(RecordReader, NumbersOfManyDigitsAgreeWithTheDecoders) {
    for (const std::string coordinate :
         {R"({"lat": 9.999999999999999999, "lng": 0.1000000000000000055511151231257827})",
          R"({"lat": 24.12345678901234567890, "lng": 1.2345678901234567e2})"}) {
        std::string text = unit("");
        text.replace(text.find(R"({"lat": 24.5, "lng": 121.25})"), 28, coordinate);
        expectAgreement<Entry::TCRecord>("[" + text + "]", true);
    }
}

TEST(RecordReader, ReadsTheBundledDataItself) {
    // The fast reader must be the one that reads real data, not the fallback.
    const fs::path resources = test::bundledResourcesDir();
    for (const char* name : {"bttcs.json", "locations.json", "event.json"}) {
        SCOPED_TRACE(name);
        const auto data = getData(resources / name);
        ASSERT_TRUE(data);
        bool read = false;
        if (std::string(name) == "bttcs.json") {
            std::vector<Entry::TCRecord> list;
            read = JSONReader::readList(*data, data->capacity(), list);
            EXPECT_EQ(list, *decoded<Entry::TCRecord>(std::string(data->begin(), data->end())));
        } else if (std::string(name) == "locations.json") {
            std::vector<Entry::LocationRecord> list;
            read = JSONReader::readList(*data, data->capacity(), list);
        } else {
            std::vector<NameID> list;
            read = JSONReader::readList(*data, data->capacity(), list);
        }
        EXPECT_TRUE(read);
    }
}

std::string nested(std::size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

class BadFiles : public ::testing::Test {
  protected:
    test::TempDir root;
    fs::path documents = root / "documents";
    Paths paths{documents, root / "resources"};
    CapturingConsole console;

    void SetUp() override { fs::create_directories(documents); }
};

TEST_F(BadFiles, OneBadRecordIsSkippedAndTheOthersKept) {
    const std::string good = unit("");
    const std::string nan = unit("").replace(unit("").find(R"("lat": 24.5)"), 11, R"("lat":"NaN")");
    test::writeFile(documents / "bttcs.json", "[" + good + "," + nan + "," + good + "]");
    const auto records = Entry::TC::currentRecords(paths, console.console());
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), 2u);
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_EQ(
        console.lines()[0],
        R"(Array<Entry.TC.Response> skipped record 1: type mismatch: "lat" (at [1].coordinate))");
    // The strict reading still fails the list, as before.
    console.clear();
    EXPECT_EQ(Entry::TC::currentJSON(paths, console.console()), std::nullopt);

    // The store holds what the skipping reading gives.
    SaboBLEDecoderDelegate store{paths, console.console()};
    EXPECT_EQ(store.tc().size(), 2u);
}

TEST_F(BadFiles, DeepNestingReadsAsNoJSONWithoutCrashing) {
    // 100,000 nested arrays as a unit's text field, and as the key of the key record.
    std::string deepUnit = unit("");
    deepUnit.replace(deepUnit.find("\"N16\""), 5, nested(100000));
    test::writeFile(documents / "bttcs.json", "[" + deepUnit + "]");
    test::writeFile(documents / "encryption.json",
                    R"({"id": 1, "key_n": )" + nested(100000) +
                        R"(, "key_d": "1", "active": true, "created_at": "x"})");
    SaboBLEDecoderDelegate store{paths, console.console()};
    EXPECT_TRUE(store.tc().empty());
    EXPECT_FALSE(store.encryption());
    EXPECT_FALSE(store.key_n());
    // Nesting up to the limit is read.
    std::string atLimit = unit("");
    atLimit.replace(atLimit.find("\"N16\""), 5, nested(JSONReader::maxDepth - 2));
    test::writeFile(documents / "bttcs.json", "[" + atLimit + "]");
    ASSERT_TRUE(Entry::TC::currentRecords(paths, console.console()));
    EXPECT_EQ(Entry::TC::currentRecords(paths, console.console())->size(), 1u);
    EXPECT_TRUE(JSONReader::parse(bytes(nested(JSONReader::maxDepth))).is_array());
    EXPECT_TRUE(JSONReader::parse(bytes(nested(JSONReader::maxDepth + 1))).is_null());
}

TEST(ReadsAs, ABodyReadsOnlyAsItsResourceType) {
    const std::string key =
        R"({"id": 1, "key_n": "C3", "key_d": "1", "active": true, "created_at": "x"})";
    const std::string units = "[" + unit("") + "]";
    const struct {
        std::string body;
        bool tc;
        bool encryption;
    } cases[] = {
        {units, true, false},
        {"[]", true, false},
        {key, false, true},
        {units.substr(0, units.size() / 2), false, false},  // truncated
        {"not json", false, false},
        {"", false, false},
        {"[1,2,3]", false, false},
        {"{}", false, false},
        {"[" + unit("") + R"(, {"id": 2}])", false, false},  // one record fails
        {"[" + nested(100000) + "]", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        EXPECT_EQ(Entry::TC::readsAs(bytes(c.body)), c.tc);
        EXPECT_EQ(Entry::Encryption::readsAs(bytes(c.body)), c.encryption);
    }
    EXPECT_TRUE(Entry::Events::readsAs(bytes(R"([{"id": 1, "name": "a"}])")));
}

}  // namespace
}  // namespace vellble
