// Any file's bytes through the line reader under the record rules, in
// memory and from a file:
//  - no line holds CR, LF or 0x1A;
//  - the lines joined again, one line end each, give back the file up to its
//    first 0x1A, line ends aside (a line end as the last byte adds no line);
//  - reading a file of those bytes gives the same lines, whatever the size of
//    its reads (64 to 200 bytes), so that line ends fall on every edge
//    between two reads; a longer line comes in pieces, the first of them at
//    least a read long;
//  - so does reading it as two stretches side by side, taking the whole
//    lines of each read in a loop of their own (ForWholeLines), as the sort
//    does.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <fcntl.h>
#include <utility>
#include <sys/mman.h>
#include <unistd.h>

#include "core/records.h"
#include "fuzzcheck.h"
#include "reference.h"

namespace {

// One file in memory for every run; its name opens it afresh.
class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("fuzz_lines", MFD_CLOEXEC)) { FUZZ_CHECK(fd_ >= 0); }
    std::string Name() const { return "/proc/self/fd/" + std::to_string(fd_); }
    void Put(std::string_view bytes) const {
        FUZZ_CHECK(ftruncate(fd_, 0) == 0);
        FUZZ_CHECK(pwrite(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    }

private:
    int fd_;
};

// Every line end made one LF.
std::string OneKindOfLineEnd(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i] == '\r' ? '\n' : text[i];
    }
    return out;
}

std::vector<std::string> ReaderLines(const std::string& name, std::size_t chunk) {
    std::vector<std::string> lines;
    bool lineStarts = true;
    records::ReadRecordLines(name, core::Sources::Any, [&](const editorfile::LinePiece& piece) {
        if (lineStarts) {
            FUZZ_CHECK(piece.lineEnds || piece.bytes.size() >= chunk);
            lines.emplace_back();
        }
        lines.back().append(piece.bytes);
        lineStarts = piece.lineEnds;
    }, chunk);
    FUZZ_CHECK(lineStarts);
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const MemoryFile file;
    FuzzedDataProvider in(data, size);
    const std::size_t chunk = in.ConsumeIntegralInRange<std::size_t>(editorfile::LineStream::kMinChunkSize, 200);
    const std::string bytes = in.ConsumeRemainingBytesAsString();

    std::vector<std::string> lines;
    editorfile::LineStream stream(bytes, editorfile::LineRules::Records);
    editorfile::LinePiece piece;
    while (stream.Next(piece)) {
        FUZZ_CHECK(piece.lineEnds);  // in memory every line comes whole
        lines.emplace_back(piece.bytes);
    }

    const std::string_view text = std::string_view(bytes).substr(0, bytes.find('\x1A'));
    std::string joined;
    for (const std::string& line : lines) {
        FUZZ_CHECK(line.find_first_of("\r\n\x1A") == std::string::npos);
        joined += line + '\n';
    }
    const bool lastEnds = !text.empty() && (text.back() == '\r' || text.back() == '\n');
    if (!lines.empty() && !lastEnds) joined.pop_back();
    FUZZ_CHECK(joined == OneKindOfLineEnd(text));
    FUZZ_CHECK(lines == ref::RecordLines(bytes));

    file.Put(bytes);
    // Small reads only: the default size is taken by fuzz_select.
    FUZZ_CHECK(ReaderLines(file.Name(), chunk) == lines);

    // The file read as two stretches, cut behind an LF from the middle on
    // (where a line starts): the same lines, the second stretch's only when
    // the first did not meet the end of the data.
    const std::size_t lf = bytes.find('\n', bytes.size() / 2);
    const std::uint64_t cut = lf == std::string::npos ? bytes.size() : lf + 1;
    const int fd = open(file.Name().c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    std::vector<std::string> stretched;
    bool met = false;
    for (const auto& [from, to] : {std::pair<std::uint64_t, std::uint64_t>{0, cut}, {cut, editorfile::LineStream::kToEnd}}) {
        if (met) break;
        editorfile::LineStream part(fd, file.Name(), from, to, chunk, editorfile::LineRules::Records);
        bool lineStarts = true;
        for (;;) {
            if (lineStarts) part.ForWholeLines([&stretched](std::string_view line) { stretched.emplace_back(line); });
            if (!part.Next(piece)) break;
            if (lineStarts) stretched.emplace_back();
            stretched.back().append(piece.bytes);
            lineStarts = piece.lineEnds;
        }
        FUZZ_CHECK(lineStarts);
        met = part.MetEndOfData();
    }
    close(fd);
    FUZZ_CHECK(stretched == lines);
    return 0;
}
