/*
 * Tests GraphFilter, which follows several candidate paths at once instead of one anchor per
 * direction. A unit one edge beyond the end of a live path extends it; otherwise it may start a
 * path of its own. Paths that are not extended collect misses and are dropped at the second one.
 * The weight of an edge gives the tag that decides which step a path may take next. The tests
 * cover the graph, whole sequences, and then the single rules for extending, ageing and tagging.
 */
#include "vellble/graph/history_path_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "graph/direction_cases.hpp"

namespace vellble {
namespace {

using Tag = GraphFilter::Tag;
using PredictGuess = GraphFilter::PredictGuess;
using Path = GraphFilter::Path;

// Lists the start units of the live paths in the order of the container. The expected lists are
// sorted as text, not as numbers: "10" and "119" come before "2".
std::vector<std::string> keys(const GraphFilter::History& history) {
    std::vector<std::string> result;
    for (const auto& entry : history.paths) result.push_back(entry.first);
    return result;
}

// Pins the size of the graph and the meaning of its weights: 1 is a northbound step, -1 a
// southbound one, 0 a ramp. A pair of units can be linked both ways, as 16 and 120 are, with
// opposite signs.
TEST(GraphFilter, UnitGraph) {
    const Graph graph = GraphFilter::graph();
    EXPECT_EQ(graph.vertices().size(), 137u);
    EXPECT_EQ(graph.edgeCount(), 207u);
    struct Case {
        const char* from;
        const char* to;
        std::vector<GraphEdge> path;
    };
    const Case cases[] = {
        {"16", "120", {{"16", "120", 1}}},
        {"120", "16", {{"120", "16", -1}}},
        {"16", "17", {{"16", "17", 0}}},
        // The ramp edge is listed before the southbound mainline edge.
        {"185", "86", {{"185", "86", 0}}},
        {"101vNode1", "101", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(graph.breadthFirstSearch(c.from, c.to), c.path) << c.from << " -> " << c.to;
}

// Builds the expected trails from the guesses: newNode adds to fullPath, yes adds to both, and the
// other guesses add to neither.
TEST(GraphFilter, SequencesFollowTheRules) {
    for (const auto& sequence : test::historySequences) {
        SCOPED_TRACE(sequence.name);
        GraphFilter filter;
        std::vector<std::string> fullPath;
        std::vector<std::string> adoptPath;
        for (const auto& step : sequence.steps) {
            SCOPED_TRACE(step.id);
            EXPECT_EQ(name(filter.predict(step.id)), step.guess);
            if (step.guess == "newNode" || step.guess == "yes") fullPath.push_back(step.id);
            if (step.guess == "yes") adoptPath.push_back(step.id);
            EXPECT_EQ(filter.history.fullPath, fullPath);
            EXPECT_EQ(filter.history.adoptPath, adoptPath);
            EXPECT_EQ(keys(filter.history), step.paths);
        }
    }
}

// Follows three paths through their counts. 3 extends path 2, so 8 has its first miss; 16 starts a
// path, which costs the others nothing; 120 extends 16, which gives 2 its first miss and 8 its
// second.
TEST(GraphFilter, PathsRecordTheirUnitsTagAndMisses) {
    GraphFilter filter;
    filter.predict("2");
    filter.predict("8");
    filter.predict("3");
    filter.predict("16");  // from 3 two edges away: a new path, 2 and 8 stay
    ASSERT_EQ(keys(filter.history), (std::vector<std::string>{"16", "2", "8"}));
    filter.predict("120");  // grows 16 northwards; 2 and 8 sit out

    const auto& paths = filter.history.paths;
    // The fields are the start unit, the units so far, the last unit, the misses and the tag. The
    // key in the map is the start unit and does not change as the path grows.
    EXPECT_EQ(paths.at("16"), (Path{"16", {"16", "120"}, "120", 0, Tag::north}));
    EXPECT_EQ(paths.at("2"), (Path{"2", {"2", "3"}, "3", 1, Tag::normal}));
    ASSERT_EQ(keys(filter.history), (std::vector<std::string>{"16", "2"}));  // 8 sat out twice
}

// next returns a longer path or nothing. It leaves the path it is called on unchanged, so the
// three paths here can serve several cases.
TEST(GraphFilter, PathNext) {
    const Graph graph = GraphFilter::graph();
    // Starts with one miss so that the comparison below can show that an extension carries the
    // count over and does not reset it.
    const Path at16{"16", {"16"}, "16", 1, Tag::normal};
    const Path north120{"16", {"16", "120"}, "120", 0, Tag::north};
    const Path south17{"119", {"119", "17"}, "17", 0, Tag::south};
    struct Case {
        const char* name;
        // A reference, so the paths above have to outlive the table.
        const Path& path;
        const char* id;
        std::optional<Tag> tag;  // nothing: no extension
    };
    const Case cases[] = {
        {"northbound step", at16, "120", Tag::north},
        {"ramp step", at16, "17", Tag::normal},
        {"two edges away", at16, "119", std::nullopt},
        {"no path", at16, "2", std::nullopt},
        {"not a vertex", at16, "999", std::nullopt},
        {"same unit", at16, "16", std::nullopt},
        {"south step on a north path", north120, "16", std::nullopt},
        {"north step on a north path", north120, "17", Tag::north},
        {"north step on a south path", south17, "119", std::nullopt},
        {"south step on a south path", south17, "120", Tag::south},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto next = c.path.next(c.id, graph);
        // Has to stop the test on a mismatch: the lines below read both optionals and may do so
        // only when both are filled.
        ASSERT_EQ(next.has_value(), c.tag.has_value());
        if (!next) continue;
        auto nodes = c.path.nodes;
        nodes.push_back(c.id);
        // Start and miss count are taken over, the new unit is appended and becomes the last one,
        // and the tag is that of the new step.
        EXPECT_EQ(*next, (Path{c.path.start, nodes, c.id, c.path.missCount, *c.tag}));
    }
}

// deprecate returns a copy with one more miss, or nothing when the path is to be dropped: 0
// becomes 1, and a path that already has 1 yields no result.
TEST(GraphFilter, PathDeprecate) {
    const Path fresh{"16", {"16"}, "16", 0, Tag::normal};
    const auto once = fresh.deprecate();
    ASSERT_TRUE(once.has_value());
    EXPECT_EQ(*once, (Path{"16", {"16"}, "16", 1, Tag::normal}));
    EXPECT_FALSE(once->deprecate().has_value());
}

// gen turns a weight into a tag, with normal for everything but 1 and -1. nextTag refuses just the
// direct change between north and south.
TEST(GraphFilter, TagGenAndNextTag) {
    struct GenCase {
        std::int64_t raw;
        Tag tag;
    };
    const GenCase gens[] = {
        {1, Tag::north}, {0, Tag::normal}, {-1, Tag::south}, {2, Tag::normal}, {-7, Tag::normal}};
    for (const auto& c : gens) EXPECT_EQ(Tag::gen(c.raw), c.tag) << c.raw;

    struct NextCase {
        Tag from;
        std::int64_t weight;
        std::optional<Tag> next;
    };
    // A ramp step takes a path back to normal, from where both directions are open again: north,
    // then 0, then -1 ends as south, while north followed by -1 is refused.
    const NextCase nexts[] = {
        {Tag::normal, 1, Tag::north},  {Tag::normal, 0, Tag::normal},
        {Tag::normal, -1, Tag::south}, {Tag::north, 1, Tag::north},
        {Tag::north, 0, Tag::normal},  {Tag::north, -1, std::nullopt},
        {Tag::south, 1, std::nullopt}, {Tag::south, 0, Tag::normal},
        {Tag::south, -1, Tag::south},  {Tag::north, 5, Tag::normal},
    };
    for (const auto& c : nexts) {
        EXPECT_EQ(c.from.nextTag(c.weight), c.next) << c.from.name() << " + " << c.weight;
        // The overload that takes a tag must agree with the one that takes a weight.
        EXPECT_EQ(c.from.nextTag(std::optional<Tag>{Tag::gen(c.weight)}), c.next);
    }
    // No tag for the step means no next tag, whatever the path had before.
    EXPECT_EQ(Tag::north.nextTag(std::optional<Tag>{}), std::nullopt);
    EXPECT_EQ(Tag::north.rawValue(), 1);
    EXPECT_EQ(Tag::south.rawValue(), -1);
}

// The weight is part of an edge's identity. Of the three edges two are the same, so two remain;
// without the weight the ramp and the mainline edge from 185 to 86 would fall together.
TEST(GraphFilter, EdgeEqualityAndHash) {
    std::unordered_set<GraphFilter::Edge> edges{
        {"185", "86", 0}, {"185", "86", -1}, {"185", "86", 0}};
    EXPECT_EQ(edges.size(), 2u);
    EXPECT_NE((GraphFilter::Edge{"1", "2", 0}), (GraphFilter::Edge{"2", "1", 0}));
}

TEST(GraphFilter, SharedFilterIsCreatedOnce) {
    std::vector<GraphFilter*> seen(8);
    std::vector<std::thread> threads;
    // Each thread fills its own slot, and the joins come before the slots are compared, so the
    // test itself has no data race.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &GraphFilter::defualt(); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<GraphFilter*>(seen.begin(), seen.end()).size(), 1u);
    // Uses an id outside the graph because such a step adds no path and no trail entry, which
    // leaves the shared filter as it was.
    EXPECT_EQ(GraphFilter::defualt().predict("999"), PredictGuess::unknownNode);
}

}  // namespace
}  // namespace vellble
