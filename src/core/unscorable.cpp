#include "core/unscorable.h"

#include <algorithm>
#include <array>

#include "core/linescan.h"

namespace records {
namespace {

// Whether the sort scores a line whose first bytes (all of it, or at least
// up to the last score position) are `head`: ScoreSum's own verdict. The
// exception costs nothing here: this runs only after a line failed.
bool Scores(std::string_view head) {
    try {
        ScoreSum(head);
        return true;
    } catch (const ConvertError&) {
        return false;
    }
}

}  // namespace

std::uint64_t FirstUnscorableLine(std::span<const std::string_view> spans) {
    // Only a line's first bytes decide: they are gathered, as far as the
    // last score position, across the ends of spans.
    constexpr std::size_t kHead = kScorePositions[2];
    std::array<char, kHead> head;
    std::size_t have = 0;
    bool inLine = false;   // bytes of a line since the last line end
    bool afterCr = false;  // the last span ended with a CR: an LF first in the next belongs to it
    std::uint64_t line = 1;
    for (const std::string_view span : spans) {
        const char* p = span.data();
        const char* const end = p + span.size();
        if (afterCr && p < end) {
            afterCr = false;
            if (*p == '\n') ++p;
        }
        while (p < end) {
            const char* const stop = core::FindLineStop<false>(p, end);
            const std::size_t take = std::min(kHead - have, static_cast<std::size_t>(stop - p));
            std::copy_n(p, take, head.data() + have);
            have += take;
            if (stop == end) {
                inLine = true;
                break;
            }
            if (!Scores(std::string_view(head.data(), have))) return line;
            ++line;
            have = 0;
            inLine = false;
            p = stop + 1;
            if (*stop == '\r') {
                if (p == end) afterCr = true;
                else if (*p == '\n') ++p;
            }
        }
    }
    // Bytes behind the last line end are one more line; a line end as the
    // last byte makes none.
    if (inLine && !Scores(std::string_view(head.data(), have))) return line;
    return 0;
}

std::uint64_t FirstUnscorableLine(editorfile::LineStream& lines) {
    // A line's first piece holds its score positions, or the whole line.
    editorfile::LinePiece piece;
    bool lineStarts = true;
    std::uint64_t line = 0;
    while (lines.Next(piece)) {
        if (lineStarts && (++line, !Scores(piece.bytes))) return line;
        lineStarts = piece.lineEnds;
    }
    return 0;
}

}  // namespace records
