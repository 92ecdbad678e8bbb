// Paths and images, the two platform pieces the reference data stands on.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vellble
