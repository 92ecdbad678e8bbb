// Frame assembly on the per-advertisement path: a unit repeats its ten frames
// many times a second, so almost every append is a repeat.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "allocation_counter.hpp"
#include "vellble/decoder/decode_set.hpp"

namespace {

using vellble::Bytes;
using vellble::BLEDecoder::DecodeSet;

// Ten payloads of a typical message: order byte plus a body of `bodySize` bytes.
std::vector<Bytes> messageFrames(std::size_t bodySize, std::uint8_t salt) {
    std::vector<Bytes> frames;
    for (std::uint8_t order = 1; order <= 10; ++order) {
        Bytes payload{order};
        for (std::size_t i = 0; i < bodySize; ++i)
            payload.push_back(static_cast<std::uint8_t>(order * 31 + i + salt));
        frames.push_back(std::move(payload));
    }
    return frames;
}

DecodeSet filledSet(const std::vector<Bytes>& frames) {
    DecodeSet set(vellble::ServiceUUID{0xFF01});
    for (const Bytes& payload : frames) {
        auto frame = DecodeSet::extract(payload);
        set.append(frame->header, frame->data);
    }
    return set;
}

// The common case: extract and append a frame the set already holds.
void BM_AppendRepeatedFrame(benchmark::State& state) {
    const auto frames = messageFrames(static_cast<std::size_t>(state.range(0)), 0);
    DecodeSet set = filledSet(frames);
    std::size_t i = 0;
    const std::size_t before = vellble::bench::allocationCount();
    for (auto _ : state) {
        auto frame = DecodeSet::extract(frames[i]);
        benchmark::DoNotOptimize(set.append(frame->header, frame->data));
        i = (i + 1) % frames.size();
    }
    vellble::bench::reportAllocations(state, before);
}
BENCHMARK(BM_AppendRepeatedFrame)->Arg(20)->Arg(240);

// A new broadcast: every frame differs from the one held, so every append stores.
void BM_AppendChangedFrame(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::vector<Bytes> broadcasts[2] = {messageFrames(size, 0), messageFrames(size, 1)};
    DecodeSet set = filledSet(broadcasts[0]);
    std::size_t i = 0;
    const std::size_t before = vellble::bench::allocationCount();
    for (auto _ : state) {
        const Bytes& payload = broadcasts[(i / 10) % 2][i % 10];
        auto frame = DecodeSet::extract(payload);
        benchmark::DoNotOptimize(set.append(frame->header, frame->data));
        ++i;
    }
    vellble::bench::reportAllocations(state, before);
}
BENCHMARK(BM_AppendChangedFrame)->Arg(20)->Arg(240);

}  // namespace

BENCHMARK_MAIN();
