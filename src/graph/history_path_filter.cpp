/*
 * Judges whether a newly sighted unit plausibly follows from those seen before, using a directed
 * graph of mainlines and ramps. The graph is built from the tables below, with each edge's weight
 * carrying its direction of travel. A prediction tries to extend the paths in the history to the
 * new unit within a hop limit and without a direct reversal of direction. If none can grow, the
 * unit either starts a path or is turned down. Predictions change the history, so the order of
 * calls affects later answers.
 */
#include "vellble/graph/history_path_filter.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <ranges>
#include <unordered_set>
#include <utility>

#include "edge_chain.hpp"

namespace vellble {
namespace {

// The northbound mainline in travel order; the southbound mainline is the same
// units in reverse.
constexpr std::array<std::int64_t, 60> graphDataNorth = {
    16,  120, 17,  119, 18,  184, 180, 30,  117, 170, 116, 31,  187, 43,  183,
    114, 44,  113, 45,  63,  160, 111, 157, 64,  110, 65,  109, 66,  108, 67,
    107, 68,  106, 69,  105, 70,  104, 71,  103, 72,  73,  102, 101, 155, 177,
    99,  79,  98,  80,  97,  81,  96,  95,  82,  83,  179, 152, 86,  185, 186};

// Ramp and branch chains, each in travel order.
const std::initializer_list<std::initializer_list<std::int64_t>> graphData = {
    {2, 3, 4, 5, 6, 16, 17},
    {8, 9, 10, 11, 12, 13, 16, 17},
    {14, 15, 16, 17},
    {24, 25, 26, 27, 28, 29, 30, 170},
    {20, 26, 27, 28, 29, 30, 170},
    {22, 26, 27, 28, 29, 30, 170},
    {33, 37, 38, 39, 40, 41, 42, 43, 44},
    {35, 37, 38, 39, 40, 41, 42, 43, 44},
    {47, 48, 49, 50, 51, 53, 54, 55, 56, 62, 63, 157},
    {58, 59, 60, 61, 62, 63, 157},
    {164, 163, 162, 161, 160, 157},
    {167, 166, 162, 161, 160, 157},
    {77, 78, 155, 79},
    {75, 78, 155, 79},
    {77, 78, 177, 101},
    {75, 78, 177, 101},
    {124, 88, 90, 91, 92, 93, 94, 179, 95},
    {122, 123, 124, 126, 127, 185, 86},
    {130, 132, 186, 86},
    {180, 171},
    {187, 169},
    {45, 158},
    {73, 156},
    {83, 154},
    {152, 151},
    {120, 172},
    {117, 173},
    {183, 174},
    {111, 175},
    {99, 176},
    {86, 178},
};

// Path::next passes these weights to Tag::gen, so the north and south values have to equal the raw
// values of those tags; a weight that matches neither reads as normal.
constexpr std::int64_t rampWeight = 0;
constexpr std::int64_t northWeight = 1;
constexpr std::int64_t southWeight = -1;

// The edges between consecutive units of a chain, with the given weight.
template <class Numbers>
void generateEdge(std::vector<GraphEdge>& edges, const Numbers& nodes, std::int64_t weight) {
    std::vector<std::string> names;
    names.reserve(std::size(nodes));
    for (std::int64_t n : nodes) names.push_back(std::to_string(n));
    graph_detail::appendChain(edges, names, weight);
}

}  // namespace

std::string_view name(GraphFilter::PredictGuess guess) {
    switch (guess) {
        case GraphFilter::PredictGuess::unknownNode:
            return "unknownNode";
        case GraphFilter::PredictGuess::notFindPath:
            return "notFindPath";
        case GraphFilter::PredictGuess::newNode:
            return "newNode";
        case GraphFilter::PredictGuess::yes:
            return "yes";
    }
    return "unknownNode";
}

GraphFilter::Tag GraphFilter::Tag::gen(std::int64_t raw) {
    if (raw == north.rawValue()) return north;
    if (raw == south.rawValue()) return south;
    return normal;
}

std::optional<GraphFilter::Tag> GraphFilter::Tag::nextTag(std::int64_t weight) const {
    return nextTag(std::optional<Tag>{gen(weight)});
}

// Only a direct switch between north and south is refused. The result is the step's own tag, not a
// memory of the earlier direction: north followed by a ramp edge gives normal, and from normal a
// southbound step is accepted.
std::optional<GraphFilter::Tag> GraphFilter::Tag::nextTag(std::optional<Tag> step) const {
    if (!step) return std::nullopt;
    if (*this == north && *step == south) return std::nullopt;
    if (*this == south && *step == north) return std::nullopt;
    return step;
}

std::string_view GraphFilter::Tag::name() const {
    switch (value_) {
        case Value::north:
            return "north";
        case Value::normal:
            return "normal";
        case Value::south:
            return "south";
    }
    return "normal";
}

// Works on a copy, so a failed or unused extension leaves the stored path as it was. Units passed
// over between the old end and `id` are not added to `nodes`.
std::optional<GraphFilter::Path> GraphFilter::Path::next(std::string_view id,
                                                         const Graph& graph) const {
    const auto edges = graph.breadthFirstSearch(end, id);
    if (edges.empty() || edges.size() > HOPPING_LIMIT) return std::nullopt;
    // Only the first edge of the route decides the direction; the weights of later hops are not
    // looked at.
    const auto newTag = tag.nextTag(edges.front().weight);
    if (!newTag) return std::nullopt;
    Path extended = *this;
    extended.nodes.emplace_back(id);
    extended.end = std::string(id);
    extended.tag = *newTag;
    return extended;
}

// A path survives one miss: a count of 0 becomes 1, and a path already at 1 is dropped. Growing
// does not reset the count, so misses add up over the path's whole life.
std::optional<GraphFilter::Path> GraphFilter::Path::deprecate() const {
    if (missCount + 1 > 1) return std::nullopt;
    Path aged = *this;
    ++aged.missCount;
    return aged;
}

std::vector<GraphFilter::Path> GraphFilter::History::find(std::string_view id,
                                                          const Graph& graph) const {
    std::vector<Path> continued;
    for (const auto& [key, path] : paths)
        if (auto extended = path.next(id, graph)) continued.push_back(std::move(*extended));
    return continued;
}

Graph GraphFilter::graph() {
    std::vector<GraphEdge> edges;
    // Chains that share a tail repeat its edges: 26 -> 27 comes from three ramp chains and is
    // reduced to one edge below.
    for (const auto& chain : graphData) generateEdge(edges, chain, rampWeight);
    generateEdge(edges, graphDataNorth, northWeight);
    const std::vector<std::int64_t> graphDataSouth(graphDataNorth.rbegin(), graphDataNorth.rend());
    generateEdge(edges, graphDataSouth, southWeight);

    // Exact duplicates (same ends and weight) count once; the first occurrence
    // keeps its place, so parallel edges of different weight (185 -> 86 as a
    // ramp and as southbound mainline) are always added in the same order.
    std::unordered_set<GraphEdge> seen;
    std::vector<GraphEdge> distinct;
    // The set takes its own copy of the edge, so moving the original out afterwards leaves the
    // set's entry intact.
    for (auto& edge : edges)
        if (seen.insert(edge).second) distinct.push_back(std::move(edge));
    return graph_detail::graphFromEdges(distinct);
}

GraphFilter::GraphFilter(Graph unitGraph) : graph_(std::move(unitGraph)) {}

GraphFilter& GraphFilter::defualt() {
    // Built on first use and then shared, history included. predict() changes that history without
    // a lock, so callers on several threads have to take turns.
    static GraphFilter shared;
    return shared;
}

// On a fresh history with the graph built above, 16 gives newNode and 120 then gives yes, going
// north. Another 16 would need the southbound edge, so no path grows, and since 16 is among the
// last two of the trail the answer is notFindPath. An unknown unit or a notFindPath leaves the
// history unchanged.
GraphFilter::PredictGuess GraphFilter::predict(std::string_view id) {
    if (!graph_.contains(id)) return PredictGuess::unknownNode;

    std::vector<Path> continued = history.find(id, graph_);
    if (continued.empty()) {
        // A unit among the last two of the trail starts no new path.
        const auto& trail = history.fullPath;
        // The minimum keeps the iterator from going before the beginning while the trail holds
        // fewer than two units.
        const auto recent =
            trail.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(trail.size(), 2));
        if (std::find(recent, trail.end(), id) != trail.end()) return PredictGuess::notFindPath;

        std::string key(id);
        // Other paths are neither aged nor removed here; only an older path with the same start is
        // replaced.
        history.paths.insert_or_assign(key, Path{key, {key}, key, 0, Tag::normal});
        history.fullPath.push_back(std::move(key));
        return PredictGuess::newNode;
    }

    // Every path sits out this prediction; those that grew are put back below
    // with the miss count they had.
    std::map<std::string, Path, std::less<>> aged;
    for (const auto& [key, path] : history.paths)
        if (auto kept = path.deprecate()) aged.emplace(key, std::move(*kept));
    history.paths = std::move(aged);

    history.fullPath.emplace_back(id);
    history.adoptPath.emplace_back(id);
    // Has to come after the aging: a path that grew with a miss count of 1 was just dropped from
    // the map and returns here still at 1, while one at 0 overwrites its aged copy.
    for (auto& path : continued) history.paths.insert_or_assign(path.start, std::move(path));
    return PredictGuess::yes;
}

}  // namespace vellble
