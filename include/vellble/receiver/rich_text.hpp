#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vellble/export.hpp"
#include "vellble/platform/image.hpp"

namespace vellble {

// A line of display text: runs of plain text and inline images, in order. How a
// host draws it is its own business.
struct VELLBLE_EXPORT RichText {
    // Where an inline image is drawn, in display points relative to the text
    // baseline (a negative y lowers it).
    struct Bounds {
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;
        friend bool operator==(const Bounds&, const Bounds&) = default;
    };
    struct Attachment {
        Image image;
        Bounds bounds;
        friend bool operator==(const Attachment&, const Attachment&) = default;
    };
    using Run = std::variant<std::string, Attachment>;

    std::vector<Run> runs;

    RichText() = default;
    explicit RichText(std::string text) { append(std::move(text)); }

    void append(std::string text) { runs.emplace_back(std::move(text)); }
    void append(Attachment attachment) { runs.emplace_back(std::move(attachment)); }

    // The text runs joined, images left out.
    std::string string() const;

    friend bool operator==(const RichText&, const RichText&) = default;
};

}  // namespace vellble
