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

// The decode alone (the frames joined, every part read into the result's own
// buffers), as done for every full set before its check.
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

// The checks below take two messages in turn: a check repeating the one before
// it is given its kept verdict (BM_VerifyRepeated), so each of these computes.
void BM_DecodeAndVerify(benchmark::State& state) {
    KeyStore keys;
    const auto key = testkit::KeyPair::load(VELLBLE_TEST_KEY);
    const BLEDecoder::DecodeSet sets[2] = {typicalSet(key, 0), typicalSet(key, 1)};
    std::size_t i = 0;
    for (auto _ : state) {
        const auto result = sets[i++ % 2].decode();
        benchmark::DoNotOptimize(result.crypto().isValidData(*keys.store));
    }
}
BENCHMARK(BM_DecodeAndVerify);

void BM_Verify(benchmark::State& state) {
    KeyStore keys;
    const auto key = testkit::KeyPair::load(VELLBLE_TEST_KEY);
    const BLEDecoder::DecodeResult results[2] = {typicalSet(key, 0).decode(),
                                                 typicalSet(key, 1).decode()};
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(results[i++ % 2].crypto().isValidData(*keys.store));
}
BENCHMARK(BM_Verify);

// The same message checked again and again, as a unit in range repeats it: the
// key is read, and the verdict kept for it and the same bytes given again.
void BM_VerifyRepeated(benchmark::State& state) {
    KeyStore keys;
    const auto key = testkit::KeyPair::load(VELLBLE_TEST_KEY);
    const auto result = typicalSet(key).decode();
    for (auto _ : state) benchmark::DoNotOptimize(result.crypto().isValidData(*keys.store));
}
BENCHMARK(BM_VerifyRepeated);

// The floor of a check: the SHA-1 digest of the same signed bytes and the power
// of the same signature modulo the same key (the same two messages in turn), with the digest method
// fetched and the Montgomery form of the modulus made once, straight on OpenSSL. The
// decode-and-verify and verify figures above are read as multiples of this.
void BM_ArithmeticFloor(benchmark::State& state) {
    const auto key = testkit::KeyPair::load(VELLBLE_TEST_KEY);
    const BLEDecoder::DecodeResult results[2] = {typicalSet(key, 0).decode(),
                                                 typicalSet(key, 1).decode()};
    const Bytes modulusBytes = key.n.toBytes();

    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha1(EVP_MD_fetch(nullptr, "SHA1", nullptr),
                                                         EVP_MD_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digestContext(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> n(
        BN_bin2bn(modulusBytes.data(), static_cast<int>(modulusBytes.size()), nullptr), BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> s(BN_new(), BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> m(BN_new(), BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> h(BN_new(), BN_free);
    std::unique_ptr<BN_MONT_CTX, decltype(&BN_MONT_CTX_free)> montgomery(BN_MONT_CTX_new(),
                                                                         BN_MONT_CTX_free);
    BN_set_word(e.get(), 65537);
    BN_MONT_CTX_set(montgomery.get(), n.get(), context.get());
    bool valid = true;
    std::size_t i = 0;
    for (auto _ : state) {
        const Bytes& signed_ = results[i % 2].crypto().allData();
        const Bytes& signature = results[i++ % 2].crypto().signData();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestInit_ex2(digestContext.get(), sha1.get(), nullptr);
        EVP_DigestUpdate(digestContext.get(), signed_.data(), signed_.size());
        EVP_DigestFinal_ex(digestContext.get(), digest, &size);
        BN_bin2bn(signature.data(), static_cast<int>(signature.size()), s.get());
        BN_mod_exp_mont(m.get(), s.get(), e.get(), n.get(), context.get(), montgomery.get());
        BN_bin2bn(digest, static_cast<int>(size), h.get());
        valid = valid && BN_cmp(m.get(), h.get()) == 0;
        benchmark::DoNotOptimize(valid);
    }
    if (!valid) state.SkipWithError("the signature does not verify");
}
BENCHMARK(BM_ArithmeticFloor);

void BM_ResultInfo(benchmark::State& state) {
    KeyStore keys;
    const auto key = testkit::KeyPair::load(VELLBLE_TEST_KEY);
    const auto result = typicalSet(key).decode();
    for (auto _ : state) benchmark::DoNotOptimize(result.json(*keys.store));
}
BENCHMARK(BM_ResultInfo);

}  // namespace

BENCHMARK_MAIN();
