// The README shows the embedding example as it is built with the tests.
#include <gtest/gtest.h>

#include <string>

#include "support/run_tool.hpp"

namespace vellble {
namespace {

TEST(Readme, ShowsTheEmbeddingExampleAsItIsBuilt) {
    const std::filesystem::path source = VELLBLE_SOURCE_DIR;
    const std::string readme = test::readWhole(source / "README.md");
    const std::string example = test::readWhole(source / "tests/integration/embedding_example.cpp");
    ASSERT_FALSE(example.empty());
    EXPECT_NE(readme.find("```cpp\n" + example + "```\n"), std::string::npos)
        << "README.md must show tests/integration/embedding_example.cpp as it stands";
}

}  // namespace
}  // namespace vellble
