#include "allocation_counter.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {
std::size_t allocations = 0;
std::size_t liveBytes = 0;
std::size_t peakBytes = 0;
}  // namespace

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        liveBytes += malloc_usable_size(p);
        if (liveBytes > peakBytes) peakBytes = liveBytes;
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p != nullptr) liveBytes -= malloc_usable_size(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    ::operator delete(p);
}

namespace vellble::bench {

std::size_t allocationCount() {
    return allocations;
}

std::size_t heapBytes() {
    return liveBytes;
}

std::size_t resetHeapPeak() {
    peakBytes = liveBytes;
    return liveBytes;
}

std::size_t heapPeak() {
    return peakBytes;
}

}  // namespace vellble::bench
