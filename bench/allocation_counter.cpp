/*
 * Routes global new and delete, and the array forms that default to them, through malloc and free,
 * updating unsynchronised totals as they pass.
 */
#include "allocation_counter.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {
std::size_t allocations = 0;
#if VELLBLE_BENCH_HEAP_BYTES
std::size_t liveBytes = 0;
std::size_t peakBytes = 0;
#endif
}  // namespace

void* operator new(std::size_t size) {
    ++allocations;
    // malloc(0) may return null, which would be thrown as bad_alloc here.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
#if VELLBLE_BENCH_HEAP_BYTES
        // The usable size can exceed the request; delete subtracts the same measure, so the total
        // balances.
        liveBytes += malloc_usable_size(p);
        if (liveBytes > peakBytes) peakBytes = liveBytes;
#endif
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
#if VELLBLE_BENCH_HEAP_BYTES
    if (p != nullptr) liveBytes -= malloc_usable_size(p);
#endif
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    ::operator delete(p);
}

namespace vellble::bench {

std::size_t allocationCount() {
    return allocations;
}

#if VELLBLE_BENCH_HEAP_BYTES
std::size_t heapBytes() {
    return liveBytes;
}

std::size_t resetHeapPeak() {
    // Restarts from the live bytes, not zero: with 100 live, allocating 30 more gives a peak of
    // 130.
    peakBytes = liveBytes;
    return liveBytes;
}

std::size_t heapPeak() {
    return peakBytes;
}
#endif

}  // namespace vellble::bench
