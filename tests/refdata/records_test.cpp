/*
 * Checks how JSON records become typed values, which exact error a bad record raises, and how the
 * values turn back into JSON. Most tests start from one valid unit record that holds one location
 * record, change a key or two in their own copy, and compare the decoded value or the key, kind
 * and path of the thrown JSONDecodeError. Scalar conversion is checked apart from the records, by
 * calling the JSONReader functions on one-key objects. The last test closes the circle by encoding
 * a decoded unit and decoding the result again.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vellble/refdata/entry.hpp"

namespace vellble {
namespace {

using nlohmann::json;

const char* kLocationRecord = R"({"id": 1, "type": {"id": 1, "name": "主線"}, "origin_id": 77,
  "freeway": {"id": 10050, "name": "國道"}, "name": "甲-乙", "direction": 1,
  "fmileAge": 5000, "tmileAge": 8000, "icType": {"id": 2, "name": "一般"}, "offset": 300})";

// Returns a fresh object on each call, so a test can erase or overwrite keys without affecting the
// others. The tests below count on exactly one location, at index 0.
json unit() {
    json j =
        json::parse(R"({"id": 16, "ip": "10.0.0.16", "name": "N16", "place": "甲", "uuid": "u16",
      "type": "bttc", "active": true, "judgment": false, "coordinate": {"lat": 24.5, "lng": 121.25}})");
    j["locationOffsets"] = json::array({json::parse(kLocationRecord)});
    return j;
}

TEST(Records, DecodeEveryField) {
    const auto location = Entry::Location::Response::decode(json::parse(kLocationRecord));
    EXPECT_EQ(location.id, 1);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(location.type, (NameID{1, "主線"}));
    EXPECT_EQ(location.origin_id, 77);
    EXPECT_EQ(location.freeway, (NameID{10050, "國道"}));
    EXPECT_EQ(location.name, "甲-乙");
    EXPECT_EQ(location.direction, 1);
    EXPECT_EQ(location.fmileAge, 5000);
    EXPECT_EQ(location.tmileAge, 8000);
    EXPECT_EQ(location.icType, (NameID{2, "一般"}));
    EXPECT_EQ(location.offset, 300);

    const auto tc = Entry::TC::Response::decode(unit());
    EXPECT_EQ(tc.id, 16);
    EXPECT_EQ(tc.ip, "10.0.0.16");
    EXPECT_EQ(tc.name, "N16");
    EXPECT_EQ(tc.place, "甲");
    EXPECT_EQ(tc.uuid, "u16");
    EXPECT_EQ(tc.type, "bttc");
    // Must stop the test on failure, because the next line indexes the first element.
    ASSERT_EQ(tc.locationOffsets.size(), 1u);
    EXPECT_EQ(tc.locationOffsets[0], location);
    EXPECT_TRUE(tc.active);
    EXPECT_FALSE(tc.judgment);
    EXPECT_EQ(tc.coordinate, (Entry::TC::Response::Coordinate{24.5, 121.25}));

    const auto key = Entry::Encryption::Response::decode(json::parse(
        R"({"id": 3, "key_n": "ab", "key_d": "cd", "active": true, "created_at": "2026-01-01"})"));
    EXPECT_EQ(key, (Entry::Encryption::Response{3, "ab", "cd", true, "2026-01-01"}));
}

TEST(Records, ConvertScalarsLeniently) {
    struct Case {
        const char* value;
        std::optional<std::int64_t> integer;
        std::optional<bool> boolean;
        std::optional<std::string> text;
    };
    // An empty integer or boolean means that reader must throw; text must be set in each row,
    // since it is dereferenced unchecked. Signs matter by form: the number -7 reads as an integer,
    // but the string "-42" does not. 12.0 reads as 12 while 12.5 is refused, and
    // 18446744073709551615 is above the int64 maximum of 9223372036854775807, so it is left with a
    // text reading only.
    const Case cases[] = {
        {R"(12)", 12, std::nullopt, "12"},
        {R"(-7)", -7, std::nullopt, "-7"},
        {R"(12.0)", 12, std::nullopt, "12.0"},
        {R"(12.5)", std::nullopt, std::nullopt, "12.5"},
        {R"("42")", 42, std::nullopt, "42"},
        {R"("-42")", std::nullopt, std::nullopt, "-42"},
        {R"("4 2")", std::nullopt, std::nullopt, "4 2"},
        {R"("")", std::nullopt, std::nullopt, ""},
        {R"("99999999999999999999")", std::nullopt, std::nullopt, "99999999999999999999"},
        {R"(18446744073709551615)", std::nullopt, std::nullopt, "18446744073709551615"},
        {R"(1e300)", std::nullopt, std::nullopt, "1e+300"},
        {R"(true)", std::nullopt, true, "true"},
        {R"("true")", std::nullopt, true, "true"},
        {R"("false")", std::nullopt, false, "false"},
        {R"("True")", std::nullopt, std::nullopt, "True"},
        {R"(1)", 1, std::nullopt, "1"},
        {R"([1])", std::nullopt, std::nullopt, "[1]"},
    };
    for (const auto& c : cases) {
        const json object{{"k", json::parse(c.value)}};
        SCOPED_TRACE(c.value);
        if (c.integer)
            EXPECT_EQ(JSONReader::int64(object, "k"), *c.integer);
        else
            EXPECT_THROW(JSONReader::int64(object, "k"), JSONDecodeError);
        if (c.boolean)
            EXPECT_EQ(JSONReader::boolean(object, "k"), *c.boolean);
        else
            EXPECT_THROW(JSONReader::boolean(object, "k"), JSONDecodeError);
        EXPECT_EQ(JSONReader::text(object, "k"), *c.text);
        // Accepts the same values as int64, but answers with an empty optional where that one
        // throws.
        EXPECT_EQ(JSONReader::optionalInt64(object, "k"), c.integer);
    }
    EXPECT_EQ(JSONReader::number(json{{"k", "24.5"}}, "k"), 24.5);
    EXPECT_EQ(JSONReader::number(json{{"k", 3}}, "k"), 3.0);
    // The whole string has to be a finite number: trailing characters, as in "1.5x", and the words
    // "nan" and "inf" are refused.
    for (const char* bad : {"", "abc", "1.5x", "nan", "inf"})
        EXPECT_THROW(JSONReader::number(json{{"k", bad}}, "k"), JSONDecodeError) << bad;
}

TEST(Records, MissingNullAndMismatchedValuesNameTheKey) {
    struct Case {
        const char* key;
        json value;  // discarded means: remove the key
        JSONDecodeError::Kind kind;
        const char* path;
    };
    // A discarded value is distinct from JSON null, which leaves null free to be a tested value of
    // its own.
    const json discarded(json::value_t::discarded);
    const Case cases[] = {
        {"id", discarded, JSONDecodeError::Kind::keyNotFound, ""},
        {"id", nullptr, JSONDecodeError::Kind::valueNotFound, ""},
        {"id", "x16", JSONDecodeError::Kind::typeMismatch, ""},
        {"active", "yes", JSONDecodeError::Kind::typeMismatch, ""},
        {"uuid", nullptr, JSONDecodeError::Kind::valueNotFound, ""},
        // Nested records fail on their own first key.
        {"coordinate", discarded, JSONDecodeError::Kind::keyNotFound, "coordinate"},
        {"coordinate", json{{"lat", 1.0}}, JSONDecodeError::Kind::keyNotFound, "coordinate"},
    };
    // Matched to the cases by index, so both arrays must change together. The key named differs
    // from the key changed in the last two rows: with "coordinate" removed, the error names "lat"
    // at path "coordinate", and with only "lat" present it names "lng".
    const char* expectedKeys[] = {"id", "id", "id", "active", "uuid", "lat", "lng"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        json record = unit();
        if (c.value.is_discarded())
            record.erase(c.key);
        else
            record[c.key] = c.value;
        try {
            Entry::TC::Response::decode(record);
            // Records the failure without leaving the function, so the remaining cases still run.
            ADD_FAILURE() << "decoded without " << c.key;
        } catch (const JSONDecodeError& e) {
            EXPECT_EQ(e.key(), expectedKeys[i]) << e.what();
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_EQ(e.path(), c.path) << e.what();
            EXPECT_NE(std::string(e.what()).find(expectedKeys[i]), std::string::npos);
        }
    }
}

TEST(Records, KeysAreReadInOrder) {
    // With several keys missing, the first in reading order is named.
    json record = unit();
    // Three keys are missing at once. "place" is reported first; once it is restored, "fmileAge"
    // inside the location list is reported although "judgment" is still missing, which shows that
    // the list is read before "judgment".
    record.erase("place");
    record.erase("judgment");
    record["locationOffsets"][0].erase("fmileAge");
    try {
        Entry::TC::Response::decode(record);
        FAIL();
    } catch (const JSONDecodeError& e) {
        EXPECT_EQ(e.key(), "place");
    }
    record["place"] = "甲";
    try {
        Entry::TC::Response::decode(record);
        FAIL();
    } catch (const JSONDecodeError& e) {
        EXPECT_EQ(e.key(), "fmileAge");
        EXPECT_EQ(e.path(), "locationOffsets[0]");
    }
}

TEST(Records, OffsetIsOptional) {
    for (const char* offset : {"absent", "null", "\"near\"", "1.5", "{}"}) {
        json location = json::parse(kLocationRecord);
        // "absent" is a marker and not JSON text, so it has to be caught before json::parse, which
        // would throw on it.
        if (std::string_view(offset) == "absent")
            location.erase("offset");
        else
            location["offset"] = json::parse(offset);
        EXPECT_EQ(Entry::Location::Response::decode(location).offset, std::nullopt) << offset;
    }
    json location = json::parse(kLocationRecord);
    location["offset"] = "250";
    EXPECT_EQ(Entry::Location::Response::decode(location).offset, 250);
}

// A missing list, or a value that is no list, reads as empty, but one bad element fails the whole
// decode.
TEST(Records, ListsAreLenientAboutShapeButNotAboutElements) {
    for (const char* offsets : {"absent", "null", "{}", "\"x\"", "[]"}) {
        json record = unit();
        if (std::string_view(offsets) == "absent")
            record.erase("locationOffsets");
        else
            record["locationOffsets"] = json::parse(offsets);
        EXPECT_TRUE(Entry::TC::Response::decode(record).locationOffsets.empty()) << offsets;
    }
    json bad = unit();
    bad["locationOffsets"].push_back(json::parse(kLocationRecord));
    bad["locationOffsets"][1].erase("fmileAge");
    EXPECT_THROW(Entry::TC::Response::decode(bad), JSONDecodeError);

    // The bad unit is at index 1 and its broken location is also at index 1, so the path joins
    // both levels into "[1].locationOffsets[1]".
    const json list = json::array({unit(), bad});
    try {
        JSONDecoder<Entry::TC::JSONType>::decode(list);
        FAIL();
    } catch (const JSONDecodeError& e) {
        EXPECT_EQ(e.path(), "[1].locationOffsets[1]");
        EXPECT_STREQ(e.what(), R"(key not found: "fmileAge" (at [1].locationOffsets[1]))");
    }
    // The same leniency holds at the top level: null or a single object gives an empty list, not
    // an error.
    EXPECT_TRUE(JSONDecoder<Entry::TC::JSONType>::decode(json(nullptr)).empty());
    EXPECT_TRUE(JSONDecoder<Entry::TC::JSONType>::decode(json{{"id", 1}}).empty());
}

TEST(Records, EncodeInFieldOrderAndDecodeBack) {
    const auto tc = Entry::TC::Response::decode(unit());
    const auto encoded = toJSON(tc);
    std::vector<std::string> keys;
    for (const auto& [key, value] : encoded.items()) keys.push_back(key);
    // This order is not alphabetical, so the check would fail if the encoder built a plain
    // nlohmann::json object, which sorts its keys.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "ip", "name", "place", "uuid", "type",
                                        "locationOffsets", "active", "judgment", "coordinate"}));
    // Going through text gives the decoder the plain json type it is fed elsewhere here.
    EXPECT_EQ(Entry::TC::Response::decode(json::parse(encoded.dump())), tc);

    auto location = tc.locationOffsets[0];
    // An empty offset drops the key from the output instead of writing null; the decoder reads
    // both forms as no offset.
    location.offset.reset();
    EXPECT_FALSE(toJSON(location).contains("offset"));
}

}  // namespace
}  // namespace vellble
