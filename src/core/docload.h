// Loading the document: the editor's load rule over a file's bytes (one
// pass, SSE2 where there is), as they come in, into fresh buffers of the
// piece table; while the bytes give the text already shown, only compared.
// Part of the document (document.h); no one else includes it but its tests
// and bench_document (which sets how the index pass is spread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/piecetree.h"
#include "core/progress.h"

namespace doc::detail {

struct Decoded {
    std::size_t consumed = 0, written = 0;
    // Every line end taken was CR LF and every sequence valid: saving the
    // text written writes the bytes consumed back unchanged.
    bool exact = true;
};

// The most bytes a decode that is not the last holds back for the bytes
// after them: a CR (an LF may follow) or the start of a UTF-8 sequence.
inline constexpr std::size_t kMaxHeldBack = 3;

// Decodes in[0, n) into out (room for n + kSlack bytes) by the load rule.
// Unless `last`, stops before what the next bytes could still change, so
// that the caller hands those over again with the bytes that follow.
Decoded DecodeInto(const char* in, std::size_t n, bool last, char* out);
// Appends the decoded bytes to a string.
void AppendDecoded(std::string_view bytes, std::string& out);

// Maps the regular file fd read-only for a text read where it lies; null
// when it cannot be (not a regular file, empty, the mapping refused): the
// caller reads it instead.
// `own`: a file of the program's own that no other program writes, taken
// as it stands even when it was written just now.
std::shared_ptr<MappedFile> MapFile(int fd, bool own = false);
// The text of a mapped file: buffers over it, cut as loaded buffers are (at
// most LargestBuffer() bytes of text each, and where the ranges of a spread
// pass meet), with their marks and the counts of their breaks, from one
// pass of the decoder over the bytes (nothing of the text is kept). exact
// as Decoded's; progress as Document::LoadFromDescriptor's, told on the
// calling thread only. A failure on any thread (std::bad_alloc) stops the
// others and reaches the caller as it is.
std::vector<Buffer> IndexFile(const std::shared_ptr<MappedFile>& file, const core::Progress& progress,
                              bool& exact);
// IndexFile's pass is spread over threads for large files: ranges of tens
// of MiB or more, each beginning right after an LF, on as many threads as the
// process may run on (at most 8), each range's buffers its own. For tests,
// as SetLargestBuffer: ranges of about rangeBytes (0: as it chooses) on
// `threads` threads (0: as the machine has them; 1: the whole file on the
// calling thread, as a small file is always).
void SetIndexSpread(std::uint64_t rangeBytes, unsigned threads);
// The threads IndexFile takes for a file of `size` bytes.
unsigned IndexThreads(std::uint64_t size);
// Whether buffers (in order) hold the text of the tree.
bool SameText(const PieceTree& tree, const std::vector<Buffer>& buffers);

// A load in progress: decodes the bytes as they come and, as long as they
// give the present text, only compares; from the first difference on it
// builds the new buffers (the equal part copied from the present text).
class Loader {
public:
    Loader(const PieceTree& present, std::uint64_t sizeHint);
    ~Loader() { StopPrefault(); }
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // Takes what it can of in[0, n); returns the bytes taken. `last`: no
    // bytes follow these.
    std::size_t Feed(const char* in, std::size_t n, bool last);
    // All of the file's bytes at once.
    void FeedAll(std::string_view bytes);
    // The file from an open descriptor, read to its end (see
    // Document::LoadFromDescriptor).
    void ReadAll(int fd, const std::string& name, const core::Progress& progress);
    bool Comparing() const { return comparing_; }

    // Reading straight into the text's buffer, once the load no longer
    // compares: where the file's next bytes go (behind the bytes of the last
    // read not decoded yet, a cut sequence or a CR) and how many fit. Spares
    // a copy of the whole text through a staging buffer.
    std::pair<char*, std::size_t> ReadRoom(std::size_t want);
    // `got` bytes were read into ReadRoom(); decodes them where they are.
    void TakeRead(std::size_t got, bool last);

    // After the last bytes: whether they gave the present text. When not,
    // the new text is ready for Take().
    bool Finish();
    std::vector<Buffer> Take();
    bool Exact() const { return exact_; }

    // What it holds back is at most kMaxHeldBack bytes; the buffers it made
    // hold what it produced, their breaks where the '\n' are; it compared no
    // further than the present text goes. Throws std::logic_error.
    void CheckInvariants() const;

    // The present text's spans, copied when the bytes turned out different.
    void operator()(std::string_view s) { Copy(s); }

private:
    static constexpr std::size_t kFirstStep = std::size_t{1} << 20;

    std::size_t Compare(const char* in, std::size_t n, bool last);
    Decoded Decode(Buffer& buf, const char* in, std::size_t n, bool last);
    void ReserveBreaks(Buffer& buf);
    void Copy(std::string_view s);
    void NewBuffer(std::uint64_t atLeast);
    void Prefault(char* data, std::uint64_t bytes);
    void StopPrefault();

    const PieceTree& present_;
    std::uint64_t hint_;
    bool comparing_;
    std::uint64_t compared_ = 0;  // bytes of the present text matched so far
    std::uint64_t produced_ = 0;  // bytes of the new text so far
    bool reserved_ = false;
    bool exact_ = true;
    std::size_t pending_ = 0;  // read straight into the buffer, behind its end, not decoded yet
    std::string scratch_;
    std::vector<Buffer> buffers_;
    std::thread prefault_;
    std::atomic<bool> stopPrefault_{false};
};

}  // namespace doc::detail
