#include "vellble/decoder/utf16be.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/hex.hpp"

namespace vellble::BLEDecoder {
namespace {

using test::hex;

TEST(UTF16BE, DecodesWellFormedAndRejectsMalformedText) {
    struct Case {
        const char* bytes;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"", ""},
        {"0041", "A"},
        {"4E0A 5DE5", "上工"},
        {"8DEF 6CC1", "路況"},
        {"0000", std::string(1, '\0')},
        {"007F 0080 07FF 0800 FFFF", "\x7F\u0080\u07FF\u0800\xEF\xBF\xBF"},
        {"D83D DE00", "\U0001F600"},
        {"DBFF DFFF", "\U0010FFFF"},
        {"0041 D800 DC00 0042", "A\U00010000B"},
        // An odd final byte is never cut off or padded.
        {"00", std::nullopt},
        {"0041 00", std::nullopt},
        // Unpaired surrogates.
        {"D83D", std::nullopt},
        {"DE00", std::nullopt},
        {"DE00 D83D", std::nullopt},
        {"D83D 0041", std::nullopt},
        {"D83D D83D DE00", std::nullopt},
        {"0041 DC00", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(decodeUTF16BE(hex(c.bytes)), c.text);
    }
}

// Compares with the JSON reader's decoding of \u escapes, which is written
// independently of ours: every code point of the basic plane outside the
// surrogates, and a spread of surrogate pairs.
TEST(UTF16BE, AgreesWithJSONEscapesOnEveryCodePoint) {
    Bytes bytes;
    std::string escaped = "\"";
    const auto add = [&](unsigned unit) {
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04X", unit);
        escaped += buffer;
    };
    for (unsigned unit = 0; unit <= 0xFFFF; ++unit)
        if (unit < 0xD800 || unit > 0xDFFF) add(unit);
    for (unsigned high = 0xD800; high <= 0xDBFF; high += 0x1F)
        for (unsigned low = 0xDC00; low <= 0xDFFF; low += 0x3D) {
            add(high);
            add(low);
        }
    escaped += "\"";
    EXPECT_EQ(decodeUTF16BE(bytes), nlohmann::json::parse(escaped).get<std::string>());
}

}  // namespace
}  // namespace vellble::BLEDecoder
