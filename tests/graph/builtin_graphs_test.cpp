/*
 * Pins down the two built-in road graphs on three levels: the edge tables, the graphs made from
 * them and the paths that searches find. The expected counts, end rows and path lengths are fixed
 * numbers, so a deliberate change to an edge table has to be carried through to each level it
 * affects.
 */
#include "vellble/graph/builtin_graphs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace vellble {
namespace {

TEST(HarcGraphs, EdgeListsAreTheTabledOnes) {
    struct Case {
        const char* name;
        const std::vector<GraphEdge>& edges;
        std::size_t count;
        GraphEdge first;
        GraphEdge last;
    };
    const Case cases[] = {
        {"north", harcNorthEdges(), 115, {"2", "3", 1}, {"94", "152", 1}},
        {"south", harcSouthEdges(), 90, {"130", "132", 1}, {"120", "172", 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This check ends the test on failure, so `front()` and `back()` are not reached with a
        // list of the wrong length.
        ASSERT_EQ(c.edges.size(), c.count);
        EXPECT_EQ(c.edges.front(), c.first);
        EXPECT_EQ(c.edges.back(), c.last);
        std::unordered_set<GraphEdge> distinct;
        for (const auto& edge : c.edges) {
            EXPECT_EQ(edge.weight, 1) << edge.from << " -> " << edge.to;
            EXPECT_NE(edge.from, edge.to);
            // `insert` reports false when an equal edge is already in the set, which is how a
            // repeated row is found.
            EXPECT_TRUE(distinct.insert(edge).second)
                << "repeated " << edge.from << " -> " << edge.to;
        }
    }
    // Spot checks inside the runs: list position 6 and the row joining 152.
    EXPECT_EQ(harcNorthEdges()[5], (GraphEdge{"8", "2", 1}));
    EXPECT_EQ(harcNorthEdges()[99], (GraphEdge{"152", "151", 1}));
    EXPECT_EQ(harcSouthEdges()[34], (GraphEdge{"101vNode1", "101vNode2", 1}));
}

TEST(HarcGraphs, VerticesAndEdgeCounts) {
    const Graph north = harcNorthGraph();
    const Graph south = harcSouthGraph();
    EXPECT_EQ(north.vertices().size(), 114u);
    // The edge counts equal the table lengths, 115 and 90, so building a graph drops no row.
    EXPECT_EQ(north.edgeCount(), 115u);
    EXPECT_EQ(south.vertices().size(), 89u);
    EXPECT_EQ(south.edgeCount(), 90u);

    struct Case {
        const char* vertex;
        bool inNorth;
        bool inSouth;
    };
    const Case cases[] = {
        {"101vNode1", false, true}, {"2", true, false},  {"86", true, true},
        {"188", true, true},        {"0", false, false}, {"999", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(north.contains(c.vertex), c.inNorth) << c.vertex;
        EXPECT_EQ(south.contains(c.vertex), c.inSouth) << c.vertex;
    }
}

TEST(HarcGraphs, SearchLengths) {
    const Graph north = harcNorthGraph();
    const Graph south = harcSouthGraph();
    struct Case {
        // The cases refer to the graphs without copying them, so `north` and `south` must outlive
        // the table.
        const Graph& graph;
        const char* from;
        const char* to;
        std::size_t edges;
    };
    // Edges run one way: "2" to "16" takes five, but the way back gives 0. An empty path stands
    // both for an unreachable target and for a vertex the graph lacks, such as "999". The lengths
    // also add up: "8" to "16" is six, the edge from "8" to "2" plus those five, and "78" to "101"
    // is 1 + 4 by way of "177".
    const Case cases[] = {
        {north, "2", "16", 5},   {north, "16", "18", 4},  {north, "16", "184", 5},
        {north, "8", "16", 6},   {north, "16", "2", 0},   {north, "999", "16", 0},
        {north, "0", "16", 0},   {north, "16", "999", 0}, {south, "177", "101", 4},
        {south, "78", "177", 1}, {south, "78", "101", 5}, {south, "45", "18", 11},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.graph.breadthFirstSearch(c.from, c.to).size(), c.edges)
            << c.from << " -> " << c.to;

    const std::vector<GraphEdge> throughVirtual = {{"177", "101vNode1", 1},
                                                   {"101vNode1", "101vNode2", 1},
                                                   {"101vNode2", "101vNode3", 1},
                                                   {"101vNode3", "101", 1}};
    // Virtual nodes count like other vertices, so the three between "177" and "101" make the path
    // four edges long. Here the edges themselves and their order are compared, not just their
    // number.
    EXPECT_EQ(south.breadthFirstSearch("177", "101"), throughVirtual);
}

}  // namespace
}  // namespace vellble
