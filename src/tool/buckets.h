// The lines of a sort, put aside by score sum and handed out from 27 down to
// 0. With only 28 sums this is the whole sort: each bucket keeps its bytes in
// the order they came, so equal sums keep their file order.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/output.h"
#include "core/records.h"

namespace tool {

// A temporary file in folder, for reading and writing, that has no name (or
// loses it at once), so that it vanishes with the program however it ends.
// The descriptor, or -1 with errno set.
int OpenSpoolFile(const std::string& folder);

class ScoreBuckets {
public:
    static constexpr int kSums = 28;  // 0 ..= 27

    // Keeps up to memoryBudget bytes in memory; beyond that the buckets go on
    // in temporary files in spoolFolder. Those files have no name (or lose it
    // at once), so they vanish with the program however it ends. outputName
    // names the output in the message of a failure to spool.
    ScoreBuckets(std::size_t memoryBudget, std::string spoolFolder, std::string outputName);
    ~ScoreBuckets();
    ScoreBuckets(const ScoreBuckets&) = delete;
    ScoreBuckets& operator=(const ScoreBuckets&) = delete;

    // Appends bytes to the bucket of sum.
    void Append(int sum, std::string_view bytes);
    // Appends a line and CR LF; the same as two Appends, without a call in
    // the common case.
    void AppendLine(int sum, std::string_view line) {
        Bucket& bucket = buckets_[static_cast<std::size_t>(sum)];
        const std::size_t size = line.size() + 2;
        if (static_cast<std::size_t>(bucket.end - bucket.next) >= size && budget_ - held_ >= size) {
            std::memcpy(bucket.next, line.data(), line.size());
            bucket.next[line.size()] = '\r';
            bucket.next[line.size() + 1] = '\n';
            bucket.next += size;
            held_ += size;
            return;
        }
        Append(sum, line);
        Append(sum, "\r\n");
    }

    // The failure to spool, if any. After one the buckets take no more bytes,
    // so that the rest of the input can still be checked in bounded memory;
    // the caller reports the failure once the input is read.
    const std::optional<records::IoError>& spoolError() const { return spoolError_; }

    // Writes the buckets from the highest sum down to out and empties them.
    void WriteTo(Output& out);

private:
    struct Bucket {
        std::vector<char*> blocks;  // bytes not spooled yet; all but the last are full
        char* next = nullptr;       // free room of the last block: [next, end)
        char* end = nullptr;
        int spool = -1;
    };

    void Spill();
    int SpillBucket(Bucket& bucket);  // 0 or errno
    void Release(Bucket& bucket);
    char* NewBlock();
    void Drop();

    std::array<Bucket, kSums> buckets_;
    std::size_t blockSize_;
    std::vector<char*> freeBlocks_;
    std::size_t held_ = 0;  // bytes in memory; at most budget_
    std::size_t budget_;
    std::string spoolFolder_;
    std::string outputName_;
    std::optional<records::IoError> spoolError_;
};

}  // namespace tool
