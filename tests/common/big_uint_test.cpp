/*
 * Checks BigUInt as a value, from hex or big-endian bytes and back, and then its modular powers.
 * Results are compared as bytes or hex text in a canonical form, where leading zeros are dropped
 * and zero is empty. The last two tests use a small RSA key pair, first in one thread and then in
 * eight that start together on a modulus nobody has used yet.
 */
#include "vellble/common/big_uint.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/hex.hpp"

namespace vellble {
namespace {

TEST(BigUInt, ReadsHexOfAnyLengthAndCase) {
    const auto a = BigUInt::fromHex("00FfA0");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->toBytes(), test::hex("ffa0"));
    EXPECT_EQ(a->toHex(), "ffa0");
    // An odd number of digits is allowed, and the output is still whole bytes.
    EXPECT_EQ(BigUInt::fromHex("f")->toBytes(), test::hex("0f"));
    const std::string long_(300, 'e');
    EXPECT_EQ(BigUInt::fromHex(long_)->toBytes().size(), 150u);
}

TEST(BigUInt, RejectsTextThatIsNotPlainHex) {
    // Signs, prefixes, blanks and a trailing newline are things a lenient number parser might
    // accept. Empty text is refused too, although toHex() writes zero that way, so zero does not
    // survive a round trip through hex.
    for (const char* text : {"", "-1", "+1", "0x10", " 10", "10 ", "1g", "ab\n"}) {
        EXPECT_FALSE(BigUInt::fromHex(text).has_value()) << '"' << text << '"';
    }
}

TEST(BigUInt, BytesAreBigEndianWithoutLeadingZeros) {
    EXPECT_EQ(BigUInt::fromBytes(test::hex("00 00 01 02")).toBytes(), test::hex("0102"));
    EXPECT_EQ(BigUInt::fromBytes(test::hex("00 00 01 02")), *BigUInt::fromHex("102"));
    EXPECT_TRUE(BigUInt::fromBytes({}).isZero());
    EXPECT_EQ(BigUInt().toBytes(), Bytes{});
    EXPECT_EQ(BigUInt().toHex(), "");
    EXPECT_FALSE(BigUInt::fromBytes(test::hex("01")) == BigUInt::fromBytes(test::hex("02")));
}

TEST(BigUInt, ModularPower) {
    struct Case {
        const char *base, *power, *modulus, *expected;
    };
    // The expected texts are whole bytes, so 445 is written 01bd. In the last row 0xffff is 257
    // times 0xff, which leaves zero and therefore an empty text.
    const Case cases[] = {
        {"4", "d", "1f1", "01bd"},  // 4^13 mod 497 = 445
        {"0", "10001", "65", ""},   // zero stays zero (no bytes)
        {"1234", "0", "65", "01"},
        // A value at least as large as the modulus is reduced first.
        {"ffff", "1", "ff", ""},
    };
    for (const auto& c : cases) {
        const auto result = BigUInt::fromHex(c.base)->modExp(*BigUInt::fromHex(c.power),
                                                             *BigUInt::fromHex(c.modulus));
        // ASSERT stops the test before the dereference below if there is no result.
        ASSERT_TRUE(result) << c.base;
        EXPECT_EQ(result->toHex(), c.expected) << c.base << "^" << c.power << " mod " << c.modulus;
    }
    // There is no remainder modulo zero, so the answer is an empty optional.
    EXPECT_FALSE(BigUInt::fromHex("2")->modExp(*BigUInt::fromHex("3"), BigUInt()).has_value());
}

TEST(BigUInt, SignsAndVerifiesWithAKeyPair) {
    // n = 61 * 53 = 3233, e = 17, d = 2753.
    const auto n = *BigUInt::fromHex("ca1");
    const auto e = *BigUInt::fromHex("11");
    const auto d = *BigUInt::fromHex("ac1");
    const auto message = *BigUInt::fromHex("41");
    // With these numbers 65^2753 mod 3233 is 588, and 588^17 mod 3233 brings back 65.
    const auto signature = *message.modExp(d, n);
    EXPECT_EQ(*signature.modExp(e, n), message);
    const BigUInt copy = signature;  // copies share the value
    EXPECT_EQ(copy, signature);
}

// A modulus first used by several threads at once makes its Montgomery form
// once, and every thread reads it whole (the thread-sanitizer build reports a
// race otherwise).
TEST(BigUInt, AModulusFirstUsedByManyThreadsGivesEachTheSamePowers) {
    const auto n = *BigUInt::fromHex("ca1");
    const auto e = *BigUInt::fromHex("11");
    // Written out as a constant (588) because computing it here with modExp would use n before the
    // threads do, and the test is about that first use.
    const auto signature = test::hex("024c");  // 0x41^2753 mod 3233
    const auto message = test::hex("41");
    std::atomic<int> ready = 0;
    std::atomic<int> agreeing = 0;
    std::vector<std::thread> threads;
    constexpr int count = 8;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&] {
            // Each thread reports in and then spins until all eight have, so that their first uses
            // of n overlap as closely as possible.
            ++ready;
            while (ready < count) std::this_thread::yield();
            // Adds 1 only if both ways of computing the power agree with the message, so the total
            // is 8 when every thread succeeded.
            agreeing += BigUInt::powerEquals(signature, e, n, message) &&
                        BigUInt::fromBytes(signature).modExp(e, n)->toBytes() == message;
        });
    // The threads hold references to the locals above, so they must be joined before the test
    // returns and before the total is read.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(agreeing, count);
}

}  // namespace
}  // namespace vellble
