// The demo reference data that ships with the library: it must load cleanly,
// fit the built-in unit graphs and give every road status and display case.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/read_whole.hpp"
#include "support/temp_dir.hpp"
#include "vellble/graph/builtin_graphs.hpp"
#include "vellble/graph/direction_filter.hpp"
#include "vellble/refdata/store.hpp"
#include "vellble/testing/capturing_console.hpp"

namespace vellble {
namespace {

using BLEDecoder::Direction;

class BundledData : public ::testing::Test {
  protected:
    test::TempDir documents;  // empty: only the copies of the demo data set are read
    CapturingConsole console;
    // Declared after the directory and the console because its construction uses both.
    SaboBLEDecoderDelegate store{Paths(documents.path(), test::demoResourcesDir()),
                                 console.console()};

    // Needs both the type "btg" and a section of type 5. The section may be absent, so it is
    // tested before it is read.
    bool isOffRamp(const Entry::TC::Response& tc) {
        const auto section = tc.location區段();
        return tc.type == "btg" && section && section->type.id == 5;
    }
};

TEST_F(BundledData, LoadsWithoutComplaint) {
    EXPECT_GE(store.tc().size(), 40u);
    EXPECT_FALSE(store.locations().empty());
    EXPECT_FALSE(store.events().empty());
    EXPECT_FALSE(store.graphs().empty());
    EXPECT_TRUE(store.encryption());
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(console.lines().empty()) << console.lines().front();
    // The dictionary holds one entry for each id, so two units with the same id would make it
    // smaller than the list.
    EXPECT_EQ(store.tcDict().size(), store.tc().size());  // ids are unique
}

TEST_F(BundledData, TheFallbackCopiesAreTheDemoDataWithoutTheKey) {
    // What the library reads when it never downloaded its data: a key in them
    // would be trusted by every installation, and its private half is public.
    const Paths paths(documents.path(), test::bundledResourcesDir());
    // Reads the fallback copies with the same empty documents directory, so nothing downloaded can
    // stand in for a missing key.
    SaboBLEDecoderDelegate fallback{paths, console.console()};
    EXPECT_FALSE(fallback.encryption());
    EXPECT_FALSE(fallback.key_n());
    EXPECT_EQ(Entry::Encryption::Checksum::text(paths), "");
    EXPECT_EQ(fallback.tc().size(), store.tc().size());
    // These files must be identical byte for byte, so a change to the demo data has to be copied
    // to the fallback set too. The two key files are left out here and must not exist there.
    for (const char* name : {"bttcs.json", "locations.json", "event.json", "graph.json",
                             "TC_Checksum.txt", "Location_Checksum.txt", "Events_Checksum.txt",
                             "Graphs_Checksum.txt", "GraphData_checksum.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(test::readWhole(test::bundledResourcesDir() / name),
                  test::readWhole(test::demoResourcesDir() / name));
    }
    for (const char* name : {"encryption.json", "Encryption_Checksum.txt"})
        EXPECT_FALSE(std::filesystem::exists(test::bundledResourcesDir() / name)) << name;
}

TEST_F(BundledData, ValidatorsOfTheBundledCopies) {
    const Paths paths(documents.path(), test::demoResourcesDir());
    for (const auto& text :
         {Entry::Location::Checksum::text(paths), Entry::TC::Checksum::text(paths),
          Entry::Events::Checksum::text(paths), Entry::Graphs::Checksum::text(paths),
          Entry::Encryption::Checksum::text(paths)})
        EXPECT_FALSE(text.empty());
    // No archive ships, so the first update must fetch it unconditionally.
    EXPECT_TRUE(Entry::GraphData::Checksum::appJSONURL(paths));
    EXPECT_EQ(Entry::GraphData::Checksum::text(paths), "");
}

TEST_F(BundledData, TheDemoKeyPairSigns) {
    const auto n = store.key_n();
    const auto d = store.key_d();
    ASSERT_TRUE(n && d);
    EXPECT_EQ(n->toBytes().size(), 32u);  // 256-bit modulus: 32-byte signatures
    const auto e = *BigUInt::fromHex("10001");
    // 20 bytes are 160 bits, which is below the 256-bit modulus. A number larger than the modulus
    // would come back reduced and not equal to itself.
    const auto digest = BigUInt::fromBytes(Bytes(20, 0xA5));  // a SHA-1 sized value
    const auto signature = *digest.modExp(*d, *n);
    // Raising to d and then to e gives the digest back only if the private exponent belongs to
    // this modulus and to 0x10001.
    EXPECT_EQ(*signature.modExp(e, *n), digest);
}

TEST_F(BundledData, UnitsFitTheGraphsOfTheirDirection) {
    const Graph north = harcNorthGraph();
    const Graph south = harcSouthGraph();
    for (const auto& tc : store.tc()) {
        const auto id = std::to_string(tc.id);
        SCOPED_TRACE(id);
        EXPECT_TRUE(north.contains(id) || south.contains(id));
        const auto direction = tc.direction();
        // A unit without a direction has to be in at least one graph, which was checked above, and
        // nothing more is asked of it.
        if (!direction) continue;
        switch (direction->value()) {
            case Direction::Value::north:
                EXPECT_TRUE(north.contains(id));
                break;
            case Direction::Value::south:
                EXPECT_TRUE(south.contains(id));
                break;
            case Direction::Value::both:
                // A unit for both directions must be a node of both graphs, where the check above
                // is content with one.
                EXPECT_TRUE(north.contains(id) && south.contains(id));
                break;
            case Direction::Value::unknown:
                ADD_FAILURE() << "a unit of unknown direction";
        }
    }
}

TEST_F(BundledData, EveryKindOfUnitOccurs) {
    // Each flag turns true once some unit fits and stays so. The kinds overlap, so one unit may
    // set several flags.
    bool mainline = false, surface = false, offRamp = false, inactive = false, judgment = false;
    bool withOffset = false, withoutOffset = false, otherFreewayFirst = false;
    for (const auto& tc : store.tc()) {
        mainline |= tc.active && tc.location主線Oska() && !isOffRamp(tc);
        surface |=
            tc.active && !tc.location主線() && tc.location區段() && tc.location區段()->type.id == 4;
        offRamp |= tc.active && isOffRamp(tc);
        inactive |= !tc.active;
        judgment |= tc.judgment;
        // The offset is looked at only for units that have both a section and a 主線, so other units
        // cannot satisfy these two flags.
        if (const auto section = tc.location區段(); section && tc.location主線()) {
            withOffset |= section->offset.has_value();
            withoutOffset |= !section->offset.has_value();
        }
        // A unit whose 主線 is not an Oska one while 主線Oska still finds one, so the two lookups give
        // different answers.
        otherFreewayFirst |=
            tc.location主線() && !tc.location主線()->isOska() && tc.location主線Oska();
    }
    EXPECT_TRUE(mainline);
    EXPECT_TRUE(surface);
    EXPECT_TRUE(offRamp);
    EXPECT_TRUE(inactive);
    EXPECT_TRUE(judgment);
    EXPECT_TRUE(withOffset);
    EXPECT_TRUE(withoutOffset);
    EXPECT_TRUE(otherFreewayFirst);
}

TEST_F(BundledData, RoadMarksOfEveryMainlineUnitHoldThirtyCells) {
    const std::vector<std::int64_t> speeds(30, 5);
    std::set<std::size_t> counts;
    for (const auto& tc : store.tc()) {
        const auto marks = tc.roadMark(speeds, store.locations());
        if (!tc.location主線Oska()) {
            EXPECT_TRUE(marks.empty()) << tc.id;
            continue;
        }
        std::size_t cells = 0;
        // The 30 speeds may be split between the marks in any way, but none may be lost or
        // doubled.
        for (const auto& mark : marks) cells += mark.speeds.size();
        EXPECT_EQ(cells, 30u) << tc.id;
        // The unit lies within its stretch, and the stretches fit the 30 cells
        // without cutting.
        const auto& first = marks.front();
        // Whole thousands, rounded down, with a missing value taken as 0: a gray of 2500 gives 2.
        // The distance between the first two marks is divided in the same way, so both sides count
        // the same unit.
        const std::int64_t grey = first.gray.value_or(0) / 1000;
        EXPECT_LE(grey, std::abs(marks[1].location - first.location) / 1000) << tc.id;
        counts.insert(marks.size());
    }
    // Equality asks for more than a range: both 2 and 3 marks must occur among the units, and no
    // other count may.
    EXPECT_EQ(counts, (std::set<std::size_t>{2, 3}));
}

// The sample drive of the layout file: every unit the receiver accepts on the
// way is confirmed northbound by the direction filter, and the off-ramp at the
// end is reached.
TEST_F(BundledData, TheNorthboundDriveIsConfirmedAllTheWay) {
    std::ifstream layout(test::fixturesDir() / ".." / ".." / "scripts" / "demo_data" / "units.txt");
    ASSERT_TRUE(layout);
    std::vector<std::int64_t> route;
    for (std::string line; std::getline(layout, line);) {
        std::istringstream words(line);
        std::string kind, direction;
        // The first word is the kind and the second the direction, and the rest are unit ids:
        // "drive north 16 18" adds 16 and 18. Several such lines are joined in file order.
        if (words >> kind >> direction && kind == "drive" && direction == "north")
            for (std::int64_t id; words >> id;) route.push_back(id);
    }
    // An empty or short route would let the loop below pass without showing much.
    ASSERT_GE(route.size(), 15u);

    GraphFilter2 filter = GraphFilter2::defualt();
    std::size_t judged = 0;
    for (const auto id : route) {
        const auto tc = store.search(id);
        if (!tc || !tc->active) continue;  // dropped before the direction step
        // Asked for the first unit as well, although that guess is not checked, because the filter
        // judges the later units by the path behind them.
        const auto guess = filter.predict(std::to_string(id));
        // Counts only units that are known and active, so the first one judged need not be the
        // first of the route. It has no unit before it to give a direction, which is why its
        // judgment flag is required instead.
        if (judged++ == 0) {
            EXPECT_TRUE(tc->judgment) << "the first unit lets the first message through";
            continue;
        }
        EXPECT_TRUE(guess == GraphFilter2::Guess::north || guess == GraphFilter2::Guess::both)
            << id;
        // Where the data gives a direction, it must agree with the filter's guess. A unit without
        // one is accepted only if it is an off-ramp.
        if (tc->direction())
            EXPECT_TRUE(*tc->direction() == guess.direction()) << id;
        else
            EXPECT_TRUE(isOffRamp(*tc)) << id;
    }
    const auto last = store.search(route.back());
    ASSERT_TRUE(last);
    EXPECT_TRUE(isOffRamp(*last));
}

}  // namespace
}  // namespace vellble
