// How much more memory this process may take, as far as it can be known: a
// limit of its own (RLIMIT_AS, RLIMIT_DATA) or of its cgroup. Under a cgroup
// an allocation beyond the limit does not fail, the process is killed: work
// that knows its size asks first, and fails as memory that ran out does
// (std::bad_alloc), leaving everything as it was.
#pragma once

#include <cstdint>
#include <new>

namespace core {

inline constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// The least headroom of the limits that are set: kNoLimit when none is.
// For a cgroup, its limit less what it holds that cannot be given back
// (the page cache it could drop does not count).
std::uint64_t MemoryHeadroom();

// Throws std::bad_alloc when `bytes` more would pass a known limit.
void ReserveOrThrow(std::uint64_t bytes);

// The cgroup's headroom alone: kNoLimit when it sets none.
std::uint64_t CgroupHeadroom();

// For memory of 1 MiB or more about to be taken (a copy of a selection, a
// paste, a large block): throws std::bad_alloc when it would pass the
// cgroup's limit, the one limit past which the process is killed instead of
// refused (under RLIMIT_DATA or RLIMIT_AS the allocation itself fails, and
// asking first would only race the process's other threads). Below 1 MiB,
// asking costs more than what it guards.
inline constexpr std::uint64_t kAskFrom = std::uint64_t{1} << 20;
inline void ReserveIfLarge(std::uint64_t bytes) {
    if (bytes >= kAskFrom && bytes > CgroupHeadroom()) throw std::bad_alloc();
}

}  // namespace core
