// The one score sort: lines put aside by score sum and handed out from 27
// down to 0. With only 28 sums this is the whole sort: each bucket keeps its
// bytes in the order they came, so equal sums keep their file order. Both the
// window's "Сортировка при выводе" and `recordtool sort` write through it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/progress.h"
#include "core/records.h"

namespace records {

// Where a sort into output spools: the output's folder, which must hold a
// file that large anyway, rather than $TMPDIR, often a RAM-backed tmpfs
// (through a link, the folder of the file it names, made or still to be
// made: the folder OutputFile writes into). A target that is
// not a regular file (a device, a pipe) has no folder of its own: $TMPDIR.
std::string SpoolFolderFor(const std::string& output);
// $TMPDIR, or /tmp when it is not set: where a sort spools for an output
// without a folder of its own.
std::string TemporaryFolder();

// How many bytes of lines a sort keeps in memory before it spools them:
// 256 MiB, or a quarter of the available memory, of the process's address
// space or data limit, or of what it may still take under its limits
// (core/memorylimit.h), where that is less.
std::size_t DefaultSortMemory();

class ScoreSort;

// How a stretch of the input is scored: score(stretch, sort, stop) appends
// the lines of stretch 0 or 1 to sort, and may end early once stop is true.
using ScoreStretch = std::function<void(std::size_t, ScoreSort&, const std::atomic<bool>&)>;

// Scores consecutive stretches of one input (one or two) into sorts of their
// own, each with its share of the budget: the first on this thread, the
// second on a thread of its own (after the first when no thread can be
// had), which is told to stop when the first fails.
// The first stretch's failure is thrown before the second's, as one pass
// meets them; then the first spool failure. ScoreSort::WriteTo(parts) hands
// the sorts out as one. expectedBytes: about how many bytes the stretches
// hold together, 0 when not known.
std::vector<std::unique_ptr<ScoreSort>> ScoreStretches(std::size_t stretches, std::size_t memoryBudget,
                                                       const std::string& spoolFolder, const std::string& outputName,
                                                       const ScoreStretch& score, std::size_t expectedBytes = 0);

// Where the second of two stretches starts in an input whose bytes run from
// offset start for size bytes: just behind the first LF among the bytes that
// bytesFrom(middle) gives from the middle on, where a line starts under any
// line-end rule. None for an input under splitFrom bytes, or no LF there.
std::optional<std::uint64_t> SecondStretch(std::uint64_t start, std::uint64_t size, std::uint64_t splitFrom,
                                           const std::function<std::string_view(std::uint64_t)>& bytesFrom);

// The lines of a document, split as ScoreSort::AppendDocument splits them,
// scored into one sort, or into two side by side (ScoreStretches) when the
// document holds splitFrom bytes or more. progress is asked about every MiB,
// on this thread only, with the bytes of the document gone through and its
// size; when it says stop, core::Cancelled is thrown and the other half
// stops too. Throws ConvertError for the first line that cannot be scored.
std::vector<std::unique_ptr<ScoreSort>> ScoreDocument(std::string_view document, std::size_t memoryBudget,
                                                      const std::string& spoolFolder, const std::string& outputName,
                                                      const core::Progress& progress = {},
                                                      std::uint64_t splitFrom = kSortSplitFrom);
// The same for a document held in consecutive spans (the editor keeps a
// large text in several buffers), read where they are.
std::vector<std::unique_ptr<ScoreSort>> ScoreDocument(std::span<const std::string_view> spans,
                                                      std::size_t memoryBudget, const std::string& spoolFolder,
                                                      const std::string& outputName,
                                                      const core::Progress& progress = {},
                                                      std::uint64_t splitFrom = kSortSplitFrom);

// The sorts of ScoreStretches as WriteTo takes them.
std::vector<ScoreSort*> InOrder(const std::vector<std::unique_ptr<ScoreSort>>& parts);

class ScoreSort {
public:
    static constexpr int kSums = 28;  // 0 ..= 27

