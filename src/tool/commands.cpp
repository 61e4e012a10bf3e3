#include "tool/commands.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/messages.h"
#include "core/quoting.h"
#include "core/rejectedlines.h"
#include "core/linestream.h"
#include "core/records.h"
#include "core/scoresort.h"
#include "tool/cli.h"
#include "tool/mappedinput.h"
#include "tool/output.h"

namespace tool {
namespace {

// Standard output has no folder of its own to spool in: $TMPDIR, as for a
// device.
std::string SpoolFolder(const std::string& output) {
    return output == "-" ? records::TemporaryFolder() : records::SpoolFolderFor(output);
}

// INPUT, opened for reading: a named file, or standard input ("-") from where
// it stands, as an earlier reader of the same descriptor may have left it.
class InputFile {
public:
    explicit InputFile(const std::string& name) {
        if (name == "-") {
            fd_ = STDIN_FILENO;
        } else {
            owned_ = core::OpenForReading(name, core::Sources::Any);
            fd_ = owned_.get();
        }
        // Standard input gets the checks that OpenForReading makes of a file.
        struct stat st {};
        if (fstat(fd_, &st) != 0) throw core::OsError(core::OsError::Stage::Open, errno, name);
        if (S_ISDIR(st.st_mode)) throw core::OsError(core::OsError::Stage::Open, EISDIR, name);
        if (S_ISREG(st.st_mode)) {
            id_ = {st.st_dev, st.st_ino};
            const off_t at = lseek(fd_, 0, SEEK_CUR);
            start_ = at > 0 ? at : 0;
            sizeHint_ = st.st_size > start_ ? static_cast<std::size_t>(st.st_size - start_) : 0;
        }
        posix_fadvise(fd_, start_, 0, POSIX_FADV_SEQUENTIAL);
    }
    int fd() const { return fd_; }
    // Where the data start in a regular file.
    off_t start() const { return start_; }
    // For a regular file, the bytes its size reports from start() on; none
    // for a pipe or a device. Only a hint: a file in /proc reports 0 and has
    // bytes, and any file may grow while it is read.
    std::optional<std::size_t> sizeHint() const { return sizeHint_; }
    // The device and inode of a regular file.
    std::optional<std::pair<dev_t, ino_t>> id() const { return id_; }

private:
    core::Fd owned_;  // none for standard input
    int fd_ = -1;
    off_t start_ = 0;
    std::optional<std::size_t> sizeHint_;
    std::optional<std::pair<dev_t, ino_t>> id_;
};

// A command whose standard output is its input file would read what it
// writes: with an input that is appended to, until the disk is full. The
// same goes for an OUTPUT that names a descriptor (/dev/stdout), written
// through it. Any other named OUTPUT is safe, as it is replaced only at the
// end, by a new file.
void RefuseToReadTheOutput(const InputFile& in, const std::string& output) {
    if (!in.id()) return;
    std::optional<int> fd;
    if (output == "-") {
        fd = STDOUT_FILENO;
    } else if (const std::optional<core::Target> target = core::ResolveTarget(output); target && target->descriptor >= 0) {
        fd = target->descriptor;
    }
    struct stat st {};
    if (fd && fstat(*fd, &st) == 0 && S_ISREG(st.st_mode) && std::pair(st.st_dev, st.st_ino) == *in.id())
        throw core::Error(core::messages::kInputIsOutput);
}

// The selected lines, each with CR LF.
class SelectedOutput final : public records::SelectedLines {
public:
    explicit SelectedOutput(Output& out) : out_(out) {}
    void Line(std::string_view line) override { out_.WriteLine(line); }
    void Part(std::string_view bytes) override { out_.Write(bytes); }
    void EndOfLine() override { out_.Write("\r\n"); }

private:
    Output& out_;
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
    return records::DefaultSortMemory();
}

namespace {

// Where a second thread can take over reading a named regular file of at
// least splitFrom bytes (records::SecondStretch). None for standard input,
// whose position the caller may rely on.
std::optional<std::uint64_t> SecondHalf(const InputFile& in, const std::string& name, std::uint64_t splitFrom) {
    if (name == "-" || !in.sizeHint()) return std::nullopt;
    char look[64 * 1024];
    return records::SecondStretch(static_cast<std::uint64_t>(in.start()), *in.sizeHint(), splitFrom,
                                  [&](std::uint64_t middle) {
                                      const long n = core::RetryOnInterrupt(
                                          [&] { return pread(in.fd(), look, sizeof look, static_cast<off_t>(middle)); });
                                      return std::string_view(look, n > 0 ? static_cast<std::size_t>(n) : 0);
                                  });
}

// Scores a named file that is mapped: its bytes up to the last LF as one
// document (the editor's split, in two halves at once when large), then
// what follows, read on from the descriptor into the last sort: a last line
// without its end, and whatever the file grew by since its size was taken.
std::vector<std::unique_ptr<records::ScoreSort>> ScoreMapped(const InputFile& in, const std::string& input,
                                                             const MappedInput& mapped, std::size_t budget,
                                                             const std::string& output, std::uint64_t splitFrom) {
    const std::string_view bytes = mapped.bytes();
    const std::size_t lf = bytes.rfind('\n');
    const std::size_t whole = lf == std::string_view::npos ? 0 : lf + 1;
    auto parts = records::ScoreDocument(bytes.substr(0, whole), budget, SpoolFolder(output), output, {}, splitFrom);
    // A file cut short within a page shows zeros there rather than raising
    // SIGBUS: once scored, the mapped bytes must still all be the file's.
    struct stat st {};
    if (fstat(in.fd(), &st) != 0) throw core::OsError(core::OsError::Stage::Read, errno, input);
    if (static_cast<std::uint64_t>(st.st_size) < static_cast<std::uint64_t>(in.start()) + bytes.size())
        throw core::OsError(core::OsError::Stage::Read, EIO, input);
    editorfile::LineStream rest(in.fd(), input, static_cast<std::uint64_t>(in.start()) + whole,
                             editorfile::LineStream::kToEnd);
    const std::atomic<bool> never = false;
    parts.back()->AppendStream(rest, never);
    if (parts.back()->spoolError()) throw *parts.back()->spoolError();
    return parts;
}

}  // namespace

void Sort(const std::string& input, const std::string& output, std::uint64_t splitFrom) {
    const std::size_t budget = SortMemoryBudget();
    std::vector<std::unique_ptr<records::ScoreSort>> parts;
    {
        const InputFile in(input);
        RefuseToReadTheOutput(in, output);
        // A named file is mapped when its lines fit in the memory budget even
        // if every line end grows to CR LF: the scan runs over the page cache
        // itself. Standard input is read, so that it is left where a reader
        // leaves it.
        std::optional<MappedInput> mapped;
        if (input != "-" && in.sizeHint() && *in.sizeHint() > 0 && *in.sizeHint() <= budget / 2)
            mapped.emplace(in.fd(), in.start(), *in.sizeHint(), input);
        if (mapped && !mapped->bytes().empty()) {
            parts = ScoreMapped(in, input, *mapped, budget, output, splitFrom);
        } else {
            // Read a chunk at a time: the scan runs over a buffer that stays
            // in the cache, and nothing counts against an address space
            // limit. A large file is read as two halves side by side, each
            // scored into a sort of its own; handed out sum by sum, half
            // after half, they give what one sort of the whole file gives.
            const std::optional<std::uint64_t> cut = SecondHalf(in, input, splitFrom);
            parts = records::ScoreStretches(
                cut ? 2 : 1, budget, SpoolFolder(output), output,
                [&](std::size_t stretch, records::ScoreSort& sort, const std::atomic<bool>& stop) {
                    if (!cut) {
                        editorfile::LineStream lines(in.fd(), input);
                        sort.AppendStream(lines, stop);
                    } else {
                        const auto start = static_cast<std::uint64_t>(in.start());
                        editorfile::LineStream lines(in.fd(), input, stretch == 0 ? start : *cut,
                                                  stretch == 0 ? *cut : editorfile::LineStream::kToEnd);
                        sort.AppendStream(lines, stop);
                    }
                },
                in.sizeHint().value_or(0));
        }
    }
    Output out(output);
    records::ScoreSort::WriteTo(records::InOrder(parts), [&out](std::string_view part) { out.Write(part); });
    out.Commit();
}

namespace {

// The rejected lines of one input, as Check prints them; true when there
// was one.
bool CheckInput(const std::string& input, std::vector<char>& buffer) {
    const InputFile in(input);
    const std::string place = core::QuotedName(input) + ":";
    bool any = false;
    auto print = [&](std::uint64_t line, const records::Rejection& why) {
        any = true;
        const std::string message = place + std::to_string(line + 1) + ":" + std::to_string(why.position) + ": " +
                                    core::messages::InvalidIntegerEscaped(why.Text()) + "\n";
        std::fwrite(message.data(), 1, message.size(), stdout);
    };
    records::LineJudge<records::Breaks::File, decltype(print)> judge(print);
    for (;;) {
        const long n = core::RetryOnInterrupt([&] { return read(in.fd(), buffer.data(), buffer.size()); });
        if (n < 0) throw core::OsError(core::OsError::Stage::Read, errno, input);
        if (n == 0) break;
        judge.Feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    judge.Finish();
    return any;
}

}  // namespace

int Check(const std::vector<std::string>& inputs) {
    // Read a chunk at a time into a buffer that stays in the cache.
    std::vector<char> buffer(std::size_t{256} << 10);
    bool rejected = false, failed = false;
    for (const std::string& input : inputs) {
        try {
            rejected = CheckInput(input, buffer) || rejected;
        } catch (const core::Error& e) {
            // In order with what was printed of the inputs before it.
            std::fflush(stdout);
            // The window's texts name no file: among several, say which.
            std::fputs(ErrorLine(core::QuotedName(input) + ": " + e.what()).c_str(), stderr);
            failed = true;
        }
    }
    // A list that could not be written whole is an error of the command's
    // own, not a verdict on the files.
    if (std::fflush(stdout) != 0) {
        std::fputs(ErrorLine(core::OsError(core::OsError::Stage::Write, errno, "-").what()).c_str(), stderr);
        return 2;
    }
    return failed ? 2 : rejected ? 1 : 0;
}

void Select(const std::string& mask, const std::string& input, const std::optional<std::string>& output) {
    // The input first: one that cannot be read is reported before an output
    // that cannot be written.
    const InputFile in(input);
    const std::string target = output.value_or("-");
    RefuseToReadTheOutput(in, target);
    Output out(target);
    // Lines stream through in pieces, so that a line of any length takes no
    // more memory than the buffer. A first piece that is not the whole line
    // is at least a buffer long: longer than the key word and the space
    // behind it can be, which is all JudgeFirstPiece needs of it.
    editorfile::LineStream lines(in.fd(), input, records::SelectChunkSize(mask), editorfile::LineRules::Records);
    // A line that the empty mask leaves in doubt waits in a temporary file,
    // made only when one comes.
    records::PendingLine pending([&target] { return SpoolFolder(target); }, target);
    SelectedOutput selected(out);
    const core::Progress none;
    core::ProgressMeter meter(none);
    records::SelectLines(lines, mask, pending, selected, meter);
    out.Commit();
}

}  // namespace tool
