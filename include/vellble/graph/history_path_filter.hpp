#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellble/export.hpp"
#include "vellble/graph/graph.hpp"

namespace vellble {

// A path-based direction filter over one graph of all units, whose edge
// weights say whether a step runs along the northbound mainline (1), the
// southbound mainline (-1) or a ramp or branch (0).
//
// It keeps every candidate path the heard units could form, extends a path
// only by a direct neighbour whose direction does not contradict the path's
// direction so far, and ages out paths that stop growing. Not thread-safe; use
// one filter from one thread at a time.
class VELLBLE_EXPORT GraphFilter {
  public:
    using Edge = GraphEdge;

    // The direction a path has taken so far.
    class Tag {
      public:
        enum class Value : std::int8_t { north = 1, normal = 0, south = -1 };

        static const Tag north;
        static const Tag normal;
        static const Tag south;

        constexpr Tag(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor)

        // The tag whose raw value is `raw`; normal for any other integer.
        static Tag gen(std::int64_t raw);

        // The tag after a step with edge weight `weight`: the step's own tag,
        // or nothing when it runs against this tag's direction (north after
        // south or south after north). A ramp step (normal) is always allowed.
        std::optional<Tag> nextTag(std::int64_t weight) const;
        // The same for a step whose tag is already known; nothing for nothing.
        std::optional<Tag> nextTag(std::optional<Tag> step) const;

        constexpr Value value() const { return value_; }
        constexpr std::int64_t rawValue() const { return static_cast<std::int64_t>(value_); }
        std::string_view name() const;

        friend constexpr bool operator==(Tag, Tag) = default;

      private:
        Value value_;
    };

    enum class PredictGuess { unknownNode, notFindPath, newNode, yes };

    struct Path {
        std::string start;               // the first unit, also the path's key
        std::vector<std::string> nodes;  // all units in order, start first
        std::string end;                 // the last unit
        int missCount = 0;               // predictions sat out while others grew; 0 or 1
        Tag tag = Tag::normal;

        // This path extended by `id`, or nothing when `id` is not a direct
        // neighbour of the path's end or its step contradicts the tag.
        std::optional<Path> next(std::string_view id, const Graph& graph) const;
        // This path having sat out one more prediction, or nothing when that
        // would make it sit out a second one.
        std::optional<Path> deprecate() const;

        friend bool operator==(const Path&, const Path&) = default;

      private:
        static constexpr std::size_t HOPPING_LIMIT = 1;
    };

    struct History {
        std::vector<std::string> fullPath;               // units that started or extended a path
        std::vector<std::string> adoptPath;              // units that extended at least one path
        std::map<std::string, Path, std::less<>> paths;  // live candidates by start

        // Every live path extended by `id`, leaving out those it cannot extend.
        std::vector<Path> find(std::string_view id, const Graph& graph) const;
    };

    // A newly built unit graph (137 vertices, 207 distinct edges).
    static Graph graph();

    // A fresh filter with an empty history over `unitGraph`.
    explicit GraphFilter(Graph unitGraph = graph());
    GraphFilter(const GraphFilter&) = delete;
    GraphFilter& operator=(const GraphFilter&) = delete;

    // The shared filter, created on first use.
    static GraphFilter& defualt();  // kept spelling (docs/glossary.md)

    // Judges one unit identifier (decimal text) and updates the history.
    PredictGuess predict(std::string_view id);

    History history;

  private:
    Graph graph_;
};

// The case name: "unknownNode", "notFindPath", "newNode", "yes".
VELLBLE_EXPORT std::string_view name(GraphFilter::PredictGuess guess);

inline constexpr GraphFilter::Tag GraphFilter::Tag::north{Value::north};
inline constexpr GraphFilter::Tag GraphFilter::Tag::normal{Value::normal};
inline constexpr GraphFilter::Tag GraphFilter::Tag::south{Value::south};

}  // namespace vellble
