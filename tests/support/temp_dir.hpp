#pragma once

#include <filesystem>

namespace vellble::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const {
        return path_ / child;
    }

  private:
    std::filesystem::path path_;
};

// The folder of the test fixtures (tests/fixtures) and of the bundled resources.
std::filesystem::path fixturesDir();
std::filesystem::path bundledResourcesDir();

}  // namespace vellble::test
