/*
 * Works out how many more bytes the process can take by reading its resource limits and the
 * kernel's text files on every call; nothing is cached, so an answer holds only for that moment.
 * Each source yields its limit less what is used, or kNoLimit when it sets none or cannot be read.
 * As kNoLimit is the largest 64-bit value, a plain minimum combines the sources and ignores those
 * without a limit.
 */
#include "core/memorylimit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

namespace core {
namespace {

// A number from a file of the kernel's ("max": none).
std::uint64_t ReadNumber(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word == "max") return kNoLimit;
    try {
        return std::stoull(word);
    } catch (...) {
        return kNoLimit;
    }
}

// One field of a "name value" file (memory.stat, /proc/self/status).
std::uint64_t ReadField(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == name) return value;
        in.ignore(1 << 20, '\n');
    }
    // A missing file or field counts as 0, so the cgroup caller then treats none of the usage as
    // reclaimable and the headroom comes out smaller, not larger.
    return 0;
}

std::uint64_t FromRlimit(int resource, std::uint64_t used) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
    const auto cur = static_cast<std::uint64_t>(limit.rlim_cur);
    // The values are unsigned: usage already past the limit must give 0, since the subtraction
    // would wrap to a huge headroom.
    return cur > used ? cur - used : 0;
}

// The process's mapped (VmSize) and data (VmData) memory, in bytes.
void Used(std::uint64_t& size, std::uint64_t& data) {
    std::ifstream in("/proc/self/status");
    std::string line;
    size = data = 0;
    while (std::getline(in, line)) {
        unsigned long long kib = 0;
        if (std::sscanf(line.c_str(), "VmSize: %llu kB", &kib) == 1) size = std::uint64_t{kib} << 10;
        if (std::sscanf(line.c_str(), "VmData: %llu kB", &kib) == 1) data = std::uint64_t{kib} << 10;
    }
}

std::uint64_t FromCgroup() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    std::uint64_t best = kNoLimit;
    while (std::getline(in, line)) {
        // "0::/path" (version 2) or "N:memory:/path" (version 1).
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        const bool v2 = controllers.empty();
        // The added commas make the match a whole name: "cpu,memory" is accepted, a longer name
        // that only contains "memory" is not.
        if (!v2 && ("," + controllers + ",").find(",memory,") == std::string::npos) continue;
        const std::string dir = (v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory") + path;
        // Version 1 says "no limit" with a huge number. Without a limit the
        // rest is not read: the statistics of a large hierarchy take
        // milliseconds to make.
        const std::uint64_t limit = ReadNumber(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
        if (limit == kNoLimit || limit >= (std::uint64_t{1} << 60)) continue;
        const std::uint64_t usage = ReadNumber(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
        if (usage == kNoLimit) continue;
        const std::uint64_t dropable = ReadField(dir + "/memory.stat", v2 ? "inactive_file" : "total_inactive_file");
        const std::uint64_t held = usage > dropable ? usage - dropable : 0;
        // With a limit of 1000 MiB, usage of 900 and 300 of inactive file cache, 600 are held and
        // 400 remain.
        best = std::min(best, limit > held ? limit - held : 0);
    }
    return best;
}

}  // namespace

std::uint64_t MemoryHeadroom() {
    std::uint64_t size = 0, data = 0;
    Used(size, data);
    return std::min({FromRlimit(RLIMIT_AS, size), FromRlimit(RLIMIT_DATA, data), FromCgroup()});
}

std::uint64_t CgroupHeadroom() { return FromCgroup(); }

void ReserveOrThrow(std::uint64_t bytes) {
    // Only a check, nothing is set aside; a request exactly equal to the headroom passes.
    if (bytes > MemoryHeadroom()) throw std::bad_alloc();
}

}  // namespace core
