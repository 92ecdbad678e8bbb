#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vellble/common/direction.hpp"
#include "vellble/export.hpp"
#include "vellble/graph/graph.hpp"

namespace vellble {

// Guesses the direction of travel from the sequence of roadside units heard.
//
// Each prediction compares the new unit with the last unit accepted in each
// direction (its anchor): a unit one to four edges downstream of the anchor in
// that direction's graph confirms the direction and becomes the new anchor.
// Misses are counted per direction since the last success in either direction;
// the third miss in a row moves the anchor to the missed unit. A unit that is
// not in a direction's graph leaves that direction untouched.
//
// A plain value: copies share the two read-only graphs. Not thread-safe; use
// one filter from one thread at a time.
class VELLBLE_EXPORT GraphFilter2 {
  public:
    // The outcome of one prediction.
    class Guess {
      public:
        enum class Value : std::uint8_t { unknownNode, notFindPath, newNode, south, north, both };

        static const Guess unknownNode;  // a vertex of neither graph
        static const Guess notFindPath;  // known, but no direction confirmed it
        static const Guess newNode;      // never produced by this filter
        static const Guess south;
        static const Guess north;
        static const Guess both;

        constexpr Guess(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor)

        constexpr Value value() const { return value_; }
        // The case number, 0 to 5.
        constexpr std::int64_t rawValue() const { return static_cast<std::int64_t>(value_); }
        // The case name: "unknownNode", "notFindPath", ...
        std::string_view name() const;

        // True for south, north and both.
        constexpr bool isAvail() const {
            return value_ == Value::south || value_ == Value::north || value_ == Value::both;
        }
        // south, north and both map to their directions, everything else to unknown.
        BLEDecoder::Direction direction() const;

        friend constexpr bool operator==(Guess, Guess) = default;

      private:
        Value value_;
    };

    enum class Tag { south, north, both, unknown };

    struct Path {
        std::vector<std::string> nodes;
        Tag tag = Tag::unknown;

        // "north : 16, 120, 17"
        std::string description() const;
        friend bool operator==(const Path&, const Path&) = default;
    };

    // The anchor unit of each direction; "0" when a direction has none.
    struct Latest {
        std::string n = "0";
        std::string s = "0";
        friend bool operator==(const Latest&, const Latest&) = default;
    };

    // A fresh filter over the given graphs: no anchors, no misses, empty trail.
    GraphFilter2(std::shared_ptr<const Graph> south, std::shared_ptr<const Graph> north);

    // The shared filter over the built-in graphs, created on first use (the
    // south graph is built first, then the north graph). Copies of it share
    // those two graphs.
    static GraphFilter2& defualt();  // kept spelling (docs/glossary.md)

    // Judges one unit identifier (decimal text) and moves the filter on.
    Guess predict(std::string_view id);

    // Forgets the anchors and the trail; the miss counters stay as they are.
    void reset();

    bool isNilN() const { return latest.n == noAnchor; }
    bool isNilS() const { return latest.s == noAnchor; }

    std::int64_t wrongCountN() const { return wrongCountN_; }
    std::int64_t wrongCountS() const { return wrongCountS_; }
    const Graph& south() const { return *south_; }
    const Graph& north() const { return *north_; }

    // Every judged unit with its outcome, oldest first: "16_x", "18_北", "88_北南".
    std::vector<std::string> fullPath;
    Latest latest;

  private:
    static constexpr std::string_view noAnchor = "0";

    struct Step {
        bool ok;
        std::string anchor;
    };
    static Step directionStep(const Graph& graph, const std::string& anchor,
                              std::int64_t& wrongCount, std::string_view id, bool inGraph);

    std::shared_ptr<const Graph> south_;
    std::shared_ptr<const Graph> north_;
    std::int64_t wrongCountN_ = 0;
    std::int64_t wrongCountS_ = 0;
};

inline constexpr GraphFilter2::Guess GraphFilter2::Guess::unknownNode{Value::unknownNode};
inline constexpr GraphFilter2::Guess GraphFilter2::Guess::notFindPath{Value::notFindPath};
inline constexpr GraphFilter2::Guess GraphFilter2::Guess::newNode{Value::newNode};
inline constexpr GraphFilter2::Guess GraphFilter2::Guess::south{Value::south};
inline constexpr GraphFilter2::Guess GraphFilter2::Guess::north{Value::north};
inline constexpr GraphFilter2::Guess GraphFilter2::Guess::both{Value::both};

}  // namespace vellble

template <>
struct std::hash<vellble::GraphFilter2::Guess> {
    std::size_t operator()(vellble::GraphFilter2::Guess guess) const noexcept {
        return std::hash<std::int64_t>{}(guess.rawValue());
    }
};
