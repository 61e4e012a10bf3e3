#include "core/records.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "core/doctext.h"
#include "core/files.h"
#include "core/scoresort.h"

namespace records {
namespace {

// ---------------------------------------------------------------- messages

struct ErrnoMessage {
    int err;
    const char* message;
};

// ENOENT is absent on purpose: whether it means "File not found" or
// "Invalid filename" depends on the folder (see IoMessage).
constexpr ErrnoMessage kErrnoMessages[] = {
    {ENOTDIR, "Invalid filename"},  // a part of the path is a file, not a folder
    // Chosen: the name itself is unusable, like a missing folder on the path.
    {ENAMETOOLONG, "Invalid filename"},
    // Chosen: a link loop makes the path unusable as well.
    {ELOOP, "Invalid filename"},
    {EMFILE, "Too many open files"},
    {ENFILE, "Too many open files"},
    {EACCES, "Access denied"},
    {EPERM, "Access denied"},
    {EROFS, "Access denied"},
    {ETXTBSY, "Access denied"},  // a running program's file
    // Chosen: a device or file held by someone else is a refusal too.
    {EBUSY, "Access denied"},
    // Chosen: a folder cannot be read or written as a record file; the user
    // was refused, nothing is missing.
    {EISDIR, "Access denied"},
    // Chosen: the same for a pipe or a device where only a file will do.
    {EINVAL, "Access denied"},
    // A pipe whose reader went away, and one whose reader stopped taking
    // anything (the window gives up on a write after a while).
    {EPIPE, "Broken pipe"},
    {ETIMEDOUT, "Write timed out"},
    {ENOSPC, "Disk Full"},
    {EDQUOT, "Disk Full"},
    {EFBIG, "Disk Full"},
};

bool IsFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string IoMessage(int err, IoError::Op op, const std::string& fileName) {
    if (err == ENOENT) {
        // Writing creates the file, so a missing name can only be a missing folder.
        if (op == IoError::Op::Read && IsFolder(core::FolderOf(fileName))) return "File not found";
        return "Invalid filename";
    }
    for (const auto& row : kErrnoMessages)
        if (row.err == err) return row.message;
    char text[64];
    std::snprintf(text, sizeof text, "Unknown Run-Time error : %03d", err);
    return text;
}

std::string InvalidIntegerMessage(std::string_view text) {
    std::string message = "\"";
    // A NUL would end the message wherever it is read as a C string: show
    // it as the symbol for NUL (U+2400) instead.
    for (const char c : text) message.append(c == '\0' ? std::string_view("\xE2\x90\x80") : std::string_view(&c, 1));
    message.append("\" is an invalid integer");
    return message;
}

}  // namespace

// ---------------------------------------------------------------- errors

ConvertError::ConvertError(std::string_view text) : core::Error(InvalidIntegerMessage(text)) {}

IoError::IoError(int err, Op op, const std::string& fileName)
    : core::Error(IoMessage(err, op, fileName)), err_(err) {}

// ---------------------------------------------------------------- line rules

void ThrowUnscorable(std::string_view line) {
    // The first position that fails, as ScoreSum reads them.
    for (const std::size_t position : kScorePositions) {
        if (line.size() < position) throw ConvertError("");
        const char c = line[position - 1];
        if (c < '0' || c > '9') throw ConvertError(std::string_view(&c, 1));
    }
    throw std::logic_error("ThrowUnscorable called for a line that scores");
}

std::string_view KeyWord(std::string_view line) {
    constexpr std::size_t kStart = 16;  // byte 17, counted from 0
    if (line.size() <= kStart) return {};
    const auto space = line.find(' ', kStart);
    // A word without a space behind it is not a key word.
    if (space == std::string_view::npos) return {};
    return line.substr(kStart, space - kStart);
}

bool MatchesMask(std::string_view keyWord, std::string_view mask) {
    if (keyWord.size() != mask.size()) return false;
    for (std::size_t i = 0; i < mask.size(); ++i)
        if (mask[i] != '?' && mask[i] != keyWord[i]) return false;
    return true;
}

// ---------------------------------------------------------------- reader

core::Fd OpenRecordFile(const std::string& fileName, core::Sources sources) {
    try {
        core::Fd fd = core::OpenForReading(fileName, sources);
        posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        return fd;
    } catch (const core::OsError& e) {
        throw IoError(e.err, IoError::Op::Read, fileName);
    }
}

// ---------------------------------------------------------------- writer

// The file layer's buffer is the only one: a line goes straight into it.
struct LineWriter::Impl {
    std::string fileName;
    std::optional<core::OutputFile> file;
};

LineWriter::LineWriter(const std::string& fileName) : impl_(std::make_unique<Impl>()) {
    impl_->fileName = fileName;
    try {
        impl_->file.emplace(fileName);
    } catch (const core::OsError& e) {
        throw IoError(e.err, IoError::Op::Write, fileName);
    }
}

LineWriter::~LineWriter() = default;

void LineWriter::WriteLine(std::string_view line) {
    Impl& w = *impl_;
    if (!w.file) throw std::logic_error("LineWriter written after Close");
    try {
        w.file->Write(line);
        w.file->Write("\r\n");
    } catch (const core::OsError& e) {
        throw IoError(e.err, IoError::Op::Write, w.fileName);
    }
}

void LineWriter::WriteBytes(std::string_view bytes) {
    Impl& w = *impl_;
    if (!w.file) throw std::logic_error("LineWriter written after Close");
    try {
        w.file->Write(bytes);
    } catch (const core::OsError& e) {
        throw IoError(e.err, IoError::Op::Write, w.fileName);
    }
}

bool LineWriter::Untouched() const { return !impl_->file || impl_->file->Untouched(); }

void LineWriter::Close() {
    Impl& w = *impl_;
    if (!w.file) return;
    try {
        w.file->Commit();
    } catch (const core::OsError& e) {
        w.file.reset();  // removes the temporary file; the target stays as it was
        throw IoError(e.err, IoError::Op::Write, w.fileName);
    }
    w.file.reset();
}

// ---------------------------------------------------------------- commands

void WriteSortedDocument(std::string_view document, const std::string& fileName, const core::Progress& progress) {
    ScoreSort sort(DefaultSortMemory(), SpoolFolderFor(fileName), fileName);
    // Scored whole before the output is touched: the first line that cannot
    // be scored is reported, and the target stays as it was.
    const std::uint64_t in = document.size();
    sort.AppendDocument(document, progress, 2 * in);
    if (sort.spoolError()) throw *sort.spoolError();
    LineWriter out(fileName);
    core::Progress writing;
    if (progress) {
        writing = [&](std::uint64_t done, std::uint64_t total) {
            return progress(in + done, in + total) || !out.Untouched();
        };
    }
    sort.WriteTo([&out](std::string_view part) { out.WriteBytes(part); }, writing);
    out.Close();
}

namespace {

// MatchesMask(KeyWord(line), mask) without searching for the space: a key
// word of the mask's length ends right at byte 17 + length.
bool KeyWordMatches(std::string_view line, std::string_view mask) {
    constexpr std::size_t kStart = 16;
    const std::size_t end = kStart + mask.size();
    if (mask.empty()) return KeyWord(line).empty();
    if (line.size() <= end || line[end] != ' ') return false;
    const std::string_view word = line.substr(kStart, mask.size());
    return word.find(' ') == std::string_view::npos && MatchesMask(word, mask);
}

}  // namespace

void SelectMatching(const std::string& fileName, std::string_view mask,
                    const std::function<void(std::string_view)>& onMatch, const core::Progress& progress) {
    // The first piece of a long line holds its key word and the byte behind
    // it, so only a line that may match is gathered: any line under the
    // empty mask (whose key word is empty also when no space follows it at
    // all), and one whose first piece matches.
    std::string held;
    bool holding = false;
    bool lineStarts = true;
    const std::size_t chunk = std::max(doctext::LineStream::kDefaultChunkSize, mask.size() + 18);
    // The bytes read, counting a line end as one byte: a CR LF makes it lag
    // a little behind, never run ahead of the file's size.
    std::uint64_t done = 0;
    std::uint64_t nextReport = 0;
    std::uint64_t total = 0;
    if (progress) {
        struct stat st {};
        if (stat(fileName.c_str(), &st) == 0 && st.st_size > 0) total = static_cast<std::uint64_t>(st.st_size);
    }
    ReadRecordLines(fileName, core::Sources::RegularFiles, [&](const doctext::LinePiece& piece) {
        if (progress) {
            if (done >= nextReport) {
                if (!progress(done, total)) throw core::Cancelled();
                nextReport = done + (std::uint64_t{1} << 20);
            }
            done += piece.bytes.size() + (piece.lineEnds ? 1 : 0);
        }
        if (lineStarts && piece.lineEnds) {
            if (KeyWordMatches(piece.bytes, mask)) onMatch(piece.bytes);
            return;
        }
        if (lineStarts) {
            holding = mask.empty() || KeyWordMatches(piece.bytes, mask);
            held.clear();
        }
        if (holding) held.append(piece.bytes);
        if (piece.lineEnds && holding && KeyWordMatches(held, mask)) onMatch(held);
        lineStarts = piece.lineEnds;
    }, chunk);
    if (progress && !progress(std::max(done, total), total)) throw core::Cancelled();
}

}  // namespace records