    // Keeps up to memoryBudget bytes in memory; beyond that the buckets go on
    // in temporary files in spoolFolder. outputName names the output in the
    // message of a failure to spool. expectedBytes, about how many bytes are
    // to come (0: not known), sizes the blocks the lines are kept in.
    ScoreSort(std::size_t memoryBudget, std::string spoolFolder, std::string outputName,
              std::size_t expectedBytes = 0);
    ~ScoreSort();
    ScoreSort(const ScoreSort&) = delete;
    ScoreSort& operator=(const ScoreSort&) = delete;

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
            total_ += size;
            return;
        }
        Append(sum, line);
        Append(sum, "\r\n");
    }

    // Every line of a document, split as the editor splits a file it opens
    // (CR LF, CR or LF end a line, LF CR being two ends; a line end as the
    // last byte makes no empty line; 0x1A is content), scored and appended.
    // Throws ConvertError for the first line that cannot be scored. Calls
    // progress about every MiB with the bytes of the document gone through.
    void AppendDocument(std::string_view document, const core::Progress& progress = {},
                        std::uint64_t total = 0);
    // The same for a document held in consecutive spans: a line that runs
    // across the end of a span is gathered in a copy of its own (CR at the
    // end of one span and LF at the start of the next are one line end).
    void AppendDocument(std::span<const std::string_view> spans, const core::Progress& progress = {},
                        std::uint64_t total = 0);
    // Every line a line stream gives, in the pieces it gives them (the first
    // piece of a line holds its score digits, or the whole line), scored and
    // appended until the stream ends or stop is set. A line that cannot be
    // scored throws UnscorableLine, with its number among the stream's lines.
    void AppendStream(editorfile::LineStream& lines, const std::atomic<bool>& stop);

    // The failure to spool, if any. After one the buckets take no more bytes,
    // so that the rest of the input can still be checked in bounded memory;
    // the caller reports the failure once the input is read.
    const std::optional<core::OsError>& spoolError() const { return spoolError_; }

    // The bytes appended so far: the size of the sorted output.
    std::uint64_t size() const { return total_; }

    // Hands the buckets from the highest sum down to write, in parts of at
    // most 1 MiB, and empties them. Before each part, progress gets the bytes
    // handed out so far and size(); when it returns false, throws
    // core::Cancelled. Throws core::OsError{Read} when a spool file cannot be
    // read.
    void WriteTo(const std::function<void(std::string_view)>& write, const core::Progress& progress = {});
    // The same for sorts that scored consecutive stretches of one input, in
    // their order: for each sum, the bucket of one part after another, which
    // is what one sort of the whole input hands out.
    static void WriteTo(std::span<ScoreSort* const> parts, const std::function<void(std::string_view)>& write,
                        const core::Progress& progress = {});

private:
    struct Bucket {
        std::vector<char*> blocks;  // bytes not spooled yet; all but the last are full
        char* next = nullptr;       // free room of the last block: [next, end)
        char* end = nullptr;
        core::Fd spool;
    };

    // Whole lines (bytes that end with a line end, or the document's last
    // line), progress asked about every MiB; done counts the bytes gone through.
    void AppendLines(std::string_view bytes, const core::Progress& progress, std::uint64_t total, std::uint64_t& done);
    void Spill();
    int SpillBucket(Bucket& bucket);  // 0 or errno
    void HandOut(Bucket& bucket, const std::function<void(std::string_view)>& put);  // and Release it
    void Release(Bucket& bucket);
    char* NewBlock();
    void Drop();

    std::array<Bucket, kSums> buckets_;
    std::size_t blockSize_;
    std::size_t areaSize_;          // the blocks are cut from areas of this size
    std::vector<char*> areas_;
    char* areaNext_ = nullptr;      // the last area's room not cut yet: areaLeft_ bytes
    std::size_t areaLeft_ = 0;
    std::vector<char*> freeBlocks_;  // blocks handed back, to be used again
    std::size_t held_ = 0;  // bytes in memory; at most budget_
    std::size_t budget_;
    std::uint64_t total_ = 0;
    std::string spoolFolder_;
    std::string outputName_;
    std::optional<core::OsError> spoolError_;
};

}  // namespace records
