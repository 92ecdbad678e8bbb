#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vellble::test {

// The bytes of the file as they are; "" when it cannot be read.
inline std::string readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace vellble::test
