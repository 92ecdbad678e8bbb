#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "vellble/export.hpp"

namespace vellble {

// A decoded image: 8-bit RGBA pixels, rows from top to bottom, no padding.
struct VELLBLE_EXPORT Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

    // The PNG file at `file`, decoded; nothing when the file is missing, cannot
    // be read or is not a PNG image.
    static std::optional<Image> load(const std::filesystem::path& file);

    friend bool operator==(const Image&, const Image&) = default;
};

}  // namespace vellble
