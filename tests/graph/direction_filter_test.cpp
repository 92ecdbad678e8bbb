/*
 * Drives GraphFilter2 inside the test process, so that its anchors, counters and trail can be
 * compared directly and not through the tool's output. The tests work on copies of the shared
 * filter: predict moves the state of a copy, while the two graphs behind it stay common to all
 * copies. A unit is looked up from the anchor of each direction, and the outcome decides whether
 * that anchor moves and whether the counters grow or clear. Other tests pin the guess values, the
 * text form of a path, the creation of the shared filter and the use of other graphs.
 */
#include "vellble/graph/direction_filter.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "graph/direction_cases.hpp"

namespace vellble {
namespace {

using Guess = GraphFilter2::Guess;
using Latest = GraphFilter2::Latest;
using BLEDecoder::Direction;

// Returns a copy, so predictions in a test do not reach the shared filter. The copy is fresh as
// long as no test calls predict on the shared object itself.
GraphFilter2 freshFilter() {
    return GraphFilter2::defualt();
}

// Checks the state after every step and not just at the end, because a wrong counter may show in
// the guess only some steps later, at the third miss.
TEST(GraphFilter2, SequencesFollowTheRules) {
    for (const auto& sequence : test::graph2Sequences) {
        SCOPED_TRACE(sequence.name);
        GraphFilter2 filter = freshFilter();
        std::vector<std::string> trail;
        for (const auto& step : sequence.steps) {
            SCOPED_TRACE(step.id);
            EXPECT_EQ(filter.predict(step.id).name(), step.guess);
            EXPECT_EQ(filter.latest, (Latest{step.n, step.s}));
            EXPECT_EQ(filter.wrongCountN(), step.wrongCountN);
            EXPECT_EQ(filter.wrongCountS(), step.wrongCountS);
            trail.push_back(step.entry);
            EXPECT_EQ(filter.fullPath, trail);
        }
    }
}

// latest can be written from outside. The counters still start at 0, so the single miss in the
// last two cases is no third miss and leaves the given anchor in place.
TEST(GraphFilter2, AnchorsSetByTheHost) {
    struct Case {
        Latest start;
        const char* id;
        Guess guess;
        Latest after;
        const char* entry;
    };
    const Case cases[] = {
        {{"88", "88"}, "90", Guess::both, {"90", "90"}, "90_北南"},
        {{"16", "45"}, "18", Guess::north, {"18", "45"}, "18_北"},
        {{"2", "0"}, "16", Guess::notFindPath, {"2", "0"}, "16_x"},
        // Not even a vertex: nothing moves, yet no crash.
        {{"nowhere", "0"}, "16", Guess::notFindPath, {"nowhere", "0"}, "16_x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // A new copy for each case, otherwise misses would add up across the cases and re-anchor.
        GraphFilter2 filter = freshFilter();
        filter.latest = c.start;
        EXPECT_EQ(filter.predict(c.id), c.guess);
        EXPECT_EQ(filter.latest, c.after);
        EXPECT_EQ(filter.fullPath, std::vector<std::string>{c.entry});
    }
}

TEST(GraphFilter2, FreshFilterAndNilFlags) {
    GraphFilter2 filter = freshFilter();
    EXPECT_TRUE(filter.isNilN());
    EXPECT_TRUE(filter.isNilS());
    EXPECT_EQ(filter.latest, (Latest{"0", "0"}));
    EXPECT_TRUE(filter.fullPath.empty());

    // 16 is a vertex of the north graph but not of the south graph, so just the north anchor is
    // set. 18 is in both and sets the south one too, although it is a miss there.
    filter.predict("16");
    EXPECT_FALSE(filter.isNilN());
    EXPECT_TRUE(filter.isNilS());
    filter.predict("18");
    EXPECT_FALSE(filter.isNilS());
}

// reset clears fullPath and sets both anchors back to "0", yet leaves the miss counters. Code that
// needs counters at zero has to take a new copy instead.
TEST(GraphFilter2, ResetForgetsAnchorsAndTrailButKeepsCounters) {
    GraphFilter2 filter = freshFilter();
    filter.predict("16");  // north miss 1
    filter.reset();
    EXPECT_TRUE(filter.fullPath.empty());
    EXPECT_EQ(filter.latest, (Latest{"0", "0"}));
    EXPECT_EQ(filter.wrongCountN(), 1);

    // Counting goes on from the kept counter.
    EXPECT_EQ(filter.predict("17"), Guess::notFindPath);
    // With no anchor in either graph 17 becomes the anchor of both at once, and the miss raises
    // the counters from 1 and 0 to 2 and 1.
    EXPECT_EQ(filter.latest, (Latest{"17", "17"}));
    EXPECT_EQ(filter.wrongCountN(), 2);
    EXPECT_EQ(filter.wrongCountS(), 1);
    EXPECT_EQ(filter.predict("119"), Guess::north);
    // The north graph leads from 17 to 119, the south graph the other way round. So only the north
    // anchor moves, while the success clears both counters.
    EXPECT_EQ(filter.latest, (Latest{"119", "17"}));
    EXPECT_EQ(filter.wrongCountN(), 0);
    EXPECT_EQ(filter.wrongCountS(), 0);

    // After a reset a unit right downstream of the old anchor confirms nothing.
    filter.predict("18");
    filter.reset();
    EXPECT_EQ(filter.predict("184"), Guess::notFindPath);
    EXPECT_EQ(filter.fullPath, std::vector<std::string>{"184_x"});
    // 184 was a miss but became the new anchor, which is why its neighbour 180 is confirmed now.
    EXPECT_EQ(filter.predict("180"), Guess::north);
}

// Pins raw values and names. isAvail holds for exactly the three guesses that carry a direction.
TEST(GraphFilter2, GuessProperties) {
    struct Case {
        Guess guess;
        std::int64_t raw;
        const char* name;
        bool isAvail;
        Direction::Value direction;
    };
    const Case cases[] = {
        {Guess::unknownNode, 0, "unknownNode", false, Direction::Value::unknown},
        {Guess::notFindPath, 1, "notFindPath", false, Direction::Value::unknown},
        {Guess::newNode, 2, "newNode", false, Direction::Value::unknown},
        {Guess::south, 3, "south", true, Direction::Value::south},
        {Guess::north, 4, "north", true, Direction::Value::north},
        {Guess::both, 5, "both", true, Direction::Value::both},
    };
    // A failed insert would mean that two guesses compare equal; this also exercises the hash.
    std::unordered_set<Guess> distinct;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.guess.rawValue(), c.raw);
        EXPECT_EQ(c.guess.name(), c.name);
        EXPECT_EQ(c.guess.isAvail(), c.isAvail);
        EXPECT_EQ(c.guess.direction().value(), c.direction);
        EXPECT_TRUE(distinct.insert(c.guess).second);
    }
    EXPECT_NE(Guess::south, Guess::north);
}

// The tag, " : " and the units joined by ", ". Without units the separator remains, trailing blank
// included.
TEST(GraphFilter2, PathDescription) {
    using Tag = GraphFilter2::Tag;
    EXPECT_EQ((GraphFilter2::Path{{"16", "120", "17"}, Tag::north}).description(),
              "north : 16, 120, 17");
    EXPECT_EQ((GraphFilter2::Path{{"88"}, Tag::both}).description(), "both : 88");
    EXPECT_EQ((GraphFilter2::Path{{}, Tag::unknown}).description(), "unknown : ");
}

TEST(GraphFilter2, CopiesShareTheGraphsButNotTheirState) {
    GraphFilter2 copy = GraphFilter2::defualt();
    // Equal addresses show that a copy refers to the same graph object and does not duplicate its
    // vertices.
    EXPECT_EQ(&copy.north(), &GraphFilter2::defualt().north());
    EXPECT_EQ(&copy.south(), &GraphFilter2::defualt().south());
    EXPECT_EQ(copy.north().vertices().size(), 114u);
    EXPECT_EQ(copy.south().vertices().size(), 89u);

    copy.predict("16");
    // The prediction on the copy must leave no trace in the shared filter, which freshFilter
    // copies from.
    EXPECT_TRUE(GraphFilter2::defualt().fullPath.empty());
    EXPECT_TRUE(GraphFilter2::defualt().isNilN());
}

TEST(GraphFilter2, SharedFilterIsCreatedOnce) {
    std::vector<const GraphFilter2*> seen(8);
    std::vector<std::thread> threads;
    // Every thread writes to a slot of its own, so no lock is needed; the vector must keep its
    // size while the threads hold references into it. The slots are read after all joins.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &GraphFilter2::defualt(); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<const GraphFilter2*>(seen.begin(), seen.end()).size(), 1u);
}

// The first graph is the southbound one, as the guess and latest show. The empty north graph knows
// neither unit, so its anchor stays "0".
TEST(GraphFilter2, BuildsOverAnyPairOfGraphs) {
    auto line = std::make_shared<Graph>(std::vector<std::string>{"1", "2"});
    line->addEdge("1", "2", 1);
    GraphFilter2 filter{line, std::make_shared<const Graph>(std::vector<std::string>{})};
    // The first unit has no anchor to be reached from; it is a miss that sets the anchor for "2".
    EXPECT_EQ(filter.predict("1"), Guess::notFindPath);
    EXPECT_EQ(filter.predict("2"), Guess::south);
    EXPECT_EQ(filter.latest, (Latest{"0", "2"}));
    // A missing graph is refused at construction, not at the first predict.
    EXPECT_THROW((GraphFilter2{nullptr, line}), std::invalid_argument);
}

}  // namespace
}  // namespace vellble
