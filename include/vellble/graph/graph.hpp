#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vellble/export.hpp"

namespace vellble {

// One directed edge between two units: a vehicle that has passed `from` can pass
// `to` next. Equal and hashed on all three fields.
struct VELLBLE_EXPORT GraphEdge {
    std::string from;
    std::string to;
    std::int64_t weight = 0;

    friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

// A small directed graph with text vertices and integer edge weights, searched
// breadth-first. Vertices are fixed at construction; edges are only ever added.
class VELLBLE_EXPORT Graph {
  public:
    // A graph with these vertices (a repeated name counts once) and no edges.
    explicit Graph(const std::vector<std::string>& vertices);

    // Adds one directed edge from `from` to `to`; no reverse edge is added.
    // Parallel edges are kept. Throws std::invalid_argument when either end is
    // not a vertex.
    void addEdge(std::string_view from, std::string_view to, std::int64_t weight);

    const std::vector<std::string>& vertices() const { return vertices_; }
    bool contains(std::string_view vertex) const { return index_.contains(vertex); }
    std::size_t edgeCount() const { return edgeCount_; }

    // The edges of a path from `from` to `to` with the fewest edges, first edge
    // first. Edges leaving a vertex are tried in the order they were added, so
    // the first-added of several shortest paths (or parallel edges) wins.
    // Empty when there is no such path, when either end is not a vertex, and
    // when `from` equals `to` (the empty path).
    std::vector<GraphEdge> breadthFirstSearch(std::string_view from, std::string_view to) const;

  private:
    using Index = std::uint32_t;
    struct Arc {
        Index to;
        std::int64_t weight;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };

    Index indexOf(std::string_view vertex) const;

    std::vector<std::string> vertices_;
    std::unordered_map<std::string, Index, TextHash, std::equal_to<>> index_;
    std::vector<std::vector<Arc>> arcs_;  // outgoing arcs per vertex, in insertion order
    std::size_t edgeCount_ = 0;
};

}  // namespace vellble

template <>
struct std::hash<vellble::GraphEdge> {
    std::size_t operator()(const vellble::GraphEdge& edge) const noexcept {
        std::size_t seed = std::hash<std::string>{}(edge.from);
        auto mix = [&seed](std::size_t value) {
            seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        };
        mix(std::hash<std::string>{}(edge.to));
        mix(std::hash<std::int64_t>{}(edge.weight));
        return seed;
    }
};
