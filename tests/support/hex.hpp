#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "vellble/common/bytes.hpp"

namespace vellble::test {

// Bytes from hexadecimal text; spaces are ignored so vectors can be grouped.
// Throws on anything else, so a typo in a test vector fails loudly.
inline Bytes hex(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != ' ') digits.push_back(c);
    auto bytes = fromHex(digits);
    if (!bytes) throw std::invalid_argument("bad hex in test: " + std::string(text));
    return *bytes;
}

}  // namespace vellble::test
