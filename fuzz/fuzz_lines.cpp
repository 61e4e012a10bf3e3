// Any file's bytes through the record line splitter and the line reader:
//  - no line holds CR, LF or 0x1A;
//  - the lines joined again, one line end each, give back the file up to its
//    first 0x1A, line ends aside (a line end as the last byte adds no line);
//  - the reader gives the same lines as the splitter for a file of those
//    bytes, whatever the size of its reads (1 to 64 bytes), so that line ends
//    fall on every edge between two reads.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

#include "records.h"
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

std::vector<std::string> ReaderLines(const std::string& name, std::size_t chunk, bool askTwice) {
    records::LineReader reader(name, chunk);
    std::vector<std::string> lines;
    while (!reader.AtEnd()) {
        if (askTwice) FUZZ_CHECK(!reader.AtEnd());
        lines.emplace_back(reader.ReadLine());
    }
    FUZZ_CHECK(reader.AtEnd());
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const MemoryFile file;
    FuzzedDataProvider in(data, size);
    const std::size_t chunk = in.ConsumeIntegralInRange<std::size_t>(1, 64);
    const bool askTwice = in.ConsumeBool();
    const std::string bytes = in.ConsumeRemainingBytesAsString();

    std::vector<std::string> lines;
    records::LineSplitter splitter(bytes);
    while (!splitter.AtEnd()) lines.emplace_back(splitter.ReadLine());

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
    FUZZ_CHECK(ReaderLines(file.Name(), chunk, askTwice) == lines);
    return 0;
}
