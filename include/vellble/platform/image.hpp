#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "vellble/export.hpp"

namespace vellble {

// What Image::load() decodes: an event pictogram is a small icon, and an image
// far larger is refused from its header rather than decoded.
struct VELLBLE_EXPORT ImageLimits {
    std::uint32_t side = 4096;                 // width and height, each
    std::uint64_t pixels = 4096ull * 4096ull;  // width times height
    std::uint64_t fileBytes = 16ull << 20;     // the PNG file
};

// A decoded image: 8-bit RGBA pixels, rows from top to bottom, no padding.
struct VELLBLE_EXPORT Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

    // The PNG file at `file`, decoded; nothing when the file is missing, cannot
    // be read, is no regular file (a link is not followed), is not a PNG image
    // or is beyond `limits` (the size is read from the header first).
    static std::optional<Image> load(const std::filesystem::path& file,
                                     const ImageLimits& limits = {});

    friend bool operator==(const Image&, const Image&) = default;
};

}  // namespace vellble
