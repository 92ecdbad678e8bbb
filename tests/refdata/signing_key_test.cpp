// What the key messages are verified with is told without showing it: size,
// fingerprint, the file it came from, whether the private exponent came along.
#include "vellble/refdata/signing_key.hpp"

#include <gtest/gtest.h>

#include "files.hpp"
#include "support/temp_dir.hpp"
#include "vellble/testing/capturing_console.hpp"

namespace vellble {
namespace {

namespace fs = std::filesystem;

// SHA-256 of the single byte 0x0f, and of the demo key's 32 bytes.
constexpr const char* fingerprint0F =
    "SHA256:dc0e9c3658a1a3ed1ec94274d8b19925c93e1abb7ddba294923ad9bde30f8cb8";
// It has 64 hexadecimal digits and starts with b, whose top bit is set, so the expected size is
// the full 64 * 4 = 256 bits.
constexpr const char* demoModulus =
    "b1df651e50de8b83975965b03dc65f3c2312439678038720ede6d920a38b4c33";
constexpr const char* demoFingerprint =
    "SHA256:9cb0e9dd990b183f3b0732174188e494707a3a851c06fc4483a33843bdd0f422";

// Builds one encryption record around the key fields. The text is pasted in as it stands between
// two commas, so it must hold whole members and neither begin nor end with a comma.
std::string record(const std::string& keyFields) {
    return R"({"id": 1, )" + keyFields + R"(, "active": true, "created_at": ""})";
}

TEST(SigningKey, TellsSizeFingerprintSourceAndPrivateExponent) {
    // The temporary root differs from case to case, so the table can only say which copy the key
    // comes from; the loop turns that into a path.
    enum class From { downloaded, fallback };
    struct Case {
        const char* name;
        std::optional<std::string> downloaded;  // documents/encryption.json
        std::optional<std::string> fallback;    // resources/encryption.json
        std::optional<SigningKey> expected;     // source: From below
        From from = From::downloaded;
    };
    // A nullopt copy means that the file does not exist, which differs from one that exists and
    // cannot be read: only a missing download lets the fallback be used. Sizes are in bits of the
    // number, so 0F and 000F both give 4. A key_d of zero counts as no private exponent, like an
    // empty one.
    const Case cases[] = {
        {"the demo key with its private exponent, from the fallback copy", std::nullopt,
         record(R"("key_n": ")" + std::string(demoModulus) + R"(", "key_d": "0D")"),
         SigningKey{256, demoFingerprint, true, {}}, From::fallback},
        {"the downloaded copy wins; an empty key_d is none",
         record(R"("key_n": "0F", "key_d": "")"),
         record(R"("key_n": ")" + std::string(demoModulus) + R"(", "key_d": "0D")"),
         SigningKey{4, fingerprint0F, false, {}}, From::downloaded},
        {"leading zeros count neither in the size nor in the fingerprint",
         record(R"("key_n": "000F", "key_d": "00")"), std::nullopt,
         SigningKey{4, fingerprint0F, false, {}}, From::downloaded},
        {"a downloaded copy that does not read is still the copy read: no key",
         std::string("not json"), record(R"("key_n": "0F", "key_d": "0D")"), std::nullopt},
        {"no record", std::nullopt, std::nullopt, std::nullopt},
        {"a modulus that is not hexadecimal", record(R"("key_n": "0x0F", "key_d": "")"),
         std::nullopt, std::nullopt},
        {"a zero modulus", record(R"("key_n": "00", "key_d": "")"), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root;
        const Paths paths(root / "documents", root / "resources");
        fs::create_directories(root / "documents");
        fs::create_directories(root / "resources");
        if (c.downloaded) test::writeFile(root / "documents" / "encryption.json", *c.downloaded);
        if (c.fallback) test::writeFile(root / "resources" / "encryption.json", *c.fallback);
        CapturingConsole console;
        SaboBLEDecoderDelegate store(paths, console.console());

        // The table is const, so the path goes into a copy. A case without a key skips this and
        // must give nullopt.
        auto expected = c.expected;
        if (expected)
            expected->source =
                root / (c.from == From::downloaded ? "documents" : "resources") / "encryption.json";
        EXPECT_EQ(signingKey(store), expected);
        // The files alone give the same fingerprint.
        EXPECT_EQ(storedKeyFingerprint(paths),
                  expected ? std::optional(expected->fingerprint) : std::nullopt);
    }
}

}  // namespace
}  // namespace vellble
