// Where the sort failed: the number of the line that cannot be scored.
//
// The sort itself counts nothing: a document, or a file that can be read
// again, is gone through once more only after a line failed, up to that
// line. Only a stream that cannot be read again (a pipe) has its lines
// counted as they go by (ScoreSort::AppendStream), one count a line.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/linestream.h"
#include "core/records.h"

namespace records {

// A line that cannot be scored, and its number (from 1) among the lines of
// the stream that was scored.
class UnscorableLine : public ConvertError {
public:
    UnscorableLine(const ConvertError& error, std::uint64_t line) : ConvertError(error), line_(line) {}
    std::uint64_t line() const { return line_; }

private:
    std::uint64_t line_;
};

// The number (from 1) of the first line that ScoreSum cannot score, among
// the lines of a document held in consecutive spans, split as the editor
// splits it (ScoreSort::AppendDocument); 0 when every line scores.
std::uint64_t FirstUnscorableLine(std::span<const std::string_view> spans);
// The same among the lines a stream gives, from where it stands.
std::uint64_t FirstUnscorableLine(editorfile::LineStream& lines);

}  // namespace records
