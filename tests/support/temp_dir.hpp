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

// The folder of the test fixtures (tests/fixtures) and of the bundled resources
// (resources: the fallback reference data without a key, the sample drive), and
// the demo data set with its key that the sample drive was signed with
// (resources/demo).
std::filesystem::path fixturesDir();
std::filesystem::path bundledResourcesDir();
std::filesystem::path demoResourcesDir();

}  // namespace vellble::test
