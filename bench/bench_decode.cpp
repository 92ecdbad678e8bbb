// Decoding a full message and checking its signature: done for every full set
// that changed. The private-exponent diagnostics of info() are measured apart,
// since they run only when asked for.
#include <nlohmann/json.hpp>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

// A typical message: speeds, a travel time text and three events.
BLEDecoder::DecodeSet typicalSet(const testkit::KeyPair& key) {
    testkit::Message m;
    m.info = testkit::encode(testkit::UnitFields{.attr = 1, .directionBit = 1, .tcID = 16});
    m.roadSegment = testkit::encode(
        testkit::RoadSegmentFields{.roadID = 5, .speeds = std::vector<std::uint8_t>(30, 9)});
    m.travelTime = testkit::encode(testkit::TravelTimeFields{
        .travelDelay = 18, .freetext = testkit::utf16be("南港至五股 18 分鐘")});
    m.events = testkit::encodeEvents(
        {{.meta = {.metaPirority = 2},
          .graph = 3,
          .freetext = testkit::utf16be("前方施工 請減速慢行")},
         {.meta = {.metaPirority = 5}, .graph = 12, .freetext = testkit::utf16be("請繫安全帶")},
         {.graph = 7}});
    return testkit::assemble(ServiceUUID{0xFF01}, m.payloads(key));
}

void BM_DecodeAndVerify(benchmark::State& state) {
    KeyStore keys;
    const auto key = testkit::KeyPair::load(VELLBLE_TEST_KEY);
    const auto set = typicalSet(key);
    for (auto _ : state) {
        const auto result = set.decode();
        benchmark::DoNotOptimize(result.crypto().isValidData(*keys.store));
    }
}
BENCHMARK(BM_DecodeAndVerify);

void BM_Verify(benchmark::State& state) {
    KeyStore keys;
    const auto key = testkit::KeyPair::load(VELLBLE_TEST_KEY);
    const auto result = typicalSet(key).decode();
    for (auto _ : state) benchmark::DoNotOptimize(result.crypto().isValidData(*keys.store));
}
BENCHMARK(BM_Verify);

void BM_ResultInfo(benchmark::State& state) {
    KeyStore keys;
    const auto key = testkit::KeyPair::load(VELLBLE_TEST_KEY);
    const auto result = typicalSet(key).decode();
    for (auto _ : state) benchmark::DoNotOptimize(result.json(*keys.store));
}
BENCHMARK(BM_ResultInfo);

}  // namespace

BENCHMARK_MAIN();
