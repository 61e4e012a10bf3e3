// Memory for large texts and their indexes: large blocks straight from the
// kernel, asking for huge pages, since faulting in 50 MB 4 KiB at a time
// costs more than decoding it; small ones from the heap. Uninitialised
// either way: pages never written cost nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <sys/mman.h>

#include "core/memorylimit.h"

namespace core {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
inline constexpr std::size_t kMappedFrom = 2 * kHugePage;

inline std::size_t MappedSize(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

inline void* AllocateLarge(std::size_t bytes) {
    if (bytes < kMappedFrom) return ::operator new(bytes);
    // Under a cgroup, memory past the limit kills instead of failing.
    ReserveIfLarge(bytes);
    const std::size_t size = MappedSize(bytes);
    // A huge page more, to cut out memory that starts on a huge page
    // boundary: only whole, aligned huge pages can be backed by one.
    void* mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    char* const start = static_cast<char*>(mapped);
    char* const p = start + (kHugePage - reinterpret_cast<std::uintptr_t>(start) % kHugePage) % kHugePage;
    if (p > start) munmap(start, static_cast<std::size_t>(p - start));
    if (p + size < start + size + kHugePage) munmap(p + size, static_cast<std::size_t>(start + kHugePage - p));
#if defined(MADV_HUGEPAGE)
    madvise(p, size, MADV_HUGEPAGE);  // a hint: without it the pages are small
#endif
    return p;
}

inline void FreeLarge(void* p, std::size_t bytes) {
    if (bytes < kMappedFrom)
        ::operator delete(p);
    else
        munmap(p, MappedSize(bytes));
}

// Asks for huge pages for a big buffer about to be written (a selection of
// many megabytes copied for the clipboard): a fault per 2 MB instead of one
// per 4 KB, which is most of its time on a virtual machine. A hint; without
// it nothing changes.
inline void HugePages(void* data, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (bytes < 2 * kHuge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data, (void)bytes;
#endif
}

// For containers that grow large: std::vector<T, LargeAllocator<T>>.
template <typename T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <typename U>
    LargeAllocator(const LargeAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(AllocateLarge(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { FreeLarge(p, n * sizeof(T)); }
    bool operator==(const LargeAllocator&) const { return true; }
};

}  // namespace core
