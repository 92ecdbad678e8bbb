#pragma once

// Sequences of unit identifiers with the outcome expected after each one, shared
// by the library tests and the command-line tests of both direction filters.

#include <cstdint>
#include <string>
#include <vector>

namespace vellble::test {

struct Graph2Step {
    std::string id;
    std::string guess;
    std::string n;  // latest.n afterwards
    std::string s;  // latest.s afterwards
    std::int64_t wrongCountN;
    std::int64_t wrongCountS;
    std::string entry;  // what the step appends to fullPath
};

struct Graph2Sequence {
    std::string name;
    std::vector<Graph2Step> steps;
};

// Each sequence starts on a fresh filter.
inline const std::vector<Graph2Sequence> graph2Sequences = {
    {"unknownUnitChangesNothing",
     {{"999", "unknownNode", "0", "0", 0, 0, "999_x"},
      {"16", "notFindPath", "16", "0", 1, 0, "16_x"},
      {"abc", "unknownNode", "16", "0", 1, 0, "abc_x"},
      {"0", "unknownNode", "16", "0", 1, 0, "0_x"},
      {"18", "north", "18", "18", 0, 0, "18_北"}}},
    // North anchor 18; then three misses from unit 2, the third re-anchoring.
    {"thirdMissReanchors",
     {{"16", "notFindPath", "16", "0", 1, 0, "16_x"},
      {"18", "north", "18", "18", 0, 0, "18_北"},
      {"2", "notFindPath", "18", "18", 1, 0, "2_x"},
      {"2", "notFindPath", "18", "18", 2, 0, "2_x"},
      {"2", "notFindPath", "2", "18", 3, 0, "2_x"}}},
    // The first unit is a miss too, so two further misses re-anchor; the new
    // anchor then confirms its downstream neighbour.
    {"reanchoredUnitConfirmsNext",
     {{"16", "notFindPath", "16", "0", 1, 0, "16_x"},
      {"2", "notFindPath", "16", "0", 2, 0, "2_x"},
      {"3", "notFindPath", "3", "0", 3, 0, "3_x"},
      {"4", "north", "4", "0", 0, 0, "4_北"},
      {"8", "notFindPath", "4", "0", 1, 0, "8_x"}}},
    // Five edges downstream is a miss; six (both branches from 8) as well.
    {"fiveEdgesIsAMiss",
     {{"2", "notFindPath", "2", "0", 1, 0, "2_x"},
      {"16", "notFindPath", "2", "0", 2, 0, "16_x"},
      {"8", "notFindPath", "8", "0", 3, 0, "8_x"},
      {"16", "notFindPath", "16", "0", 4, 0, "16_x"},
      {"184", "notFindPath", "184", "184", 5, 1, "184_x"}}},
    // The south anchor 45 is 11 edges from 18 and keeps its place; the north
    // success clears both counters.
    {"successInOneClearsBoth",
     {{"16", "notFindPath", "16", "0", 1, 0, "16_x"},
      {"45", "notFindPath", "16", "45", 2, 1, "45_x"},
      {"18", "north", "18", "45", 0, 0, "18_北"}}},
    // Going south: the north graph misses every time, but each south success
    // clears its counter, so the north anchor never moves. Units missing from
    // the north (172) or south (16) graph leave that direction alone.
    {"missesInOneGraphOnly",
     {{"18", "notFindPath", "18", "18", 1, 1, "18_x"},
      {"119", "south", "18", "119", 0, 0, "119_南"},
      {"17", "south", "18", "17", 0, 0, "17_南"},
      {"120", "south", "18", "120", 0, 0, "120_南"},
      {"16", "notFindPath", "18", "120", 1, 0, "16_x"},
      {"172", "south", "18", "172", 0, 0, "172_南"}}},
    // Units on a stretch both graphs share, then a fork: 152 is 5 edges from 90
    // in the north graph and unreachable from it in the south graph.
    {"unitsOfBothGraphs",
     {{"122", "notFindPath", "122", "122", 1, 1, "122_x"},
      {"123", "both", "123", "123", 0, 0, "123_北南"},
      {"124", "both", "124", "124", 0, 0, "124_北南"},
      {"88", "both", "88", "88", 0, 0, "88_北南"},
      {"90", "both", "90", "90", 0, 0, "90_北南"},
      {"152", "notFindPath", "90", "90", 1, 1, "152_x"},
      {"94", "both", "94", "94", 0, 0, "94_北南"},
      {"152", "north", "152", "94", 0, 0, "152_北"},
      {"179", "south", "152", "179", 0, 0, "179_南"}}},
    // 177 to 101 runs through the three virtual vertices (4 edges); a virtual
    // vertex can be an anchor like any other.
    {"virtualVerticesInSouth",
     {{"177", "notFindPath", "0", "177", 0, 1, "177_x"},
      {"101", "south", "0", "101", 0, 0, "101_南"},
      {"78", "notFindPath", "78", "101", 1, 1, "78_x"},
      {"177", "notFindPath", "78", "101", 1, 2, "177_x"},
      {"101vNode2", "notFindPath", "78", "101vNode2", 1, 3, "101vNode2_x"},
      {"102", "south", "78", "102", 0, 0, "102_南"}}},
};

struct HistoryStep {
    std::string id;
    std::string guess;
    std::vector<std::string> paths;  // keys of the live paths afterwards, ascending
};

struct HistorySequence {
    std::string name;
    std::vector<HistoryStep> steps;
};

// Each sequence starts on a fresh filter. fullPath gains the unit of every
// newNode and yes step, adoptPath that of every yes step.
inline const std::vector<HistorySequence> historySequences = {
    {"northPathRefusesSouthStep",
     {{"999", "unknownNode", {}},
      {"16", "newNode", {"16"}},
      {"120", "yes", {"16"}},
      {"16", "notFindPath", {"16"}},
      {"999", "unknownNode", {"16"}}}},
    {"rampStepThenTwoEdgesBack",
     {{"16", "newNode", {"16"}}, {"17", "yes", {"16"}}, {"16", "notFindPath", {"16"}}}},
    // 119 is two edges beyond 16: it starts a path of its own.
    {"hoppingLimitIsOneEdge",
     {{"16", "newNode", {"16"}}, {"119", "newNode", {"119", "16"}}, {"18", "yes", {"119", "16"}}}},
    // Path 2 sits out two extensions of path 8 and is dropped.
    {"idlePathDroppedOnSecondSitOut",
     {{"2", "newNode", {"2"}},
      {"8", "newNode", {"2", "8"}},
      {"9", "yes", {"2", "8"}},
      {"10", "yes", {"8"}}}},
    // Path 8 sits out once, then grows: growing keeps its count, so the next
    // sit-out drops it.
    {"extensionKeepsMissCount",
     {{"2", "newNode", {"2"}},
      {"8", "newNode", {"2", "8"}},
      {"3", "yes", {"2", "8"}},
      {"9", "yes", {"2", "8"}},
      {"4", "yes", {"2"}},
      {"10", "newNode", {"10", "2"}}}},
    // Southbound mainline, a ramp edge (185 -> 86 also exists as a ramp) and on.
    {"southMainlineAndRamp",
     {{"186", "newNode", {"186"}},
      {"185", "yes", {"186"}},
      {"86", "yes", {"186"}},
      {"152", "yes", {"186"}},
      {"151", "yes", {"186"}}}},
    // A unit repeated right after it started a path is not a new path.
    {"repeatedUnitIsNotNew",
     {{"45", "newNode", {"45"}}, {"45", "notFindPath", {"45"}}, {"158", "yes", {"45"}}}},
};

}  // namespace vellble::test
