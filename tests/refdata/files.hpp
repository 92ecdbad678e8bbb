#pragma once

// Small helpers that put files in place for the reference data tests.

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/read_whole.hpp"
#include "vellble/common/bytes.hpp"

namespace vellble::test {

inline void writeFile(const std::filesystem::path& file, std::string_view content) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

inline std::string text(const Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

// A PNG image of the given size, every pixel the same grey.
inline std::string pngData(std::uint32_t width, std::uint32_t height, std::uint8_t grey = 0x80) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image), grey);
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
        throw std::runtime_error("cannot size the PNG");
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr))
        throw std::runtime_error("cannot write the PNG");
    out.resize(size);
    return out;
}

struct ZipEntry {
    std::string name;
    std::string content;
    unsigned mode = S_IFREG | 0644;  // Unix file type and permissions
};

// A zip archive holding the entries, written with libzip.
inline void writeZip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
    std::filesystem::create_directories(file.parent_path());
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("cannot create " + file.string());
    for (const auto& entry : entries) {
        zip_int64_t index = 0;
        if (S_ISDIR(entry.mode)) {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source =
                zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
            index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
            if (index < 0) zip_source_free(source);
        }
        if (index < 0 ||
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX, entry.mode << 16) != 0) {
            zip_discard(archive);
            throw std::runtime_error("cannot add " + entry.name);
        }
    }
    if (zip_close(archive) != 0) throw std::runtime_error("cannot finish " + file.string());
}

// The bytes of a zip archive holding the entries.
inline std::string zipData(const std::vector<ZipEntry>& entries) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("vellble-zip-" + std::to_string(::getpid()) + ".zip");
    writeZip(file, entries);
    std::string bytes = readWhole(file);
    std::filesystem::remove(file);
    return bytes;
}

// The archive with the uncompressed size every entry declares (in its local
// header and in the central directory) replaced by `size`: what a forged
// archive claims, whatever its entries really hold.
inline std::string withDeclaredSizes(std::string archive, std::uint32_t size) {
    const auto put = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i) archive[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    };
    for (std::size_t at = 0; at + 46 <= archive.size(); ++at) {
        if (archive.compare(at, 4, "PK\x03\x04") == 0) put(at + 22);
        if (archive.compare(at, 4, "PK\x01\x02") == 0) put(at + 24);
    }
    return archive;
}

// Every path below `root`, relative to it, sorted.
inline std::vector<std::string> listTree(const std::filesystem::path& root) {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        paths.push_back(entry.path().lexically_relative(root).string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace vellble::test
