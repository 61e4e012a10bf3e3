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

namespace records {

// A score digit that is not an ASCII digit (or is missing). The message is the
// failing one-byte string, or the empty string, in double quotes, followed by
// " is an invalid integer".
class ConvertError : public core::Error {
public:
    explicit ConvertError(std::string_view text);
};

// A failure of the operating system while reading or writing a record file.
// The message is the one of the table in records.cpp ("File not found",
// "Access denied", ...); err is the errno it was made from.
class IoError : public core::Error {
public:
    enum class Op { Read, Write };
    IoError(int err, Op op, const std::string& fileName);
    int err() const { return err_; }

private:
    int err_;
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

// Reads a record file's lines with the record reader's rules (a line ends at
// LF, CR or CR LF, LF CR being two ends; 0x1A ends the data; the bytes behind
// the last line end form one more line) and calls onPiece with each piece of
// each line, in order: a line longer than chunkSize comes in pieces, the
// first of them holding at least chunkSize bytes. Throws IoError{Read} when
// the file cannot be opened or read.
template <typename OnPiece>
void ReadRecordLines(const std::string& fileName, core::Sources sources, OnPiece&& onPiece,
                     std::size_t chunkSize = doctext::LineStream::kDefaultChunkSize);

// Writes a text file line by line: each line's bytes, then CR LF. The file is
// replaced only by Close(): until then the old file (if any) stays as it was,
// and a writer destroyed without Close() leaves no trace.
class LineWriter {
public:
    // Throws IoError{Write} when the file cannot be created.
    explicit LineWriter(const std::string& fileName);
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void WriteLine(std::string_view line);    // throws IoError
    void WriteBytes(std::string_view bytes);  // as they are, no line end added
    // For a writer that knows where each part of the file goes: false for a
    // device or a pipe. WriteAt is never mixed with the two above.
    bool Positional() const;
    void WriteAt(std::uint64_t offset, std::string_view bytes);  // throws IoError
    void Close();                             // throws IoError

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The lines in descending order of score sum; equal sums keep their order.
// Scores every line first: throws ConvertError for the first line (in input
// order) that cannot be scored. Linear in the number of lines.
std::vector<std::string_view> SortedByScore(std::span<const std::string_view> lines);

// The lines of a document in the order of SortedByScore, each followed by
// CR LF. The document is split into lines as the editor splits a file it
// opens: a line ends at CR LF, CR or LF (LF CR is two ends), a line end as the
// last byte makes no empty line, and every other byte, 0x1A too, stays in its
// line. Nothing is copied up front: one pass scores every line and measures
// each sum's share of the output, a second puts each line at its place.
class SortedDocument {
public:
    // Scores every line: throws ConvertError for the first one that cannot be.
    explicit SortedDocument(std::string_view document);

    std::uint64_t size() const { return size_; }  // of the output, in bytes

    // Hands out the output in parts of at most partSize bytes, each with its
    // offset in the output; together they cover it once. The parts of one sum
    // come in order, the sums interleaved, so that the output can be written
    // while the document is read once more.
    void Write(std::size_t partSize, const std::function<void(std::uint64_t offset, std::string_view part)>& write) const;

private:
    static constexpr int kSums = 28;  // 0 ..= 27
    std::string_view document_;
    std::array<std::uint64_t, kSums> bytes_{};  // of each sum's lines, line ends included
    std::uint64_t size_ = 0;
};

// The sorted document into fileName, which is created only once every line
// was scored (throws ConvertError before), and replaced only when whole:
// throws IoError when writing fails.
void WriteSortedDocument(std::string_view document, const std::string& fileName);

// Reads the file with the line reader and calls onMatch with every line
// (whole, as read) whose key word matches the mask, in file order. Only a
// regular file is read: a pipe or a device gives IoError ("Access denied").
void SelectMatching(const std::string& fileName, std::string_view mask,
                    const std::function<void(std::string_view)>& onMatch);

// ---------------------------------------------------------------- inline

// Opens a record file for ReadRecordLines; throws IoError{Read}.
core::Fd OpenRecordFile(const std::string& fileName, core::Sources sources);

template <typename OnPiece>
void ReadRecordLines(const std::string& fileName, core::Sources sources, OnPiece&& onPiece, std::size_t chunkSize) {
    const core::Fd fd = OpenRecordFile(fileName, sources);
    doctext::LineStream lines(fd.get(), chunkSize, doctext::LineRules::Records);
    doctext::LinePiece piece;
    for (;;) {
        try {
            if (!lines.Next(piece)) return;
        } catch (const core::OsError& e) {
            throw IoError(e.err, IoError::Op::Read, fileName);
        }
        onPiece(piece);
    }
}

}  // namespace records
