#include "vellble/platform/image.hpp"

#include <png.h>

#include <new>

namespace vellble {

std::optional<Image> Image::load(const std::filesystem::path& file) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, file.c_str())) return std::nullopt;
    png.format = PNG_FORMAT_RGBA;

    Image image;
    image.width = png.width;
    image.height = png.height;
    try {
        image.pixels.resize(PNG_IMAGE_SIZE(png));
    } catch (const std::bad_alloc&) {
        png_image_free(&png);
        return std::nullopt;
    }
    const bool ok = png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr) != 0;
    png_image_free(&png);
    if (!ok) return std::nullopt;
    return image;
}

}  // namespace vellble
