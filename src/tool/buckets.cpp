#include "tool/buckets.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#include "tool/interrupt.h"

namespace tool {
namespace {

// Memory is taken a block at a time, so a bucket never moves the bytes it
// holds, and a block goes to the output or a spool file in one system call.
// The largest block is one huge page: where the system offers them, it costs
// one page fault instead of 512. A small budget gets smaller blocks, so that
// the 28 partly filled ones add at most half the budget.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kSmallestBlock = std::size_t{64} << 10;

std::size_t BlockSizeFor(std::size_t budget) {
    return std::clamp(std::bit_floor(std::max<std::size_t>(budget / 64, 1)), kSmallestBlock, kHugePage);
}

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
    char* const block = start + (size - reinterpret_cast<std::uintptr_t>(start) % size) % size;
    if (block > start) munmap(start, static_cast<std::size_t>(block - start));
    if (block + size < start + 2 * size) munmap(block + size, static_cast<std::size_t>(start + size - block));
    madvise(block, size, MADV_HUGEPAGE);
    return block;
}

// 0, or the errno of the failed write.
int WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

int OpenSpoolFile(const std::string& folder) {
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string name = folder + "/.recordtool-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
    return fd;
}

ScoreBuckets::ScoreBuckets(std::size_t memoryBudget, std::string spoolFolder, std::string outputName)
    : blockSize_(BlockSizeFor(memoryBudget)),
      budget_(memoryBudget),
      spoolFolder_(std::move(spoolFolder)),
      outputName_(std::move(outputName)) {}

ScoreBuckets::~ScoreBuckets() {
    Drop();
    for (char* block : freeBlocks_) munmap(block, blockSize_);
}

char* ScoreBuckets::NewBlock() {
    if (freeBlocks_.empty()) return MapBlock(blockSize_);
    char* block = freeBlocks_.back();
    freeBlocks_.pop_back();
    return block;
}

void ScoreBuckets::Release(Bucket& bucket) {
    for (char* block : bucket.blocks) munmap(block, blockSize_);
    bucket.blocks.clear();
    bucket.next = bucket.end = nullptr;
}

void ScoreBuckets::Drop() {
    for (Bucket& bucket : buckets_) {
        if (bucket.spool >= 0) close(bucket.spool);
        bucket.spool = -1;
        Release(bucket);
    }
    held_ = 0;
}

void ScoreBuckets::Append(int sum, std::string_view bytes) {
    if (spoolError_) return;
    Bucket& bucket = buckets_[static_cast<std::size_t>(sum)];
    held_ += bytes.size();
    while (!bytes.empty()) {
        if (bucket.next == bucket.end) {
            bucket.blocks.push_back(NewBlock());
            bucket.next = bucket.blocks.back();
            bucket.end = bucket.next + blockSize_;
        }
        const std::size_t take = std::min(bytes.size(), static_cast<std::size_t>(bucket.end - bucket.next));
        std::memcpy(bucket.next, bytes.data(), take);
        bucket.next += take;
        bytes.remove_prefix(take);
    }
    if (held_ > budget_) Spill();
}

int ScoreBuckets::SpillBucket(Bucket& bucket) {
    if (bucket.blocks.empty()) return 0;
    if (bucket.spool < 0) {
        bucket.spool = OpenSpoolFile(spoolFolder_);
        if (bucket.spool < 0) return errno;
    }
    for (std::size_t i = 0; i < bucket.blocks.size(); ++i) {
        const bool last = i + 1 == bucket.blocks.size();
        const std::size_t size = last ? static_cast<std::size_t>(bucket.next - bucket.blocks[i]) : blockSize_;
        if (const int err = WriteAll(bucket.spool, bucket.blocks[i], size)) return err;
        held_ -= size;
    }
    // Keep the last block for the bytes to come; the others serve other buckets.
    freeBlocks_.insert(freeBlocks_.end(), bucket.blocks.begin(), bucket.blocks.end() - 1);
    bucket.blocks.erase(bucket.blocks.begin(), bucket.blocks.end() - 1);
    bucket.next = bucket.blocks.front();
    return 0;
}

void ScoreBuckets::Spill() {
    for (Bucket& bucket : buckets_) {
        if (const int err = SpillBucket(bucket)) {
            // The sort cannot finish. But the window reports a line that
            // cannot be scored before any failure to write, so the input is
            // still read to the end, and this is reported after it.
            spoolError_.emplace(err, records::IoError::Op::Write, outputName_);
            Drop();
            return;
        }
    }
}

void ScoreBuckets::WriteTo(Output& out) {
    for (int sum = kSums - 1; sum >= 0; --sum) {
        Bucket& bucket = buckets_[static_cast<std::size_t>(sum)];
        if (bucket.spool >= 0) {
            char* const block = NewBlock();
            struct Unmap {
                char* block;
                std::size_t size;
                ~Unmap() { munmap(block, size); }
            } unmap{block, blockSize_};
            if (lseek(bucket.spool, 0, SEEK_SET) != 0)
                throw records::IoError(errno, records::IoError::Op::Read, spoolFolder_);
            for (;;) {
                ThrowIfInterrupted();
                std::size_t size = 0;
                while (size < blockSize_) {  // whole blocks: they are written without a copy
                    const ssize_t n = read(bucket.spool, block + size, blockSize_ - size);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw records::IoError(errno, records::IoError::Op::Read, spoolFolder_);
                    if (n == 0) break;
                    size += static_cast<std::size_t>(n);
                }
                if (size == 0) break;
                out.Write(std::string_view(block, size));
            }
            // Gives the disk space back before the next bucket is copied.
            close(bucket.spool);
            bucket.spool = -1;
        }
        for (std::size_t i = 0; i < bucket.blocks.size(); ++i) {
            ThrowIfInterrupted();
            const bool last = i + 1 == bucket.blocks.size();
            out.Write(std::string_view(bucket.blocks[i],
                                       last ? static_cast<std::size_t>(bucket.next - bucket.blocks[i]) : blockSize_));
        }
        Release(bucket);
    }
    held_ = 0;
}

}  // namespace tool
