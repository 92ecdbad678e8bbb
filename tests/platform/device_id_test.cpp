/*
 * Tests the identifier that deviceUUID() derives from a machine-id file. The fixture writes each
 * text into a temporary directory and hands over the path, so the machine's own file plays no
 * part. One test fixes the result for a known text, the other goes through files that must give
 * none.
 */
#include "vellble/platform/device_id.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/temp_dir.hpp"

namespace vellble {
namespace {

class DeviceUUIDTest : public ::testing::Test {
  protected:
    test::TempDir dir;

    std::filesystem::path machineId(const std::string& contents) {
        const auto path = dir / "machine-id";
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
};

TEST_F(DeviceUUIDTest, IsAFixedVersion5StyleUUIDThatHidesTheMachineId) {
    const auto id = deviceUUID(machineId("0123456789abcdef0123456789abcdef\n"));
    ASSERT_TRUE(id.has_value());
    // SHA-256 over the application label and the machine id, version and variant set.
    EXPECT_EQ(*id, "2BDE26D0-C246-5FA4-830F-326BC6219ED6");
    EXPECT_TRUE(std::regex_match(
        *id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));

    // White space and letter case do not change the identifier.
    EXPECT_EQ(deviceUUID(machineId("  0123456789ABCDEF0123456789ABCDEF")), id);
    EXPECT_NE(deviceUUID(machineId("0123456789abcdef0123456789abcdee\n")), id);
}

TEST_F(DeviceUUIDTest, AbsentWithoutAReadableMachineId) {
    EXPECT_FALSE(deviceUUID(dir / "missing").has_value());
    EXPECT_FALSE(deviceUUID(dir.path()).has_value());  // a directory
    // A usable text has 32 hex digits. The list has 31, 33, a g as the last digit and a space in
    // the middle, besides two blank texts and a word.
    for (const char* contents :
         {"", "\n", "uninitialized\n", "0123456789abcdef0123456789abcde\n",
          "0123456789abcdef0123456789abcdef0\n", "0123456789abcdef0123456789abcdeg\n",
          "0123456789abcdef 0123456789abcdef\n"}) {
        EXPECT_FALSE(deviceUUID(machineId(contents)).has_value()) << contents;
    }
}

}  // namespace
}  // namespace vellble
