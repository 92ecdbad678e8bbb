/*
 * Checks how a roadside unit's eight-byte record becomes a road type, direction and id, and how
 * these combine with reference data to give a status, judgement flag and coordinate. The first
 * tests use bytes alone. The later ones write unit records into a `TestStore` and pass it to each
 * query, which finds the unit by the id from the decoded record. Queries see the store as it is at
 * the time of the call, so the order of writes and reads matters. The last test swaps in its store
 * as the shared one.
 */
#include "vellble/decoder/tc_info.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "decoder/test_store.hpp"
#include "support/hex.hpp"

namespace vellble::BLEDecoder {
namespace {

using test::hex;
using test::unitRecord;
using Attr = TCInfo::BT_ATTR;
using Status = TCInfo::Status;

// Both concepts are checked at compile time, so losing either stops the build here.
static_assert(CStructDecodable<TCInfo> && RawDataType<TCInfo>);

// A unit record with this attribute, direction bit and id.
TCInfo unit(std::uint8_t attr, std::uint16_t id = 7, std::uint8_t directionBit = 0) {
    // The record is encoded by the test kit and decoded again, so callers rely on both sides
    // agreeing on the layout. `ReadsTheUnitRecord` uses literal bytes and does not depend on the
    // encoder.
    return TCInfo::decode(testkit::encode(testkit::UnitFields{
                              .attr = attr, .directionBit = directionBit, .tcID = id}),
                          ByteOrder::big, 0);
}

TEST(TCInfo, ReadsTheUnitRecord) {
    // The high half of 0x10 is attribute 1, and the set top bit of 0x80 means north.
    const auto north = TCInfo::decode(hex("10 80 00 00 00 00 00 07"), ByteOrder::big, 0);
    EXPECT_EQ(north.roadType(), Attr::主線);
    EXPECT_EQ(north.direction().value(), Direction::Value::north);
    EXPECT_EQ(north.bttcID(), 7);

    // Attribute 15 has no named value and falls back to `unknown`. In 0x7F the top bit is clear,
    // so the direction is south whatever the other seven bits hold. The id 0xFFFF is read as
    // unsigned, 65535.
    const auto south = TCInfo::decode(hex("F0 7F FF FF FF FF FF FF"), ByteOrder::big, 0);
    EXPECT_EQ(south.roadType(), Attr::unknown);
    EXPECT_EQ(south.direction().value(), Direction::Value::south);
    EXPECT_EQ(south.bttcID(), 65535);

    EXPECT_THROW(TCInfo::decode(hex("10 80 00 00 00 00 00"), ByteOrder::big, 0),
                 CStructDecodeError);
}

// The unit of a whole frame, as the receiver's intake, the pass tracker, the
// drive report and the btsnoop export read it: only an information frame long
// enough for its BTInfo has one, and it is the unit TCInfo::decode reads from
// the body.
TEST(InfoFrameUnit, ReadsTheUnitOfAnInformationFrameOnly) {
    const struct {
        const char* what;
        const char* frame;
        // A frame is one order byte followed by the record, so nine bytes are the least that can
        // give a unit. An empty value means the frame has none, which differs from unit 0.
        std::optional<std::int64_t> unit;
    } cases[] = {
        {"empty", "", std::nullopt},
        {"order byte alone", "01", std::nullopt},
        {"body one byte short", "01 10 80 00 00 00 00 00", std::nullopt},
        {"order 0", "00 10 80 00 00 00 00 00 07", std::nullopt},
        {"order 2", "02 10 80 00 00 00 00 00 07", std::nullopt},
        {"order 0x81", "81 10 80 00 00 00 00 00 07", std::nullopt},
        {"unit 7", "01 10 80 00 00 00 00 00 07", 7},
        {"big-endian", "01 10 80 00 00 00 00 01 2C", 300},
        {"mileage and battery ignored", "01 10 80 0C 00 FF FF 00 2A", 42},
        {"bytes after the record", "01 10 80 00 00 00 00 00 2A EE EE", 42},
        {"lowest unit", "01 F0 7F FF FF FF FF 00 00", 0},
        {"highest unit", "01 F0 7F FF FF FF FF FF FF", 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes frame = hex(c.frame);
        EXPECT_EQ(infoFrameUnit(frame), c.unit);
        // The empty test must come first, since `frame[0]` on an empty buffer is undefined. Frames
        // of another order stop here, because `infoUnit` gets only the body and cannot see the
        // order.
        if (frame.empty() || frame[0] != infoOrder) continue;
        // The view starts after the order byte and does not own its bytes, so `frame` must outlive
        // it. For a lone order byte the view is empty.
        const ByteView body = ByteView(frame).subspan(1);
        EXPECT_EQ(infoUnit(body), c.unit);
        // `TCInfo::decode` throws on a short body where `infoUnit` returns nothing, so it is
        // compared only when a unit is expected.
        if (c.unit) {
            EXPECT_EQ(TCInfo::decode(body, ByteOrder::big, 0).bttcID(), *c.unit);
        }
    }
}

TEST(TCInfo, MapsEveryAttributeCode) {
    // The index is the raw code. `unknown` is itself a named value with code 6, not just a
    // fallback.
    const Attr expected[7] = {Attr::預留,
                              Attr::主線,
                              Attr::交流道_上閘道,
                              Attr::交流道_下閘道,
                              Attr::平面路段_上閘道,
                              Attr::平面路段_下閘道,
                              Attr::unknown};
    for (std::uint8_t raw = 0; raw < 16; ++raw) {
        SCOPED_TRACE(int(raw));
        const TCInfo info = unit(raw);
        EXPECT_EQ(info.roadType(), raw < 7 ? expected[raw] : Attr::unknown);
        // Codes 7 to 15 tell the two calls apart: `fromRaw` returns nothing for them, while
        // `roadType()` turns them into `unknown`.
        EXPECT_EQ(fromRaw<Attr>(raw), raw < 7 ? std::optional(expected[raw]) : std::nullopt);
        EXPECT_EQ(info.isHaveLocation主線(), raw == 1);
        EXPECT_EQ(info.isHaveLocation區段(), raw == 4 || raw == 5);
    }
    EXPECT_EQ(rawValue(Attr::平面路段_下閘道), 5);
    // This enumeration has text as its raw value, not a number.
    EXPECT_EQ(rawValue(TCInfo::BT_TYPE::btg), "btg");
}

TEST(TCInfo, StatusFollowsTheReferenceData) {
    test::TestStore store;
    // Each call replaces the whole unit list and reloads the store. The arguments after the id are
    // active, judgment, type and section type; the last defaults to no section location.
    store.writeUnits({
        unitRecord(1, /*active=*/false), unitRecord(2),
        unitRecord(3, true, false, "btg", 5),   // an off-ramp to a surface road
        unitRecord(4, true, false, "BTG", 5),   // type compared as text, case and all
        unitRecord(5, true, false, "btg", 4),   // a section, but not an off-ramp
        unitRecord(6, false, false, "btg", 5),  // an off-ramp that is not enabled
        unitRecord(7, true, false, "btg"),      // no section location
    });
    struct Case {
        std::uint16_t id;
        std::uint8_t attr;
        Status status;
        bool offRamp;
    };
    // The rows fix the order of the decisions. A missing unit is 未知 and a disabled one 未啟用,
    // whatever the attribute. Then comes the off-ramp test, which needs the type "btg" and section
    // type 5. Only after that does the attribute count: 1 is 主線, 4 and 5 are 平面, and the others
    // give 未知. So unit 3 with attribute 1 is 下閘道, while unit 4, typed "BTG", falls through to 主線.
    const Case cases[] = {
        {99, 1, Status::未知, false},   // not in the data
        {1, 1, Status::未啟用, false},  // whatever its road type
        {1, 5, Status::未啟用, false}, {2, 1, Status::主線, false}, {2, 4, Status::平面, false},
        {2, 5, Status::平面, false},   {2, 0, Status::未知, false}, {2, 2, Status::未知, false},
        {2, 3, Status::未知, false},   {2, 6, Status::未知, false}, {2, 12, Status::未知, false},
        {3, 1, Status::下閘道, true},  // the off-ramp test comes before the main line
        {3, 3, Status::下閘道, true},  {4, 1, Status::主線, false}, {5, 1, Status::主線, false},
        {6, 1, Status::未啟用, false}, {7, 4, Status::平面, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "unit " << c.id << " attr " << int(c.attr));
        // The attribute comes from the record and the rest from the store, so one stored unit can
        // give different statuses: unit 2 is 主線 with attribute 1 and 平面 with 4.
        const TCInfo info = unit(c.attr, c.id);
        EXPECT_EQ(info.status(store), c.status) << name(info.status(store));
        EXPECT_EQ(info.is下閘道至平面道路(store), c.offRamp);
    }
}

TEST(TCInfo, SectionTypesThatAreNoAttributeAreNoOffRamp) {
    test::TestStore store;
    // A section type of -1 or 261 matches no attribute, and 6 is a named attribute but not the
    // off-ramp one.
    store.writeUnits({unitRecord(1, true, false, "btg", -1), unitRecord(2, true, false, "btg", 261),
                      unitRecord(3, true, false, "btg", 6)});
    // 261 would be 5 if it were cut to a byte; none of these is an attribute 5.
    for (const std::uint16_t id : {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{3}}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(unit(1, id).is下閘道至平面道路(store));
        // With the off-ramp test failed, attribute 1 decides the status.
        EXPECT_EQ(unit(1, id).status(store), Status::主線);
    }
}

TEST(TCInfo, JudgementCoordinateAndInfoOfKnownAndUnknownUnits) {
    test::TestStore store;
    store.writeUnits({unitRecord(16, true, /*judgment=*/true)});

    const TCInfo known = unit(1, 16, 1);
    EXPECT_TRUE(known.isJudgement(store));
    // These checks must end the test on failure, because the lines after them dereference the
    // result.
    ASSERT_TRUE(known.coordinate(store));
    EXPECT_EQ(known.coordinate(store)->latitude, 25.5);
    EXPECT_EQ(known.coordinate(store)->longitude, 121.25);
    ASSERT_TRUE(known.tc(store));
    EXPECT_EQ(known.tc(store)->id, 16);
    EXPECT_EQ(known.json(store),
              R"({"type":"TCInfo","id":16,"isJudgement":true,"direction":"往北"})");

    // A unit missing from the store is no error: the flag is false and the lookups are empty. The
    // JSON is still complete, because the id and direction come from the record itself.
    const TCInfo unknown = unit(1, 7);
    EXPECT_FALSE(unknown.isJudgement(store));
    EXPECT_FALSE(unknown.coordinate(store));
    EXPECT_FALSE(unknown.tc(store));
    EXPECT_EQ(unknown.json(store),
              R"({"type":"TCInfo","id":7,"isJudgement":false,"direction":"往南"})");
    // The description is the JSON text with a line break in place of each comma; braces and quotes
    // stay.
    EXPECT_EQ(unknown.description(store),
              "{\"type\":\"TCInfo\"\n\"id\":7\n\"isJudgement\":false\n\"direction\":\"往南\"}");
}

TEST(TCInfo, LooksTheUnitUpOnEveryRead) {
    test::TestStore store;
    // The same object is kept through all the writes below, so a result cached at the first read
    // would fail the later checks.
    const TCInfo info = unit(1, 16);
    EXPECT_EQ(info.status(store), Status::未知);
    store.writeUnits({unitRecord(16)});
    EXPECT_EQ(info.status(store), Status::主線);
    store.writeUnits({unitRecord(16, /*active=*/false, true)});
    EXPECT_EQ(info.status(store), Status::未啟用);
    // The judgement flag is independent of the active flag: a disabled unit still reports it.
    EXPECT_TRUE(info.isJudgement(store));
}

TEST(TCInfo, FormsWithoutAStoreUseTheSharedOne) {
    test::TestStore store;
    store.writeUnits({unitRecord(16, true, true)});
    // The override does not own the store, so it is declared after it: it is destroyed first and
    // puts the old shared store back while this one still exists.
    const test::SharedStoreOverride shared(store);
    const TCInfo info = unit(1, 16);
    EXPECT_EQ(info.status(), Status::主線);
    EXPECT_TRUE(info.isJudgement());
    EXPECT_TRUE(info.coordinate());
    EXPECT_FALSE(info.is下閘道至平面道路());
    EXPECT_EQ(info.info(), info.info(store));
}

}  // namespace
}  // namespace vellble::BLEDecoder
