/*
 * Tests the signature check of a message made of ten frame bodies, and the fields reported about
 * it. A sample message is signed with the test key, split into signature and signed bytes, and
 * checked against the key held in a store: the power of the signature has to equal the SHA-1 of
 * the signed bytes, compared as numbers. The modulus alone decides validity, while the private
 * exponent feeds a second calculation that only fills the sabo fields. The tests then change the
 * message, the signature or the stored key and watch which results follow.
 */
#include "vellble/decoder/crypto.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

#include "decoder/test_store.hpp"
#include "support/hex.hpp"
#include "vellble/decoder/decode_result.hpp"

namespace vellble::BLEDecoder {
namespace {

using test::hex;
using test::testKey;

// Checked by the compiler: if Crypto stops meeting the concept, this file no longer builds.
static_assert(RawDataType<Crypto>);

// A message with something in every signed part.
testkit::Message sampleMessage() {
    testkit::Message m;
    m.info = testkit::encode(testkit::UnitFields{.attr = 1, .directionBit = 1, .tcID = 16});
    m.roadSegment = testkit::encode(testkit::RoadSegmentFields{
        .meta = {.metaOrder = 1}, .roadID = 5, .speeds = {12, 11, 10, 3, 2}});
    m.travelTime = testkit::encode(testkit::TravelTimeFields{.averageSpeed = 7,
                                                             .levelOfService = 2,
                                                             .travelDelay = 18,
                                                             .freetext = testkit::utf16be("路況")});
    m.events = testkit::encodeEvents({{.meta = {.msgType = 1, .metaPirority = 2},
                                       .graph = 3,
                                       .freetext = testkit::utf16be("上工")},
                                      {.graph = 7}});
    return m;
}

// The second and third bodies carry the signature; the signed bytes are the first body followed by
// the fourth to the tenth. The order matters, since the digest is taken over the joined bytes.
Crypto cryptoOf(const std::array<Bytes, 10>& bodies) {
    Bytes sign = bodies[1];
    append(sign, bodies[2]);
    Bytes all = bodies[0];
    for (std::size_t i = 3; i < 10; ++i) append(all, bodies[i]);
    return Crypto::decode(sign, all);
}

class CryptoTest : public testing::Test {
  protected:
    // The framework makes a new fixture for each test, so a test may overwrite or remove the key
    // without affecting the next.
    void SetUp() override { store.writeTestKey(); }
    test::TestStore store;
};

TEST_F(CryptoTest, ACorrectlySignedMessageVerifies) {
    const auto message = sampleMessage();
    const Crypto crypto = cryptoOf(message.bodies(testKey()));
    EXPECT_EQ(crypto.signData(), message.signature(testKey()));
    EXPECT_EQ(crypto.allData(), message.signedData());
    EXPECT_TRUE(crypto.isValidData(store));

    const Info info = crypto.info(store);
    const std::string digest = toHex(Crypto::sha1(message.signedData()));
    EXPECT_EQ(info["type"], "Crypto");
    EXPECT_EQ(info["encryptedHash"], toHex(crypto.signData()));
    EXPECT_EQ(info["key_n"], testKey().n.toHex());
    EXPECT_EQ(info["dataSha1"], crypto.allDataHash().toHex());
    EXPECT_EQ(info["decryptedHash"], info["dataSha1"]);
    // The self-check signs the digest again with the private exponent, which has to give the
    // received signature, and then turns that back into the digest.
    EXPECT_EQ(info["saboComputeEncryptedHash"], info["encryptedHash"]);
    EXPECT_EQ(info["saboDecryptedHash"], info["dataSha1"]);
    EXPECT_EQ(info["isValid"], true);
    EXPECT_EQ(info["allData"], toHex(message.signedData()));
    // Together with the checks above this fixes the set of fields: a tenth one fails here until it
    // is given a check.
    EXPECT_EQ(info.size(), 9u);
    // The reported digest is the hex of a number, which loses leading zero bytes, while the plain
    // digest keeps them. The two texts therefore differ when the first byte is 00.
    if (digest.starts_with("00")) {
        EXPECT_NE(info["dataSha1"], digest);
    } else {
        EXPECT_EQ(info["dataSha1"], digest);
    }

    // The private exponent never shows.
    const std::string d = testKey().d.toHex();
    EXPECT_EQ(crypto.json(store).find(d), std::string::npos);
    EXPECT_EQ(crypto.description(store).find(d), std::string::npos);
}

TEST_F(CryptoTest, OneFlippedBitInAnySignedPartFails) {
    const auto message = sampleMessage();
    const auto bodies = message.bodies(testKey());
    for (std::size_t frame : {0u, 3u, 4u, 5u, 6u, 7u, 8u, 9u}) {
        for (std::size_t byte = 0; byte < bodies[frame].size(); ++byte) {
            for (int bit = 0; bit < 8; ++bit) {
                // Starts from the untouched bodies each time, so exactly one bit differs from the
                // signed message.
                auto changed = bodies;
                changed[frame][byte] ^= static_cast<std::uint8_t>(1 << bit);
                // An assertion ends the test at the first failure instead of reporting every
                // remaining bit.
                ASSERT_FALSE(cryptoOf(changed).isValidData(store))
                    << "frame " << frame + 1 << " byte " << byte << " bit " << bit;
            }
        }
    }
    // And in the signature itself.
    for (std::size_t frame : {1u, 2u}) {
        for (std::size_t byte = 0; byte < bodies[frame].size(); ++byte) {
            auto changed = bodies;
            changed[frame][byte] ^= 0x01;
            ASSERT_FALSE(cryptoOf(changed).isValidData(store)) << "frame " << frame + 1;
        }
    }
}

TEST_F(CryptoTest, OnlyTheFirst32BytesOfTheSignaturePartCount) {
    const auto message = sampleMessage();
    const Bytes signature = message.signature(testKey());

    EXPECT_THROW(Crypto::decode(ByteView(signature).first(31), message.signedData()),
                 GenericDecodeError);
    EXPECT_TRUE(Crypto::decode(signature, message.signedData()).isValidData(store));

    // The signature has 32 bytes, so whatever the frames carry after it has to be ignored, be it
    // zeros, other values or a single byte.
    for (const char* tail : {"00 00 00 00 00 00 00 00", "01 02 03 04 05 06 07 08", "FF"}) {
        SCOPED_TRACE(tail);
        Bytes part = signature;
        append(part, hex(tail));
        const Crypto crypto = cryptoOf(message.bodies(part));
        EXPECT_EQ(crypto.signData(), signature);
        EXPECT_TRUE(crypto.isValidData(store));
    }
}

TEST_F(CryptoTest, WrongMissingAndMalformedKeysFail) {
    const auto message = sampleMessage();
    const Crypto crypto = cryptoOf(message.bodies(testKey()));
    const std::string n = testKey().n.toHex();
    const std::string d = testKey().d.toHex();

    // Signed with another private exponent.
    const testkit::KeyPair wrongD{testKey().n, *BigUInt::fromHex(d + "1")};
    EXPECT_FALSE(cryptoOf(message.bodies(wrongD)).isValidData(store));

    struct Case {
        const char* what;
        std::string key_n;
        bool valid;
        bool sameAsMissing;
    };
    std::string upper = n;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    // Changes only the last digit, to 3 if it was 1 and to 1 otherwise, so the result is well
    // formed, odd and never equal to n.
    const std::string otherN = n.substr(0, n.size() - 1) + (n.back() == '1' ? "3" : "1");
    const Case cases[] = {
        {"upper case is the same key", upper, true, false},
        {"leading zeros are the same key", "000" + n, true, false},
        {"another modulus", otherN, false, false},
        {"a blank", n.substr(0, 10) + " " + n.substr(10), false, true},
        {"a prefix", "0x" + n, false, true},
        {"a letter beyond f", n.substr(0, 10) + "g" + n.substr(11), false, true},
        {"empty", "", false, true},
        {"zero, which is no modulus", "0", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The right private exponent is written in each case, so a difference in the outcome comes
        // from the modulus alone.
        store.writeKey(c.key_n, d);
        const Info info = crypto.info(store);
        EXPECT_EQ(crypto.isValidData(store), c.valid);
        EXPECT_EQ(info["isValid"], c.valid);
        // A modulus that cannot be read, or is zero, behaves like no key at all and blanks the
        // fields derived from it. Another well-formed modulus is still used and merely fails the
        // check.
        if (c.sameAsMissing) {
            EXPECT_FALSE(Crypto::decryptFunction(store));
            for (const char* key :
                 {"key_n", "decryptedHash", "saboComputeEncryptedHash", "saboDecryptedHash"})
                EXPECT_EQ(info[key], "") << key;
        }
    }

    store.removeKey();
    EXPECT_FALSE(crypto.isValidData(store));
    const Info info = crypto.info(store);
    for (const char* key :
         {"key_n", "decryptedHash", "saboComputeEncryptedHash", "saboDecryptedHash"})
        EXPECT_EQ(info[key], "") << key;
    // These fields come from the message alone, so they stay filled without a key.
    EXPECT_EQ(info["encryptedHash"], toHex(crypto.signData()));
    EXPECT_EQ(info["dataSha1"], crypto.allDataHash().toHex());
    EXPECT_EQ(info["allData"], toHex(crypto.allData()));
    EXPECT_EQ(info["isValid"], false);
}

TEST_F(CryptoTest, APrivateExponentThatIsNotHexOnlyLosesTheSelfCheck) {
    const Crypto crypto = cryptoOf(sampleMessage().bodies(testKey()));
    store.writeKey(testKey().n.toHex(), "not hex");
    // Verifying needs only the modulus, so an unreadable private exponent leaves the result valid
    // and blanks just the two sabo fields.
    EXPECT_TRUE(crypto.isValidData(store));
    EXPECT_FALSE(Crypto::encryptFunction(store));
    const Info info = crypto.info(store);
    EXPECT_EQ(info["saboComputeEncryptedHash"], "");
    EXPECT_EQ(info["saboDecryptedHash"], "");
    EXPECT_EQ(info["decryptedHash"], info["dataSha1"]);
}

TEST_F(CryptoTest, TheKeyIsReadAgainOnEveryCheck) {
    const Crypto crypto = cryptoOf(sampleMessage().bodies(testKey()));
    EXPECT_TRUE(crypto.isValidData(store));
    // The same decoded object is asked again with another key in the store; a key remembered from
    // the first check would still say valid.
    store.writeKey("c5", "03");
    EXPECT_FALSE(crypto.isValidData(store));
    store.writeTestKey();
    EXPECT_TRUE(crypto.isValidData(store));
}

TEST_F(CryptoTest, ComparesAsIntegers) {
    // A signature of n or more still verifies when its power is the digest.
    const auto& key = testKey();
    bool found = false;
    // Each mileage changes the signed bytes and with them the signature, until one is small enough
    // for s + n to fit into 32 bytes.
    for (std::uint16_t mileage = 0; mileage < 1000 && !found; ++mileage) {
        auto message = sampleMessage();
        message.info = testkit::encode(testkit::UnitFields{.mileage = mileage, .tcID = 16});
        Bytes above = BigUInt::fromBytes(message.signature(key)).toBytes();
        // s + n, done on bytes to keep the test free of the arithmetic it checks.
        Bytes s(32 - above.size(), 0);
        append(s, above);
        Bytes n = key.n.toBytes();
        unsigned carry = 0;
        Bytes sum(32);
        // Adds from the last byte, the least significant, to the first: 0xF0 + 0x20 gives 0x110,
        // so 0x10 is stored and 1 carried. Indexing n this way relies on a modulus of exactly 32
        // bytes.
        for (std::size_t i = 32; i-- > 0;) {
            const unsigned v = s[i] + n[i] + carry;
            sum[i] = static_cast<std::uint8_t>(v & 0xFF);
            carry = v >> 8;
        }
        // A carry left over means that the sum needs a 33rd byte and would be cut, so the next
        // message is tried.
        if (carry) continue;
        found = true;
        const Crypto crypto = Crypto::decode(sum, message.signedData());
        EXPECT_TRUE(crypto.isValidData(store));
    }
    // Without this the test would pass unnoticed if no message had qualified and nothing had been
    // checked.
    EXPECT_TRUE(found);

    // A digest with leading zero bytes is shorter as text and still matches.
    found = false;
    for (std::uint16_t battery = 0; battery < 20000 && !found; ++battery) {
        auto message = sampleMessage();
        message.info = testkit::encode(testkit::UnitFields{.battery = battery, .tcID = 16});
        // About one digest in 256 starts with a zero byte, so 20000 tries are ample to meet one.
        if (Crypto::sha1(message.signedData())[0] != 0) continue;
        found = true;
        const Crypto crypto = cryptoOf(message.bodies(key));
        EXPECT_TRUE(crypto.isValidData(store));
        EXPECT_LT(crypto.info(store)["dataSha1"].get<std::string>().size(), 40u);
        EXPECT_EQ(crypto.info(store)["decryptedHash"], crypto.info(store)["dataSha1"]);
    }
    EXPECT_TRUE(found);
}

TEST_F(CryptoTest, EmptySignedBytes) {
    EXPECT_EQ(toHex(Crypto::sha1({})), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(toHex(Crypto::sha1(Bytes{'a', 'b', 'c'})),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_TRUE(Crypto::decode(testkit::sign({}, testKey()), {}).isValidData(store));
    // Zero raised to a power stays zero, which is not the digest of the empty input.
    EXPECT_FALSE(Crypto::decode(Bytes(32, 0), {}).isValidData(store));
}

TEST_F(CryptoTest, FormsWithoutAStoreUseTheSharedOne) {
    const Crypto crypto = cryptoOf(sampleMessage().bodies(testKey()));
    // Stands in for the shared store until the end of the scope, so the forms without an argument
    // read the same key as those given the store.
    const test::SharedStoreOverride shared(store);
    EXPECT_TRUE(crypto.isValidData());
    EXPECT_EQ(crypto.info(), crypto.info(store));
}

}  // namespace
}  // namespace vellble::BLEDecoder
