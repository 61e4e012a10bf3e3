#include "core/scoresort.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <new>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/doctext.h"
#include "core/files.h"

namespace records {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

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

std::size_t MemAvailable() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::size_t kib = 0;
    while (meminfo >> key >> kib) {
        if (key == "MemAvailable:") return kib * 1024;
        meminfo.ignore(64, '\n');
    }
    return 0;
}

}  // namespace

std::size_t DefaultSortMemory() {
    std::size_t budget = 256 * kMiB;
    if (const std::size_t available = MemAvailable(); available > 0) budget = std::min(budget, available / 4);
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit {};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            budget = std::min(budget, static_cast<std::size_t>(limit.rlim_cur / 4));
    }
    return budget;
}

std::string SpoolFolderFor(const std::string& output) {
    struct stat st {};
    if (stat(output.c_str(), &st) != 0) return core::FolderOf(output);
    if (S_ISREG(st.st_mode)) {
        if (char* real = realpath(output.c_str(), nullptr)) {
            const std::string folder = core::FolderOf(real);
            std::free(real);
            return folder;
        }
        return core::FolderOf(output);
    }
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

int OpenSpoolFile(const std::string& folder) {
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string name = folder + "/.~spool-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
    return fd;
}

ScoreSort::ScoreSort(std::size_t memoryBudget, std::string spoolFolder, std::string outputName)
    : blockSize_(BlockSizeFor(memoryBudget)),
      budget_(memoryBudget),
      spoolFolder_(std::move(spoolFolder)),
      outputName_(std::move(outputName)) {}

ScoreSort::~ScoreSort() {
    Drop();
    for (char* block : freeBlocks_) munmap(block, blockSize_);
}

char* ScoreSort::NewBlock() {
    if (freeBlocks_.empty()) return MapBlock(blockSize_);
    char* block = freeBlocks_.back();
    freeBlocks_.pop_back();
    return block;
}

void ScoreSort::Release(Bucket& bucket) {
    for (char* block : bucket.blocks) munmap(block, blockSize_);
    bucket.blocks.clear();
    bucket.next = bucket.end = nullptr;
}

void ScoreSort::Drop() {
    for (Bucket& bucket : buckets_) {
        if (bucket.spool >= 0) close(bucket.spool);
        bucket.spool = -1;
        Release(bucket);
    }
    held_ = 0;
}

void ScoreSort::Append(int sum, std::string_view bytes) {
    if (spoolError_) return;
    Bucket& bucket = buckets_[static_cast<std::size_t>(sum)];
    held_ += bytes.size();
    total_ += bytes.size();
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

int ScoreSort::SpillBucket(Bucket& bucket) {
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

void ScoreSort::Spill() {
    for (Bucket& bucket : buckets_) {
        if (const int err = SpillBucket(bucket)) {
            // The sort cannot finish. But the window reports a line that
            // cannot be scored before any failure to write, so the input is
            // still read to the end, and this is reported after it.
            spoolError_.emplace(err, IoError::Op::Write, outputName_);
            Drop();
            return;
        }
    }
}

void ScoreSort::AppendDocument(std::string_view document, const core::Progress& progress, std::uint64_t total) {
    if (!progress) {
        doctext::ForEachLine(document, [this](std::string_view line) { AppendLine(ScoreSum(line), line); });
        return;
    }
    // A MiB of lines at a time, each part ending behind a line end, so that
    // progress is asked between lines without a test on every line.
    std::uint64_t done = 0;
    while (!document.empty()) {
        if (!progress(done, total)) throw core::Cancelled();
        std::size_t cut = std::min(document.size(), kMiB);
        if (cut < document.size()) {
            // Behind the next LF (a CR LF stays whole), or the rest when none.
            const auto lf = document.find('\n', cut - 1);
            cut = lf == std::string_view::npos ? document.size() : lf + 1;
        }
        doctext::ForEachLine(document.substr(0, cut), [this](std::string_view line) { AppendLine(ScoreSum(line), line); });
        document.remove_prefix(cut);
        done += cut;
    }
}

void ScoreSort::WriteTo(const std::function<void(std::string_view)>& write, const core::Progress& progress) {
    const std::uint64_t total = total_;
    std::uint64_t done = 0;
    // Hands bytes out a MiB at a time, asking progress before each part.
    auto put = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            if (progress && !progress(done, total)) throw core::Cancelled();
            const std::size_t part = std::min(bytes.size(), kMiB);
            write(bytes.substr(0, part));
            bytes.remove_prefix(part);
            done += part;
        }
    };
    for (int sum = kSums - 1; sum >= 0; --sum) {
        Bucket& bucket = buckets_[static_cast<std::size_t>(sum)];
        if (bucket.spool >= 0) {
            char* const block = NewBlock();
            struct Unmap {
                char* block;
                std::size_t size;
                ~Unmap() { munmap(block, size); }
            } unmap{block, blockSize_};
            if (lseek(bucket.spool, 0, SEEK_SET) != 0) throw IoError(errno, IoError::Op::Read, spoolFolder_);
            for (;;) {
                std::size_t size = 0;
                while (size < blockSize_) {  // whole blocks: they are written without a copy
                    const ssize_t n = read(bucket.spool, block + size, blockSize_ - size);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw IoError(errno, IoError::Op::Read, spoolFolder_);
                    if (n == 0) break;
                    size += static_cast<std::size_t>(n);
                }
                if (size == 0) break;
                put(std::string_view(block, size));
            }
            // Gives the disk space back before the next bucket is copied.
            close(bucket.spool);
            bucket.spool = -1;
        }
        for (std::size_t i = 0; i < bucket.blocks.size(); ++i) {
            const bool last = i + 1 == bucket.blocks.size();
            put(std::string_view(bucket.blocks[i], last ? static_cast<std::size_t>(bucket.next - bucket.blocks[i]) : blockSize_));
        }
        Release(bucket);
    }
    held_ = 0;
    total_ = 0;
    if (progress && !progress(done, total)) throw core::Cancelled();
}

}  // namespace records
