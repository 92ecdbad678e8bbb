#pragma once

#include <cstdint>
#include <iterator>
#include <ranges>
#include <string>
#include <vector>

#include "vellble/graph/graph.hpp"

namespace vellble::graph_detail {

// Appends the edges between consecutive entries of a chain of units given in
// travel order: n entries give n - 1 edges, each with `weight`.
template <std::ranges::forward_range Chain>
void appendChain(std::vector<GraphEdge>& edges, const Chain& chain, std::int64_t weight) {
    auto it = std::ranges::begin(chain);
    const auto end = std::ranges::end(chain);
    if (it == end) return;
    for (auto next = std::next(it); next != end; it = next++)
        edges.push_back(GraphEdge{std::string(*it), std::string(*next), weight});
}

// A graph whose vertices are the ends of `edges` and whose edges are `edges`,
// added in list order.
Graph graphFromEdges(const std::vector<GraphEdge>& edges);

}  // namespace vellble::graph_detail
