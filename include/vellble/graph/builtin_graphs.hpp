#pragma once

#include <vector>

#include "vellble/export.hpp"
#include "vellble/graph/graph.hpp"

namespace vellble {

// The built-in maps of the freeway's roadside units, one per direction of
// travel. An edge a -> b says that a vehicle travelling in that direction that
// has passed unit a can pass unit b next; branches and joins are interchanges.
// Vertices are unit identifiers as decimal text ("2", "16", "188"); the south
// map also has the virtual vertices "101vNode1" to "101vNode3" between 177 and
// 101. Every weight is 1.

// The constant edge lists, in the order their edges are added; built once on
// first use.
VELLBLE_EXPORT const std::vector<GraphEdge>& harcNorthEdges();
VELLBLE_EXPORT const std::vector<GraphEdge>& harcSouthEdges();

// A newly built graph from the north or south list; the caller owns it.
VELLBLE_EXPORT Graph harcNorthGraph();
VELLBLE_EXPORT Graph harcSouthGraph();

}  // namespace vellble
