// Paths and images, the two platform pieces the reference data stands on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>

#include "files.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"
#include "vellble/platform/image.hpp"
#include "vellble/platform/paths.hpp"

namespace vellble {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnvironment;

TEST(Paths, EnvironmentOverridesTheDefaults) {
    ScopedEnvironment documents("VELLBLE_DOCUMENTS", "/tmp/docs");
    ScopedEnvironment resources("VELLBLE_RESOURCES", "/tmp/res");
    const Paths paths;
    EXPECT_EQ(paths.documents(), fs::path("/tmp/docs"));
    EXPECT_EQ(paths.resources(), fs::path("/tmp/res"));
}

TEST(Paths, DefaultDocumentsFollowTheDataHome) {
    ScopedEnvironment documents("VELLBLE_DOCUMENTS", "");
    {
        ScopedEnvironment data("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(Paths::defaultDocuments(), fs::path("/srv/data/vellble"));
    }
    {
        ScopedEnvironment data("XDG_DATA_HOME", "relative");  // ignored
        ScopedEnvironment home("HOME", "/home/driver");
        EXPECT_EQ(Paths::defaultDocuments(), fs::path("/home/driver/.local/share/vellble"));
    }
}

TEST(Paths, DefaultResourcesAreTheSourceTreesInABuild) {
    ScopedEnvironment resources("VELLBLE_RESOURCES", nullptr);
    EXPECT_EQ(fs::weakly_canonical(Paths::defaultResources()),
              fs::weakly_canonical(test::bundledResourcesDir()));
}

TEST(Paths, SettableThroughTheAPI) {
    Paths paths(std::nullopt, "/r");
    EXPECT_EQ(paths.documents(), std::nullopt);
    paths.setDocuments(fs::path("/d"));
    paths.setResources("/s");
    EXPECT_EQ(paths, Paths(fs::path("/d"), "/s"));
}

TEST(Image, LoadsAPNGFile) {
    test::TempDir dir;
    test::writeFile(dir / "7.png", test::pngData(3, 2, 0x40));
    const auto image = Image::load(dir / "7.png");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 3u);
    EXPECT_EQ(image->height, 2u);
    EXPECT_EQ(image->pixels, std::vector<std::uint8_t>(3 * 2 * 4, 0x40));
}

TEST(Image, AbsentWhenNotAPNG) {
    test::TempDir dir;
    const std::string png = test::pngData(4, 4);
    test::writeFile(dir / "text.png", "not an image");
    test::writeFile(dir / "truncated.png", png.substr(0, png.size() / 2));
    fs::create_directories(dir / "folder.png");
    for (const char* name : {"missing.png", "text.png", "truncated.png", "folder.png"})
        EXPECT_FALSE(Image::load(dir / name).has_value()) << name;
}

// The signature and header chunk of a PNG image of this size, and no pixels:
// all that is read before the size is checked.
std::string pngHeader(std::uint32_t width, std::uint32_t height) {
    const auto be32 = [](std::string& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
    };
    std::string chunk = "IHDR";
    be32(chunk, width);
    be32(chunk, height);
    chunk += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
    std::string out = "\x89PNG\r\n\x1a\n";
    be32(out, 13);
    out += chunk;
    const auto crc = [](const std::string& data) {
        return static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    };
    be32(out, crc(chunk));
    // An empty data chunk: the reader stops at the first one, having the header.
    be32(out, 0);
    out += "IDAT";
    be32(out, crc("IDAT"));
    return out;
}

// The size is checked from the header, before memory is taken for the pixels:
// a 32000 x 32000 image in a small file would need 4 GB.
TEST(Image, TooLargeImagesAreRefusedFromTheirHeader) {
    test::TempDir dir;
    test::writeFile(dir / "huge.png", pngHeader(32000, 32000));
    test::writeFile(dir / "wide.png", pngHeader(4097, 1));
    EXPECT_FALSE(Image::load(dir / "huge.png").has_value());
    EXPECT_FALSE(Image::load(dir / "wide.png").has_value());

    struct Case {
        std::uint32_t width, height;
        bool loads;
    };
    const ImageLimits limits{8, 32, 1 << 20};
    for (const auto& c : {Case{8, 4, true}, Case{9, 1, false}, Case{1, 9, false}, Case{6, 6, false},
                          Case{4, 8, true}}) {
        test::writeFile(dir / "7.png", test::pngData(c.width, c.height));
        EXPECT_EQ(Image::load(dir / "7.png", limits).has_value(), c.loads)
            << c.width << "x" << c.height;
    }
    const ImageLimits smallFile{4096, 4096ull * 4096ull, 16};
    EXPECT_FALSE(Image::load(dir / "7.png", smallFile).has_value());
}

// An image file is opened without blocking and without following a link.
TEST(Image, AbsentWhenNoRegularFile) {
    test::TempDir dir;
    test::writeFile(dir / "real.png", test::pngData(2, 2));
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0644), 0);
    fs::create_symlink(dir / "real.png", dir / "link.png");
    EXPECT_FALSE(Image::load(dir / "fifo.png").has_value());
    EXPECT_FALSE(Image::load(dir / "link.png").has_value());
    EXPECT_TRUE(Image::load(dir / "real.png").has_value());
}

}  // namespace
}  // namespace vellble
