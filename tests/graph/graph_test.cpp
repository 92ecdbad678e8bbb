#include "vellble/graph/graph.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vellble {
namespace {

// a -> b -> d and a -> c -> d (two shortest ways), d -> e, a parallel pair
// e -> f with weights 7 then 9, and an unreachable vertex z.
Graph diamond() {
    Graph graph{{"a", "b", "c", "d", "e", "f", "z", "a"}};
    graph.addEdge("a", "b", 1);
    graph.addEdge("a", "c", 2);
    graph.addEdge("b", "d", 3);
    graph.addEdge("c", "d", 4);
    graph.addEdge("d", "e", 5);
    graph.addEdge("e", "f", 7);
    graph.addEdge("e", "f", 9);
    return graph;
}

TEST(Graph, VerticesCountOnceAndEdgesAreDirected) {
    const Graph graph = diamond();
    EXPECT_EQ(graph.vertices().size(), 7u);
    EXPECT_EQ(graph.edgeCount(), 7u);
    EXPECT_TRUE(graph.contains("z"));
    EXPECT_FALSE(graph.contains("y"));
    EXPECT_FALSE(graph.contains(""));
}

TEST(Graph, AddingAnEdgeToAMissingVertexFails) {
    Graph graph = diamond();
    EXPECT_THROW(graph.addEdge("a", "y", 1), std::invalid_argument);
    EXPECT_THROW(graph.addEdge("y", "a", 1), std::invalid_argument);
    EXPECT_EQ(graph.edgeCount(), 7u);
}

TEST(Graph, BreadthFirstSearchReturnsAFewestEdgePath) {
    struct Case {
        const char* from;
        const char* to;
        std::vector<GraphEdge> path;
    };
    const Case cases[] = {
        {"a", "b", {{"a", "b", 1}}},
        // Of two shortest ways the one through the first-added edge wins.
        {"a", "d", {{"a", "b", 1}, {"b", "d", 3}}},
        {"c", "e", {{"c", "d", 4}, {"d", "e", 5}}},
        // Of parallel edges the first-added one is taken.
        {"a", "f", {{"a", "b", 1}, {"b", "d", 3}, {"d", "e", 5}, {"e", "f", 7}}},
        // No reverse edges, no path to an isolated vertex.
        {"d", "a", {}},
        {"a", "z", {}},
        {"z", "a", {}},
        // Unknown ends and the empty path.
        {"a", "y", {}},
        {"y", "a", {}},
        {"a", "a", {}},
    };
    const Graph graph = diamond();
    for (const auto& c : cases)
        EXPECT_EQ(graph.breadthFirstSearch(c.from, c.to), c.path) << c.from << " -> " << c.to;
}

}  // namespace
}  // namespace vellble
