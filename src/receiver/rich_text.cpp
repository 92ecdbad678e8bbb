/*
 * Joins the text runs in order; runs of other kinds add nothing.
 */
#include "vellble/receiver/rich_text.hpp"

namespace vellble {

std::string RichText::string() const {
    std::string out;
    for (const Run& run : runs)
        if (const auto* text = std::get_if<std::string>(&run)) out += *text;
    return out;
}

}  // namespace vellble
