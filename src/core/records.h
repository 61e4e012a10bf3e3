// The record line rules and the line-by-line file reader and writer.
//
// A record line is a byte string; positions count bytes from 1. Bytes 31, 34
// and 37 hold the three score digits; the key word runs from byte 17 up to the
// first space behind it. Nothing here decodes characters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/files.h"
#include "core/linestream.h"
#include "core/progress.h"

namespace records {

// A score digit that is not an ASCII digit (or is missing). The message is the
// failing one-byte string, or the empty string, in double quotes, followed by
// " is an invalid integer".
class ConvertError : public core::Error {
public:
    explicit ConvertError(std::string_view text);
    // The failing text: one byte, or empty for a position behind the end.
    std::string_view text() const { return std::string_view(text_, textSize_); }

private:
    char text_[1] = {};
    std::size_t textSize_ = 0;
};

// Bytes 31, 34 and 37, counted from 1: where the score digits stand.
inline constexpr std::size_t kScorePositions[] = {31, 34, 37};

// Throws the ConvertError for the first of the score positions that does not
// hold an ASCII digit; only for a line that ScoreSum cannot score.
[[noreturn]] void ThrowUnscorable(std::string_view line);

// The sum of the digits at bytes 31, 34 and 37, from 0 to 27. Throws
// ConvertError for the first of the three positions that does not hold an
// ASCII digit (a position behind the line's end gives the empty string).
// Inline: sorting calls it once a line.
inline int ScoreSum(std::string_view line) {
    if (line.size() >= kScorePositions[2]) {
        int sum = 0;
        bool digits = true;
        for (const std::size_t position : kScorePositions) {
            const unsigned digit = static_cast<unsigned char>(line[position - 1]) - unsigned{'0'};
            digits = digits && digit <= 9;
            sum += static_cast<int>(digit);
        }
        if (digits) return sum;
    }
    ThrowUnscorable(line);
}

// The bytes from byte 17 up to, not including, the first space (0x20) at or
// after byte 17; empty when the line has 16 bytes or fewer, when no space
// follows byte 16, or when byte 17 is a space. Points into `line`.
std::string_view KeyWord(std::string_view line);

// True exactly when both have the same length and at every position the
// mask's byte is '?' or equals the key word's byte.
bool MatchesMask(std::string_view keyWord, std::string_view mask);

// Selecting by a mask, line by line as the line reader hands lines on in
// pieces (the window's selection and recordtool select both judge so).
// SelectChunkSize is the read size to use: a first piece that is not the
// whole line is then longer than a key word of the mask's length and the
// space behind it, so it shows whether the line is selected; only the empty
// mask can be left in doubt, by a first piece without a space behind byte 16
// (the line is selected when no space follows in the rest of it).
enum class Verdict { Take, Skip, Undecided };
std::size_t SelectChunkSize(std::string_view mask);
Verdict JudgeFirstPiece(const editorfile::LinePiece& first, std::string_view mask);

// Where SelectLines puts the lines it selects.
class SelectedLines {
public:
    virtual ~SelectedLines() = default;
    virtual void Line(std::string_view line) = 0;  // a whole line, in one piece
    virtual void Part(std::string_view bytes) = 0;  // the next bytes of a line that comes in parts
    virtual void EndOfLine() = 0;                   // behind the last part of that line
};

// The bytes of a line left Undecided by its first piece, kept until its end
// decides: held in memory (the window, which hands out whole lines anyway),
// or spooled to a temporary file, so that memory stays bounded whatever the
// line's length (recordtool). A failure to spool is the output's, named
// outputName, as a failure to spool is in the sort.
class PendingLine {
public:
    PendingLine() = default;  // held
    PendingLine(std::function<std::string()> spoolFolder, std::string outputName);
    void Append(std::string_view bytes);  // throws core::OsError{Write}
    void MoveTo(SelectedLines& out);      // its bytes as Parts, then forgets them
    void Drop();

private:
    [[noreturn]] void Fail(int err) const;

