#include "core/scoresort.h"

#include "core/memorylimit.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <new>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "core/editorfile.h"
#include "core/files.h"
#include "core/largememory.h"
#include "core/linescan.h"
#include "core/unscorable.h"

namespace records {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Lines are kept in blocks, so a bucket never moves the bytes it holds, and
// a block goes to the output or a spool file in one system call. The blocks
// are cut one after another from large areas, whatever bucket asks: fresh
// memory costs its zeroing by the kernel, which on some machines is dearer
// than the whole sort, so only as much is touched as the lines fill (plus one
// part-filled block a bucket), and in huge pages where the system offers
// them: one page fault instead of 512.
using core::kHugePage;
constexpr std::size_t kLargestArea = std::size_t{32} << 20;
constexpr std::size_t kSmallestBlock = std::size_t{64} << 10;
constexpr std::size_t kLargestBlock = std::size_t{256} << 10;

// A quarter of an average bucket of the bytes expected, so that the part
// of each bucket's last block left empty is small beside the lines; no
// smaller than kSmallestBlock, so that the output gets few pieces, and no
// larger than kLargestBlock (the most when nothing is expected), or than
// what the budget leaves room for.
std::size_t BlockSizeFor(std::size_t expectedBytes, std::size_t budget) {
    // A part-filled block a bucket is held beside the budget: a small budget
    // (a process near its memory limit) takes small blocks.
    const std::size_t most =
        std::clamp(std::bit_floor(std::max<std::size_t>(budget / (4 * (ScoreSort::kSums + 1)), 1)), kSmallestBlock,
                   kLargestBlock);
    if (expectedBytes == 0) return most;
    const std::size_t quarter = expectedBytes / (4 * ScoreSort::kSums);
    return std::clamp(std::bit_ceil(std::max<std::size_t>(quarter, 1)), kSmallestBlock, most);
}

// Room for the budget and a part-filled block a bucket, in whole huge pages;
// no more than kLargestArea at a time. Taken by core::AllocateLarge: aligned
// to huge pages, untouched until filled.
std::size_t AreaSizeFor(std::size_t budget, std::size_t blockSize) {
    const std::size_t wanted = std::min(budget, kLargestArea) + (ScoreSort::kSums + 1) * blockSize;
    return std::min(kLargestArea, (wanted + kHugePage - 1) / kHugePage * kHugePage);
}

std::size_t MemAvailable() {
    // Read as bytes: a stream would set up the locale machinery for one line.
    core::FileBytes meminfo;
    try {
        meminfo = core::ReadFileBytes("/proc/meminfo");
    } catch (const core::Error&) {
        return 0;
    }
    const std::string_view text = meminfo.view();
    constexpr std::string_view kKey = "MemAvailable:";
    const std::size_t at = text.find(kKey);
    if (at == std::string_view::npos) return 0;
    std::size_t from = at + kKey.size();
    while (from < text.size() && text[from] == ' ') ++from;
    std::size_t kib = 0;
    std::from_chars(text.data() + from, text.data() + text.size(), kib);
    return kib * 1024;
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
    // What the process holds already counts against its limits: a window
    // with a large file open has less left than a fresh recordtool. Beside
    // the budget come a part-filled block a bucket and the second
    // stretch's thread (kBeside).
    constexpr std::uint64_t kBeside = 16 * kMiB;
    if (const std::uint64_t headroom = core::MemoryHeadroom(); headroom != core::kNoLimit)
        budget = std::min(budget, static_cast<std::size_t>(
                                      std::max<std::uint64_t>((headroom - std::min(headroom, kBeside)) / 4, kMiB)));
    return budget;
}

std::string SpoolFolderFor(const std::string& output) {
    // The folder the output is really written into: for a link, even one to
    // a file still to be made, the folder of the file it names.
    const std::optional<core::Target> target = core::ResolveTarget(output);
    if (!target) return core::FolderOf(output);
    struct stat st {};
    if (stat(target->path.c_str(), &st) != 0) return core::FolderOf(target->path);
    if (S_ISREG(st.st_mode)) {
        if (target->descriptor < 0) return core::FolderOf(target->path);
        // One of our descriptors, open on a file: that file's folder.
        if (char* real = realpath(target->path.c_str(), nullptr)) {
            const std::string folder = core::FolderOf(real);
            std::free(real);
            return folder;
        }
        return core::FolderOf(output);
    }
    return TemporaryFolder();
}

std::string TemporaryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

std::vector<std::unique_ptr<ScoreSort>> ScoreStretches(std::size_t stretches, std::size_t memoryBudget,
                                                       const std::string& spoolFolder, const std::string& outputName,
                                                       const ScoreStretch& score, std::size_t expectedBytes) {
    std::vector<std::unique_ptr<ScoreSort>> parts;
    for (std::size_t i = 0; i < stretches; ++i)
        parts.push_back(std::make_unique<ScoreSort>(memoryBudget / stretches, spoolFolder, outputName,
                                                    expectedBytes / stretches));
    std::atomic<bool> stop = false;
    std::exception_ptr secondFailed;
    const auto scoreSecond = [&] {
        try {
            score(1, *parts[1], stop);
        } catch (...) {
            secondFailed = std::current_exception();
        }
    };
    std::thread second;
    if (stretches > 1) {
        try {
            second = std::thread(scoreSecond);
        } catch (const std::system_error&) {
            // No thread to be had (a process limit): one after the other.
        }
    }
    if (!second.joinable()) {
        for (std::size_t i = 0; i < stretches; ++i) score(i, *parts[i], stop);
    } else {
        try {
            score(0, *parts[0], stop);
        } catch (...) {
            stop = true;
            second.join();
            throw;
        }
        second.join();
        if (secondFailed) std::rethrow_exception(secondFailed);
    }
    for (const auto& part : parts)
        if (part->spoolError()) throw *part->spoolError();
    return parts;
}

std::optional<std::uint64_t> SecondStretch(std::uint64_t start, std::uint64_t size, std::uint64_t splitFrom,
                                           const std::function<std::string_view(std::uint64_t)>& bytesFrom) {
    if (size < std::max<std::uint64_t>(splitFrom, 2)) return std::nullopt;
    const std::uint64_t middle = start + size / 2;
    const std::string_view bytes = bytesFrom(middle);
    const std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    return middle + lf + 1;
}

std::vector<std::unique_ptr<ScoreSort>> ScoreDocument(std::string_view document, std::size_t memoryBudget,
                                                      const std::string& spoolFolder, const std::string& outputName,
                                                      const core::Progress& progress, std::uint64_t splitFrom) {
    return ScoreDocument(std::span<const std::string_view>(&document, 1), memoryBudget, spoolFolder, outputName,
                         progress, splitFrom);
}

std::vector<std::unique_ptr<ScoreSort>> ScoreDocument(std::span<const std::string_view> spans,
                                                      std::size_t memoryBudget, const std::string& spoolFolder,
                                                      const std::string& outputName, const core::Progress& progress,
                                                      std::uint64_t splitFrom) {
    std::uint64_t size = 0;
    for (const std::string_view span : spans) size += span.size();
    // The second half starts behind the first LF from the middle on, as
    // SecondStretch finds it, in whichever span that is.
    std::vector<std::string_view> first, second;
    if (size >= std::max<std::uint64_t>(splitFrom, 2)) {
        std::uint64_t at = size / 2;
        std::size_t i = 0;
        while (at >= spans[i].size()) at -= spans[i++].size();
        for (std::size_t j = i; j < spans.size(); ++j) {
            const std::size_t lf = spans[j].find('\n', j == i ? at : 0);
            if (lf == std::string_view::npos) continue;
            first.assign(spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(j));
            first.push_back(spans[j].substr(0, lf + 1));
            second.push_back(spans[j].substr(lf + 1));
            second.insert(second.end(), spans.begin() + static_cast<std::ptrdiff_t>(j) + 1, spans.end());
            break;
        }
    }
    std::uint64_t cut = 0;
    for (const std::string_view span : first) cut += span.size();
    if (cut == 0 || cut == size) {
        first.assign(spans.begin(), spans.end());
        second.clear();
        cut = size;
    }
    const std::size_t stretches = second.empty() ? 1 : 2;
    // The first half reports progress as its share of the whole; the other
    // half stops when told.
    return ScoreStretches(
        stretches, memoryBudget, spoolFolder, outputName,
        [&](std::size_t stretch, ScoreSort& sort, const std::atomic<bool>& stop) {
            if (stretch == 1) {
                sort.AppendDocument(second, [&stop](std::uint64_t, std::uint64_t) { return !stop; });
            } else if (stretches == 1 || !progress) {
                sort.AppendDocument(first, progress, size);
            } else {
                sort.AppendDocument(first, [&](std::uint64_t done, std::uint64_t) {
                    return progress(done * size / cut, size);
                });
            }
        },
        static_cast<std::size_t>(size));
}

std::vector<ScoreSort*> InOrder(const std::vector<std::unique_ptr<ScoreSort>>& parts) {
    std::vector<ScoreSort*> order;
    for (const auto& part : parts) order.push_back(part.get());
    return order;
}

ScoreSort::ScoreSort(std::size_t memoryBudget, std::string spoolFolder, std::string outputName,
                     std::size_t expectedBytes)
    : blockSize_(BlockSizeFor(expectedBytes, memoryBudget)),
      areaSize_(AreaSizeFor(memoryBudget, blockSize_)),
      budget_(memoryBudget),
      spoolFolder_(std::move(spoolFolder)),
      outputName_(std::move(outputName)) {}

ScoreSort::~ScoreSort() {
    Drop();
    for (char* area : areas_) core::FreeLarge(area, areaSize_);
}

char* ScoreSort::NewBlock() {
    if (!freeBlocks_.empty()) {
        char* block = freeBlocks_.back();
        freeBlocks_.pop_back();
        return block;
    }
    if (areaLeft_ == 0) {
        areas_.push_back(static_cast<char*>(core::AllocateLarge(areaSize_)));
        areaNext_ = areas_.back();
        areaLeft_ = areaSize_;
    }
    char* block = areaNext_;
    areaNext_ += blockSize_;
    areaLeft_ -= blockSize_;
    return block;
}

void ScoreSort::Release(Bucket& bucket) {
    freeBlocks_.insert(freeBlocks_.end(), bucket.blocks.begin(), bucket.blocks.end());
    bucket.blocks.clear();
    bucket.next = bucket.end = nullptr;
}

void ScoreSort::Drop() {
    for (Bucket& bucket : buckets_) {
        bucket.spool.Reset();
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
    if (!bucket.spool) {
        bucket.spool = core::OpenSpoolFile(spoolFolder_);
        if (!bucket.spool) return errno;
    }
    for (std::size_t i = 0; i < bucket.blocks.size(); ++i) {
        const bool last = i + 1 == bucket.blocks.size();
        const std::size_t size = last ? static_cast<std::size_t>(bucket.next - bucket.blocks[i]) : blockSize_;
        if (const int err = core::WriteAll(bucket.spool.get(), bucket.blocks[i], size)) return err;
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
            spoolError_.emplace(core::OsError::Stage::Write, err, outputName_);
            Drop();
            return;
        }
    }
}

void ScoreSort::AppendDocument(std::string_view document, const core::Progress& progress, std::uint64_t total) {
    std::uint64_t done = 0;
    AppendLines(document, progress, total, done);
}

void ScoreSort::AppendLines(std::string_view document, const core::Progress& progress, std::uint64_t total,
                            std::uint64_t& done) {
    // The lines go through the stream's loop, the one that scores every
    // input. With progress, a MiB of lines at a time, each part ending
    // behind a line end, so that it is asked between lines without a test
    // on every line.
    const core::ProgressMeter meter(progress, total);
    const std::atomic<bool> never = false;
    while (!document.empty()) {
        meter.Report(done);
        std::size_t cut = document.size();
        if (meter && cut > kMiB) {
            // Behind the next LF (a CR LF stays whole), or the rest when none.
            const auto lf = document.find('\n', kMiB - 1);
            cut = lf == std::string_view::npos ? document.size() : lf + 1;
        }
        editorfile::LineStream lines(document.substr(0, cut));
        AppendStream(lines, never);
        document.remove_prefix(cut);
        done += cut;
    }
}

void ScoreSort::AppendStream(editorfile::LineStream& lines, const std::atomic<bool>& stop) {
    editorfile::LinePiece piece;
    int sum = 0;
    bool lineStarts = true;
    // Counted for the message of a failure: a pipe cannot be read again to
    // count its lines then. One addition a line, in a register.
    std::uint64_t line = 0;
    try {
        while (!stop.load(std::memory_order_relaxed)) {
            // Whole lines in a loop of their own; Next for the rest.
            if (lineStarts) lines.ForWholeLines([this, &line](std::string_view bytes) {
                ++line;
                AppendLine(ScoreSum(bytes), bytes);
            });
            if (!lines.Next(piece)) break;
            if (lineStarts) {
                ++line;
                sum = ScoreSum(piece.bytes);
            }
            if (piece.lineEnds) {
                AppendLine(sum, piece.bytes);
            } else {
                Append(sum, piece.bytes);
            }
            lineStarts = piece.lineEnds;
        }
    } catch (const ConvertError& error) {
        throw UnscorableLine(error, line);
    }
}

void ScoreSort::AppendDocument(std::span<const std::string_view> spans, const core::Progress& progress,
                               std::uint64_t total) {
    std::uint64_t done = 0;
    std::string line;      // the start of a line that goes on in the next span
    bool inLine = false;
    bool afterCr = false;  // the last span ended with a CR: an LF first in the next is part of its line end
    for (std::size_t i = 0; i < spans.size(); ++i) {
        std::string_view span = spans[i];
        if (span.empty()) continue;
        if (afterCr) {
            afterCr = false;
            if (span.front() == '\n') {
                span.remove_prefix(1);
                ++done;
            }
        }
        if (inLine) {
            const char* const stop = core::FindLineStop<false>(span.data(), span.data() + span.size());
            const auto k = static_cast<std::size_t>(stop - span.data());
            line.append(span.data(), k);
            if (k == span.size()) {
                done += k;
                continue;
            }
            AppendLine(ScoreSum(line), line);
            inLine = false;
            std::size_t end = k + 1;
            if (span[k] == '\r') {
                if (end == span.size()) afterCr = true;
                else if (span[end] == '\n') ++end;
            }
            span.remove_prefix(end);
            done += end;
        }
        // The span's whole lines where they are; the bytes behind its last
        // line end start a line that may go on in the next span.
        if (std::all_of(spans.begin() + static_cast<std::ptrdiff_t>(i) + 1, spans.end(),
                        [](std::string_view s) { return s.empty(); })) {
            AppendLines(span, progress, total, done);  // the document's last line too, in place
            break;
        }
        const std::size_t last = span.find_last_of("\r\n");
        const std::size_t whole = last == std::string_view::npos ? 0 : last + 1;
        AppendLines(span.substr(0, whole), progress, total, done);
        if (whole == span.size()) {
            if (whole > 0 && span.back() == '\r') afterCr = true;
        } else {
            line.assign(span.substr(whole));
            inLine = true;
            done += span.size() - whole;
        }
    }
    if (inLine) AppendLine(ScoreSum(line), line);
}

void ScoreSort::WriteTo(const std::function<void(std::string_view)>& write, const core::Progress& progress) {
    ScoreSort* const self = this;
    WriteTo(std::span<ScoreSort* const>(&self, 1), write, progress);
}

void ScoreSort::WriteTo(std::span<ScoreSort* const> parts, const std::function<void(std::string_view)>& write,
                        const core::Progress& progress) {
    std::uint64_t total = 0;
    for (const ScoreSort* part : parts) total += part->total_;
    std::uint64_t done = 0;
    const core::ProgressMeter meter(progress, total);
    // Hands bytes out a MiB at a time, asking progress before each part.
    auto put = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            meter.Report(done);
            const std::size_t piece = std::min(bytes.size(), kMiB);
            write(bytes.substr(0, piece));
            bytes.remove_prefix(piece);
            done += piece;
        }
    };
    for (int sum = kSums - 1; sum >= 0; --sum)
        for (ScoreSort* part : parts) part->HandOut(part->buckets_[static_cast<std::size_t>(sum)], put);
    for (ScoreSort* part : parts) {
        part->held_ = 0;
        part->total_ = 0;
    }
    meter.Report(done);
}

void ScoreSort::HandOut(Bucket& bucket, const std::function<void(std::string_view)>& put) {
    if (bucket.spool) {
        char* const block = NewBlock();
        struct GiveBack {
            std::vector<char*>& to;
            char* block;
            ~GiveBack() { to.push_back(block); }
        } giveBack{freeBlocks_, block};
        if (lseek(bucket.spool.get(), 0, SEEK_SET) != 0)
            throw core::OsError(core::OsError::Stage::Read, errno, spoolFolder_);
        for (;;) {
            const long n = core::ReadSome(bucket.spool.get(), block, blockSize_);
            if (n < 0) throw core::OsError(core::OsError::Stage::Read, errno, spoolFolder_);
            if (n == 0) break;
            put(std::string_view(block, static_cast<std::size_t>(n)));
        }
        // Gives the disk space back before the next bucket is copied.
        bucket.spool.Reset();
    }
    for (std::size_t i = 0; i < bucket.blocks.size(); ++i) {
        const bool last = i + 1 == bucket.blocks.size();
        put(std::string_view(bucket.blocks[i], last ? static_cast<std::size_t>(bucket.next - bucket.blocks[i]) : blockSize_));
    }
    Release(bucket);
}

}  // namespace records
