#include "vellble/platform/image.hpp"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace vellble {

namespace {

// The file's bytes when it is a regular file of at most `limit` bytes; opened
// without blocking or following a link, and checked before it is read.
std::optional<std::vector<std::uint8_t>> readImageFile(const std::filesystem::path& file,
                                                       std::uint64_t limit) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> bytes;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) <= limit) {
        bytes.emplace();
        bytes->reserve(static_cast<std::size_t>(info.st_size));
        std::uint8_t buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || bytes->size() + static_cast<std::size_t>(n) > limit) {
                bytes.reset();
                break;
            }
            if (n == 0) break;
            bytes->insert(bytes->end(), buffer, buffer + n);
        }
    }
    ::close(fd);
    return bytes;
}

}  // namespace

std::optional<Image> Image::load(const std::filesystem::path& file, const ImageLimits& limits) {
    const auto bytes = readImageFile(file, limits.fileBytes);
    if (!bytes) return std::nullopt;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes->data(), bytes->size())) return std::nullopt;
    // The size comes from the header, before any pixel is decoded or memory
    // is taken for them.
    if (png.width == 0 || png.height == 0 || png.width > limits.side || png.height > limits.side ||
        static_cast<std::uint64_t>(png.width) * png.height > limits.pixels) {
        png_image_free(&png);
        return std::nullopt;
    }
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
