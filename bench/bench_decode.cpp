// Decoding a full message and checking its signature: done for every full set
// that changed. The private-exponent diagnostics of info() are measured apart,
// since they run only when asked for.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "allocation_counter.hpp"
#include "vellble/decoder/decode_result.hpp"
#include "vellble/decoder/decode_set.hpp"
#include "vellble/platform/paths.hpp"
#include "vellble/refdata/store.hpp"
#include "vellble/testing/message_builder.hpp"

namespace {

using namespace vellble;
namespace fs = std::filesystem;

// A store whose documents directory holds only the test key.
struct KeyStore {
    KeyStore() {
        std::string pattern = (fs::temp_directory_path() / "vellble-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        fs::copy_file(VELLBLE_TEST_KEY, dir / "encryption.json");
        store.emplace(Paths(dir, dir));
    }
    ~KeyStore() { fs::remove_all(dir); }
    fs::path dir;
    std::optional<SaboBLEDecoderDelegate> store;
};

// A typical message: speeds, a travel time text and three events. Variants
// differ in their travel time; each has its own signature.
BLEDecoder::DecodeSet typicalSet(const testkit::KeyPair& key, std::uint8_t variant = 0) {
    testkit::Message m;
    m.info = testkit::encode(testkit::UnitFields{.attr = 1, .directionBit = 1, .tcID = 16});
    m.roadSegment = testkit::encode(
        testkit::RoadSegmentFields{.roadID = 5, .speeds = std::vector<std::uint8_t>(30, 9)});
    m.travelTime = testkit::encode(
        testkit::TravelTimeFields{.travelDelay = static_cast<std::uint8_t>(18 + variant),
                                  .freetext = testkit::utf16be("南港至五股 18 分鐘")});
    m.events = testkit::encodeEvents(
        {{.meta = {.metaPirority = 2},
          .graph = 3,
          .freetext = testkit::utf16be("前方施工 請減速慢行")},
         {.meta = {.metaPirority = 5}, .graph = 12, .freetext = testkit::utf16be("請繫安全帶")},
         {.graph = 7}});
    return testkit::assemble(ServiceUUID{0xFF01}, m.payloads(key));
}

// The decodes below are given the time of the message, as the receiver gives
// its run loop's time.

// The decode alone (the frames joined into the result's buffer, every part
// read), as done for every full set before its check.
void BM_Decode(benchmark::State& state) {
    const auto key = testkit::KeyPair::load(VELLBLE_TEST_KEY);
    const BLEDecoder::DecodeSet sets[2] = {typicalSet(key, 0), typicalSet(key, 1)};
    const auto now = std::chrono::system_clock::now();
    std::size_t i = 0;
    const std::size_t before = bench::allocationCount();
    for (auto _ : state) benchmark::DoNotOptimize(sets[i++ % 2].decode(now));
    bench::reportAllocations(state, before);
}
BENCHMARK(BM_Decode);

// The same message checked again and again, as a unit in range repeats it: the
// key is read, and the verdict kept for it and the same bytes given again.
void BM_VerifyRepeated(benchmark::State& state) {
    KeyStore keys;
    const auto key = testkit::KeyPair::load(VELLBLE_TEST_KEY);
    const auto result = typicalSet(key).decode();
    for (auto _ : state) benchmark::DoNotOptimize(result.crypto().isValidData(*keys.store));
}
BENCHMARK(BM_VerifyRepeated);

// The floor of a check: the SHA-1 digest of the signed bytes and the power of
// the signature modulo the key, with the digest method fetched and the
// Montgomery form of the modulus made once, straight on OpenSSL. The
// decode-and-verify and verify figures are read as multiples of this.
class ArithmeticFloor {
  public:
    explicit ArithmeticFloor(const testkit::KeyPair& key) {
        const Bytes modulusBytes = key.n.toBytes();
        BN_bin2bn(modulusBytes.data(), static_cast<int>(modulusBytes.size()), n_.get());
        BN_set_word(e_.get(), 65537);
        BN_MONT_CTX_set(montgomery_.get(), n_.get(), context_.get());
    }

