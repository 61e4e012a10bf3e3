#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "buckets.h"
#include "files.h"
#include "interrupt.h"
#include "linestream.h"
#include "output.h"
#include "records.h"

namespace tool {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kDefaultSortMemory = 256 * kMiB;

using core::FolderOf;

// The spool needs as much room as the input, on a disk: the output's folder
// must hold a file that large anyway, while $TMPDIR is often a RAM-backed
// tmpfs, which would defeat sorting files larger than memory. Standard output
// and devices have no folder of their own to use; they get $TMPDIR.
std::string SpoolFolder(const std::string& output) {
    struct stat st {};
    if (output != "-" && stat(output.c_str(), &st) != 0) return FolderOf(output);
    if (output != "-" && S_ISREG(st.st_mode)) {
        // Through a link, the output that is replaced is the file it points at.
        if (char* real = realpath(output.c_str(), nullptr)) {
            const std::string folder = FolderOf(real);
            std::free(real);
            return folder;
        }
        return FolderOf(output);
    }
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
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

class InputFile {
public:
    explicit InputFile(const std::string& name) {
        if (name == "-") {
            fd_ = STDIN_FILENO;
        } else {
            fd_ = open(name.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) throw records::IoError(errno, records::IoError::Op::Read, name);
            owned_ = true;
        }
        struct stat st {};
        if (fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
            const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
            if (owned_) close(fd_);
            throw records::IoError(err, records::IoError::Op::Read, name);
        }
        if (S_ISREG(st.st_mode)) size_ = static_cast<std::size_t>(st.st_size);
        posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~InputFile() {
        if (owned_) close(fd_);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    int fd() const { return fd_; }
    // The size of a regular file; none for a pipe or a device.
    std::optional<std::size_t> size() const { return size_; }

private:
    int fd_ = -1;
    bool owned_ = false;
    std::optional<std::size_t> size_;
};

// A file mapped into memory, read-only. Should another program cut the file
// short meanwhile, SIGBUS ends this one; that can only happen while the
// input is read, before the output is touched.
class Mapping {
public:
    Mapping(int fd, std::size_t size) : size_(size) {
        if (size_ == 0) return;
        // Populated at once: one call instead of a page fault per page.
        data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    }
    ~Mapping() {
        if (ok() && size_ > 0) munmap(data_, size_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    bool ok() const { return data_ != MAP_FAILED; }
    std::string_view bytes() const { return size_ > 0 ? std::string_view(static_cast<const char*>(data_), size_) : ""; }

private:
    std::size_t size_;
    void* data_ = nullptr;
};

}  // namespace

std::size_t SortMemoryBudget() {
    if (const char* value = std::getenv("RECORDTOOL_SORT_MEMORY")) {
        std::size_t bytes = 0;
        const char* end = value + std::char_traits<char>::length(value);
        const auto [stop, ec] = std::from_chars(value, end, bytes);
        if (ec != std::errc{} || stop != end || stop == value)
            throw core::Error(std::string("RECORDTOOL_SORT_MEMORY=") + value + " is not a number of bytes");
        return bytes;
    }
    std::size_t budget = kDefaultSortMemory;
    if (const std::size_t available = MemAvailable(); available > 0) budget = std::min(budget, available / 4);
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit {};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            budget = std::min(budget, static_cast<std::size_t>(limit.rlim_cur / 4));
    }
    return budget;
}

void Sort(const std::string& input, const std::string& output) {
    const std::size_t budget = SortMemoryBudget();
    ScoreBuckets buckets(budget, SpoolFolder(output), output);
    {
        const InputFile in(input);
        // A file that is sorted in memory anyway is mapped rather than read,
        // which spares copying it once; a larger one is read a chunk at a
        // time, as the mapping would count against an address space limit.
        std::optional<Mapping> mapping;
        if (in.size() && *in.size() <= budget) mapping.emplace(in.fd(), *in.size());
        std::optional<doctext::LineStream> stream;
        if (mapping && mapping->ok()) {
            stream.emplace(mapping->bytes());
        } else {
            stream.emplace(in.fd());
        }
        doctext::LineStream& lines = *stream;
        doctext::LinePiece piece;
        int sum = 0;
        bool lineStarts = true;
        try {
            while (lines.Next(piece)) {
                // The first piece of a line holds the score digits, or the whole line.
                if (lineStarts) sum = records::ScoreSum(piece.bytes);
                if (piece.lineEnds) {
                    buckets.AppendLine(sum, piece.bytes);
                } else {
                    buckets.Append(sum, piece.bytes);
                }
                lineStarts = piece.lineEnds;
            }
        } catch (const core::OsError& e) {
            throw records::IoError(e.err, records::IoError::Op::Read, input);
        }
    }
    if (buckets.spoolError()) throw *buckets.spoolError();
    Output out(output);
    buckets.WriteTo(out);
    ThrowIfInterrupted();
    out.Commit();
}

void Select(const std::string& mask, const std::string& input, const std::optional<std::string>& output) {
    // The input first: one that cannot be read is reported before an output
    // that cannot be written.
    records::LineReader reader(input == "-" ? "/dev/stdin" : input);
    Output out(output.value_or("-"));
    std::size_t count = 0;
    while (!reader.AtEnd()) {
        const std::string_view line = reader.ReadLine();
        if (records::MatchesMask(records::KeyWord(line), mask)) out.WriteLine(line);
        if (++count % 65536 == 0) ThrowIfInterrupted();
    }
    ThrowIfInterrupted();
    out.Commit();
}

}  // namespace tool
