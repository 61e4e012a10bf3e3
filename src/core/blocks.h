// Large blocks of memory straight from the system, for code that gathers a
// file's worth of bytes a block at a time and writes each block in one call.
#pragma once

#include <cstddef>

namespace core {

// One huge page: where the system offers them, a block of this size costs
// one page fault instead of 512.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A block of size bytes (a multiple of the page size), zeroed by the system.
// A block of kHugePage bytes starts on a huge page boundary and asks for a
// huge page. Throws std::bad_alloc.
char* MapBlock(std::size_t size);
void UnmapBlock(char* block, std::size_t size);

}  // namespace core