    std::function<std::string()> spoolFolder_;  // none: held
    std::string folder_;                        // what it gave, once asked
    std::string outputName_;
    std::string held_;
    core::Fd spool_;
};

// The one selection: the lines of the stream (read by SelectChunkSize(mask))
// whose key word matches the mask, handed to out in file order, a line
// that comes in pieces as its Parts. Before each piece, meter.Tick gets the
// bytes gone through, a line end counted as one byte; returns that count.
std::uint64_t SelectLines(editorfile::LineStream& lines, std::string_view mask, PendingLine& pending,
                          SelectedLines& out, core::ProgressMeter& meter);

// Reads a record file's lines with the record reader's rules (a line ends at
// LF, CR or CR LF, LF CR being two ends; 0x1A ends the data; the bytes behind
// the last line end form one more line) and calls onPiece with each piece of
// each line, in order: a line longer than chunkSize comes in pieces, the
// first of them holding at least chunkSize bytes. Throws core::OsError when
// the file cannot be opened or read.
template <typename OnPiece>
void ReadRecordLines(const std::string& fileName, core::Sources sources, OnPiece&& onPiece,
                     std::size_t chunkSize = editorfile::LineStream::kDefaultChunkSize);

// Writes a text file line by line: each line's bytes, then CR LF. The file is
// replaced only by Close(): until then the old file (if any) stays as it was,
// and a writer destroyed without Close() leaves no trace.
class LineWriter {
public:
    // Throws core::OsError when the file cannot be created.
    explicit LineWriter(const std::string& fileName);
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void WriteLine(std::string_view line);    // throws core::OsError
    void WriteBytes(std::string_view bytes);  // as they are, no line end added
    void Close();                             // throws core::OsError
    // True while dropping the writer leaves the target as it was: always for
    // a file that is replaced, for one written in place (a pipe, a device)
    // only until its first byte went out.
    bool Untouched() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The lines of a document, split as the editor splits a file it opens (see
// ScoreSort::AppendDocument), in descending order of score sum, equal sums
// in document order, each followed by CR LF, into fileName. Every line is
// scored before the output is created (throws ConvertError); the output
// replaces its target only when whole (throws core::OsError when writing
// fails).
//
// progress is called about every MiB with the bytes gone through: the
// document once while it is scored, then the output while it is written;
// total is their sum (until the scoring ends, twice the document's size).
// When it returns false, Cancelled is thrown and a file target keeps its
// bytes, the temporary file removed. A target written in place (a pipe, a
// device, a descriptor) can be stopped only until its first byte went out:
// after that a false is not heeded, and the write runs to its end, as a
// reader that has part of the lines would take the rest for a whole output.
// A document of splitFrom bytes or more is scored as two halves at once.
inline constexpr std::uint64_t kSortSplitFrom = std::uint64_t{8} << 20;
void WriteSortedDocument(std::string_view document, const std::string& fileName, const core::Progress& progress = {},
                         std::uint64_t splitFrom = kSortSplitFrom);
// The same for a document held in consecutive spans (the editor's text in
// its buffers), read where they are.
void WriteSortedDocument(std::span<const std::string_view> spans, const std::string& fileName,
                         const core::Progress& progress = {}, std::uint64_t splitFrom = kSortSplitFrom);

// Reads the file with the line reader and calls onMatch with every line
// (whole, as read) whose key word matches the mask, in file order. Only a
// regular file is read: a pipe or a device gives core::OsError ("Access
// denied").
// progress is called about every MiB with the bytes read and the file's size;
// when it returns false, Cancelled is thrown (onMatch has had the matches up
// to there).
void SelectMatching(const std::string& fileName, std::string_view mask,
                    const std::function<void(std::string_view)>& onMatch, const core::Progress& progress = {});

// ---------------------------------------------------------------- inline

// Opens a record file for ReadRecordLines; throws core::OsError.
core::Fd OpenRecordFile(const std::string& fileName, core::Sources sources);

template <typename OnPiece>
void ReadRecordLines(const std::string& fileName, core::Sources sources, OnPiece&& onPiece, std::size_t chunkSize) {
    const core::Fd fd = OpenRecordFile(fileName, sources);
    editorfile::LineStream lines(fd.get(), fileName, chunkSize, editorfile::LineRules::Records);
    editorfile::LinePiece piece;
    while (lines.Next(piece)) onPiece(piece);
}

}  // namespace records
