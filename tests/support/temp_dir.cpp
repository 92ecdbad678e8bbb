/*
 * Makes and removes a test's scratch directory, and finds fixture and resource folders through
 * environment variables that override the source tree's paths.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vellble::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vellble-test-XXXXXX").string();
    // mkdtemp overwrites the X's in pattern with the name it created, so path_ is taken only
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Removal needs owner access to the directory, which a test may have taken away; ec keeps the
    // destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

static std::filesystem::path fromEnvironment(const char* name, const char* fallback) {
    // A variable set to "" counts as unset.
    if (const char* value = std::getenv(name); value && *value) return value;
    return fallback;
}

std::filesystem::path fixturesDir() {
    return fromEnvironment("VELLBLE_TEST_FIXTURES", VELLBLE_TEST_SOURCE_DIR "/tests/fixtures");
}

std::filesystem::path bundledResourcesDir() {
    return fromEnvironment("VELLBLE_TEST_RESOURCES", VELLBLE_TEST_SOURCE_DIR "/resources");
}

std::filesystem::path demoResourcesDir() {
    return bundledResourcesDir() / "demo";
}

}  // namespace vellble::test
