/*
 * Builds a graph from a list of edges in two passes, vertices first, because addEdge() throws on a
 * name the graph does not have.
 */
#include "edge_chain.hpp"

namespace vellble::graph_detail {

Graph graphFromEdges(const std::vector<GraphEdge>& edges) {
    std::vector<std::string> vertices;
    vertices.reserve(edges.size() * 2);
    for (const auto& edge : edges) {
        vertices.push_back(edge.from);
        vertices.push_back(edge.to);
    }
    Graph graph{vertices};  // repeated names count once
    for (const auto& edge : edges) graph.addEdge(edge.from, edge.to, edge.weight);
    return graph;
}

}  // namespace vellble::graph_detail
