#pragma once

// Counts heap allocations, so a benchmark can report them per iteration. Linking
// an allocation-counter library replaces the global operator new for the whole
// benchmark program: vellble_bench_allocations only counts, vellble_bench_heap
// also follows the bytes in use (a size query at every allocation and release,
// which weighs on what is timed).
#include <benchmark/benchmark.h>

#include <cstddef>

namespace vellble::bench {

// Allocations made by the program so far.
std::size_t allocationCount();

// Bytes of the heap in use now (through operator new), the most in use since the
// last resetHeapPeak(), and the reset itself (which returns the bytes in use).
// Single-threaded use only; in vellble_bench_heap alone.
std::size_t heapBytes();
std::size_t heapPeak();
std::size_t resetHeapPeak();

// Sets the counter "allocs" to the allocations per iteration since `before`.
inline void reportAllocations(benchmark::State& state, std::size_t before) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocationCount() - before),
                                                  benchmark::Counter::kAvgIterations);
}

}  // namespace vellble::bench