    // Whether `signature` is the signature of `signed_`.
    bool check(ByteView signed_, ByteView signature) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestInit_ex2(digestContext_.get(), sha1_.get(), nullptr);
        EVP_DigestUpdate(digestContext_.get(), signed_.data(), signed_.size());
        EVP_DigestFinal_ex(digestContext_.get(), digest, &size);
        BN_bin2bn(signature.data(), static_cast<int>(signature.size()), s_.get());
        BN_mod_exp_mont(m_.get(), s_.get(), e_.get(), n_.get(), context_.get(), montgomery_.get());
        BN_bin2bn(digest, static_cast<int>(size), h_.get());
        return BN_cmp(m_.get(), h_.get()) == 0;
    }

  private:
    using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha1_{EVP_MD_fetch(nullptr, "SHA1", nullptr),
                                                          EVP_MD_free};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digestContext_{EVP_MD_CTX_new(),
                                                                           EVP_MD_CTX_free};
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context_{BN_CTX_new(), BN_CTX_free};
    std::unique_ptr<BN_MONT_CTX, decltype(&BN_MONT_CTX_free)> montgomery_{BN_MONT_CTX_new(),
                                                                          BN_MONT_CTX_free};
    Number n_{BN_new(), BN_free}, e_{BN_new(), BN_free}, s_{BN_new(), BN_free},
        m_{BN_new(), BN_free}, h_{BN_new(), BN_free};
};

// A check and its floor in one loop, in alternate batches of the same two
// messages, so a machine that slows down or speeds up while it runs weighs on
// both alike: decode-and-verify, or verify alone (of messages decoded before).
// Counters: the two costs per message and "ratio", the first over the second,
// which is the figure asked for.
enum class Check { decodeAndVerify, verify };

void BM_OverFloor(benchmark::State& state, Check what) {
    using Clock = std::chrono::steady_clock;
    constexpr std::size_t batch = 64;
    KeyStore keys;
    const auto key = testkit::KeyPair::load(VELLBLE_TEST_KEY);
    const BLEDecoder::DecodeSet sets[2] = {typicalSet(key, 0), typicalSet(key, 1)};
    const BLEDecoder::DecodeResult results[2] = {sets[0].decode(), sets[1].decode()};
    ArithmeticFloor floor(key);
    const auto now = std::chrono::system_clock::now();
    Clock::duration floorTime{}, checkTime{};
    bool valid = true;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < batch; ++i) {
            const auto& crypto = results[i % 2].crypto();
            valid = floor.check(crypto.allData(), crypto.signData()) && valid;
        }
        const auto t1 = Clock::now();
        if (what == Check::decodeAndVerify) {
            for (std::size_t i = 0; i < batch; ++i)
                valid = sets[i % 2].decode(now).crypto().isValidData(*keys.store) && valid;
        } else {
            for (std::size_t i = 0; i < batch; ++i)
                valid = results[i % 2].crypto().isValidData(*keys.store) && valid;
        }
        const auto t2 = Clock::now();
        floorTime += t1 - t0;
        checkTime += t2 - t1;
        benchmark::DoNotOptimize(valid);
    }
    if (!valid) state.SkipWithError("the signature does not verify");
    const double messages = static_cast<double>(state.iterations()) * batch;
    const auto nanoseconds = [&](Clock::duration d) {
        return static_cast<double>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
               messages;
    };
    state.counters["floor_ns"] = nanoseconds(floorTime);
    state.counters["check_ns"] = nanoseconds(checkTime);
    state.counters["ratio"] = nanoseconds(checkTime) / nanoseconds(floorTime);
}
BENCHMARK_CAPTURE(BM_OverFloor, DecodeAndVerify, Check::decodeAndVerify);
BENCHMARK_CAPTURE(BM_OverFloor, Verify, Check::verify);

void BM_ResultInfo(benchmark::State& state) {
    KeyStore keys;
    const auto key = testkit::KeyPair::load(VELLBLE_TEST_KEY);
    const auto result = typicalSet(key).decode();
    for (auto _ : state) benchmark::DoNotOptimize(result.json(*keys.store));
}
BENCHMARK(BM_ResultInfo);

}  // namespace

BENCHMARK_MAIN();
