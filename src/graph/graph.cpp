/*
 * Holds a directed graph as a list of names plus, for each name, its outgoing arcs in the order
 * they were added. Names are turned into positions on entry and back into names in the result, so
 * the search itself works on numbers. The vertices are fixed by the constructor, and edges can
 * only join those.
 */
#include "vellble/graph/graph.hpp"

#include <limits>
#include <stdexcept>

namespace vellble {

Graph::Graph(const std::vector<std::string>& vertices) {
    vertices_.reserve(vertices.size());
    for (const auto& vertex : vertices) {
        // Skipping repeats keeps index_ and vertices_ in step.
        if (index_.contains(vertex)) continue;
        index_.emplace(vertex, static_cast<Index>(vertices_.size()));
        vertices_.push_back(vertex);
    }
    arcs_.resize(vertices_.size());
}

// An unknown name gives the largest Index, which callers detect by comparing with the vertex
// count.
Graph::Index Graph::indexOf(std::string_view vertex) const {
    auto found = index_.find(vertex);
    return found == index_.end() ? std::numeric_limits<Index>::max() : found->second;
}

void Graph::addEdge(std::string_view from, std::string_view to, std::int64_t weight) {
    const Index source = indexOf(from);
    const Index target = indexOf(to);
    if (source >= vertices_.size() || target >= vertices_.size())
        throw std::invalid_argument("edge " + std::string(from) + " -> " + std::string(to) +
                                    " names a vertex the graph does not have");
    arcs_[source].push_back(Arc{target, weight});
    ++edgeCount_;
}

// Finds a path with the fewest edges; weights are copied out but not compared. Among equally short
// paths, the one reached first in arc order wins.
std::vector<GraphEdge> Graph::breadthFirstSearch(std::string_view from, std::string_view to) const {
    const Index start = indexOf(from);
    const Index goal = indexOf(to);
    const std::size_t count = vertices_.size();
    if (start >= count || goal >= count || start == goal) return {};

    // How each reached vertex was first reached: the vertex before it and the
    // position of the arc taken in that vertex's list.
    struct Reached {
        Index previous;
        std::uint32_t arc;
    };
    constexpr Index unreached = std::numeric_limits<Index>::max();
    std::vector<Reached> reached(count, Reached{unreached, 0});
    std::vector<Index> queue;
    queue.reserve(count);
    queue.push_back(start);
    // Marking the start as its own predecessor keeps the search from entering it again.
    reached[start].previous = start;

    for (std::size_t head = 0; head < queue.size() && reached[goal].previous == unreached; ++head) {
        const Index vertex = queue[head];
        const auto& out = arcs_[vertex];
        for (std::uint32_t i = 0; i < out.size(); ++i) {
            const Index next = out[i].to;
            if (reached[next].previous != unreached) continue;
            reached[next] = Reached{vertex, i};
            if (next == goal) break;
            queue.push_back(next);
        }
    }
    if (reached[goal].previous == unreached) return {};

    std::size_t length = 0;
    for (Index v = goal; v != start; v = reached[v].previous) ++length;
    std::vector<GraphEdge> path(length);
    Index v = goal;
    // The chain runs backwards from the goal, so the path is filled from its end.
    for (std::size_t i = length; i-- > 0; v = reached[v].previous) {
        const Reached& step = reached[v];
        path[i] = GraphEdge{vertices_[step.previous], vertices_[v],
                            arcs_[step.previous][step.arc].weight};
    }
    return path;
}

}  // namespace vellble
