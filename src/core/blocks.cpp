/*
 * Maps private anonymous memory, trimming a huge page request to its aligned part, so one munmap
 * of the requested size frees either kind.
 */
#include "blocks.h"

#include <cstdint>
#include <new>
#include <sys/mman.h>

namespace core {

char* MapBlock(std::size_t size) {
    if (size != kHugePage) {
        void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        return static_cast<char*>(block);
    }
    // Twice the size, to cut out a block that starts on a huge page boundary.
    void* area = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) throw std::bad_alloc();
    char* const start = static_cast<char*>(area);
    // The outer % leaves an aligned start in place; a start at 5 MiB gives a block at 6, with 1
    // MiB cut from each end.
    char* const block = start + (size - reinterpret_cast<std::uintptr_t>(start) % size) % size;
    if (block > start) munmap(start, static_cast<std::size_t>(block - start));
    if (block + size < start + 2 * size) munmap(block + size, static_cast<std::size_t>(start + size - block));
    // Only a hint: if refused, ordinary pages still serve.
    madvise(block, size, MADV_HUGEPAGE);
    return block;
}

void UnmapBlock(char* block, std::size_t size) { munmap(block, size); }

}  // namespace core
