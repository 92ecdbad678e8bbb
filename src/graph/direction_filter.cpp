/*
 * Guesses the direction of travel from a sequence of unit ids by following them through a
 * southbound and a northbound graph. predict() runs directionStep() once per graph, each with its
 * own anchor and count of misses, and combines the two results. The anchors, counts and fullPath
 * carry over between calls, so ids must arrive in the order they were met.
 */
#include "vellble/graph/direction_filter.hpp"

#include <stdexcept>
#include <utility>

#include "vellble/graph/builtin_graphs.hpp"

namespace vellble {
namespace {

std::string_view tagName(GraphFilter2::Tag tag) {
    switch (tag) {
        case GraphFilter2::Tag::south:
            return "south";
        case GraphFilter2::Tag::north:
            return "north";
        case GraphFilter2::Tag::both:
            return "both";
        case GraphFilter2::Tag::unknown:
            return "unknown";
    }
    return "unknown";
}

// A confirmation is a unit one to four edges downstream of the anchor.
constexpr std::size_t maxConfirmingEdges = 4;
// The miss that makes the count exceed this re-anchors the direction.
constexpr std::int64_t toleratedMisses = 2;

}  // namespace

std::string_view GraphFilter2::Guess::name() const {
    switch (value_) {
        case Value::unknownNode:
            return "unknownNode";
        case Value::notFindPath:
            return "notFindPath";
        case Value::newNode:
            return "newNode";
        case Value::south:
            return "south";
        case Value::north:
            return "north";
        case Value::both:
            return "both";
    }
    return "unknownNode";
}

// The guesses that name no direction all become unknown.
BLEDecoder::Direction GraphFilter2::Guess::direction() const {
    switch (value_) {
        case Value::south:
            return BLEDecoder::Direction::south;
        case Value::north:
            return BLEDecoder::Direction::north;
        case Value::both:
            return BLEDecoder::Direction::both;
        default:
            return BLEDecoder::Direction::unknown;
    }
}

std::string GraphFilter2::Path::description() const {
    std::string text(tagName(tag));
    text += " : ";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i > 0) text += ", ";
        text += nodes[i];
    }
    return text;
}

GraphFilter2::GraphFilter2(std::shared_ptr<const Graph> south, std::shared_ptr<const Graph> north)
    : south_(std::move(south)), north_(std::move(north)) {
    if (!south_ || !north_) throw std::invalid_argument("GraphFilter2 needs both graphs");
}

// Built on the first call and then shared by every caller, so ids fed in by one move the anchors
// seen by the others.
GraphFilter2& GraphFilter2::defualt() {
    static GraphFilter2 shared = [] {
        auto south = std::make_shared<const Graph>(harcSouthGraph());
        auto north = std::make_shared<const Graph>(harcNorthGraph());
        return GraphFilter2{std::move(south), std::move(north)};
    }();
    return shared;
}

// Returns whether id confirms the direction, and the anchor to use next. Ids one to four edges
// downstream confirm it and become the anchor. Otherwise the first two misses keep an existing
// anchor and the third, as 3 exceeds 2, moves it to id. Meeting the anchor itself again gives zero
// edges and so counts as a miss.
GraphFilter2::Step GraphFilter2::directionStep(const Graph& graph, const std::string& anchor,
                                               std::int64_t& wrongCount, std::string_view id,
                                               bool inGraph) {
    // No anchor ("0" is no vertex) or no path both give zero edges.
    const std::size_t edges = inGraph ? graph.breadthFirstSearch(anchor, id).size() : 0;
    bool found = false;
    if (edges >= 1 && edges <= maxConfirmingEdges) {
        wrongCount = 0;
        found = true;
    } else if (!inGraph) {
        // An id only the other graph knows is no evidence here, so neither the count nor the
        // anchor changes.
        return {false, anchor};
    } else {
        ++wrongCount;
        if (wrongCount > toleratedMisses) return {false, std::string(id)};
    }
    // The very first id in a graph becomes its anchor without confirming anything.
    if (anchor == noAnchor || found) return {found, std::string(id)};
    return {false, anchor};
}

GraphFilter2::Guess GraphFilter2::predict(std::string_view id) {
    const bool inNorth = north_->contains(id);
    const bool inSouth = south_->contains(id);
    if (!inNorth && !inSouth) {
        // The id is recorded, but anchors and counts stay as they were.
        fullPath.push_back(std::string(id) + "_x");
        return Guess::unknownNode;
    }

    auto [okN, newN] = directionStep(*north_, latest.n, wrongCountN_, id, inNorth);
    auto [okS, newS] = directionStep(*south_, latest.s, wrongCountS_, id, inSouth);
    // A confirmation in one graph also clears the misses of the other.
    if (okN || okS) {
        wrongCountS_ = 0;
        wrongCountN_ = 0;
    }
    latest = Latest{std::move(newN), std::move(newS)};

    std::string entry(id);
    Guess guess = Guess::notFindPath;
    if (okN && okS) {
        // The suffix records the result: 北 is north, 南 is south and x means no confirmation.
        entry += "_北南";
        guess = Guess::both;
    } else if (okN) {
        entry += "_北";
        guess = Guess::north;
    } else if (okS) {
        entry += "_南";
        guess = Guess::south;
    } else {
        entry += "_x";
    }
    fullPath.push_back(std::move(entry));
    return guess;
}

void GraphFilter2::reset() {
    fullPath.clear();
    latest = Latest{};
}

}  // namespace vellble
