#include "core/rejectedlines.h"

#include <algorithm>

#include "core/document.h"
#include "core/messages.h"

namespace records {

std::string Rejection::Message() const { return core::messages::InvalidInteger(Text()); }

namespace {

// Runs a LineJudge over the text's bytes [from, to), which start a line;
// `to` ends one or the text. onRejected gets lines counted from firstLine.
template <typename OnRejected>
void JudgeText(const doc::Document& document, std::uint64_t from, std::uint64_t to, std::uint64_t firstLine,
               OnRejected onRejected) {
    auto shifted = [&](std::uint64_t line, const Rejection& why) { onRejected(firstLine + line, why); };
    LineJudge<Breaks::Text, decltype(shifted)> judge(shifted);
    if (from < to) document.ForEachSpan(from, to, [&judge](std::string_view span) { judge.Feed(span); });
    // Behind a range that stops short of the text's end stands a line end:
    // nothing is left over to finish there.
    judge.Finish();
}

}  // namespace

RejectedLines::RejectedLines(doc::Document& document) : document_(document) {
    blocks_.push_back({document_.Size(), document_.BlockCount(), 0, false});
    subscription_ = document_.Subscribe([this](const doc::Change& change) { OnChange(change); });
}

RejectedLines::~RejectedLines() { document_.Unsubscribe(subscription_); }

void RejectedLines::OnChange(const doc::Change& change) {
    // The blocks that held the bytes around the change, as they were: the
    // one holding its offset to the one holding the byte behind what went
    // (a line end that went joins the next block's first line to this
    // one). They become one block, to count again.
    const std::uint64_t end = change.offset + change.removed;
    std::size_t b = 0;
    std::uint64_t start = 0;
    auto holding = [&](std::uint64_t at) {
        while (b + 1 < blocks_.size() && start + blocks_[b].bytes <= at) start += blocks_[b++].bytes;
        return b;
    };
    const std::size_t first = holding(change.offset);
    const std::size_t last = holding(end);
    Block merged;
    for (std::size_t i = first; i <= last; ++i) {
        merged.bytes += blocks_[i].bytes;
        merged.lines += blocks_[i].lines;
    }
    merged.bytes = merged.bytes - change.removed + change.added;
    merged.lines = merged.lines - change.linesRemoved + change.linesAdded;
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                  blocks_.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    blocks_[first] = merged;
}

void RejectedLines::CountBlock(std::size_t b, std::uint64_t start, std::uint64_t firstLine,
                               core::ProgressMeter& meter, std::uint64_t& done) {
    const Block whole = blocks_[b];
    // Cut where the document keeps its line starts, so that an edit later
    // counts about kBlockLines lines again, not the whole paste.
    std::vector<Block> pieces;
    for (std::uint64_t taken = 0; taken < whole.lines || pieces.empty();) {
        const std::uint64_t n = whole.lines - taken <= 2 * kBlockLines ? whole.lines - taken : kBlockLines;
        const std::uint64_t from = taken == 0 ? start : document_.LineStart(firstLine + taken);
        const std::uint64_t to =
            taken + n == whole.lines ? start + whole.bytes : document_.LineStart(firstLine + taken + n);
        Block piece{to - from, n, 0, true};
        JudgeText(document_, from, to, 0, [&piece](std::uint64_t, const Rejection&) { ++piece.rejected; });
        pieces.push_back(piece);
        taken += n;
        done += piece.bytes;
        bytesRead_ += piece.bytes;
        meter.Tick(done);
        if (n == 0) break;
    }
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b), pieces.begin(), pieces.end());
}

std::uint64_t RejectedLines::Count(const core::Progress& progress) {
    bytesRead_ = 0;
    core::ProgressMeter meter(progress, document_.Size());
    std::uint64_t done = 0, start = 0, line = 0, rejected = 0;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        if (!blocks_[b].counted) CountBlock(b, start, line, meter, done);
        start += blocks_[b].bytes;
        line += blocks_[b].lines;
        rejected += blocks_[b].rejected;
    }
    return rejected;
}

std::vector<std::pair<std::uint64_t, Rejection>> RejectedLines::Scan(std::uint64_t from, std::uint64_t to,
                                                                     std::uint64_t firstLine) {
    bytesRead_ += to - from;
    std::vector<std::pair<std::uint64_t, Rejection>> found;
    JudgeText(document_, from, to, firstLine,
              [&found](std::uint64_t line, const Rejection& why) { found.emplace_back(line, why); });
    return found;
}

RejectedLines::Found RejectedLines::Place(std::uint64_t line, const Rejection& why, std::uint64_t ordinal) const {
    Found found{line, ordinal, why, 0, 0};
    const std::uint64_t start = document_.LineStart(line);
    const std::uint64_t end = start + document_.LineLength(line);
    if (why.pastEnd) {
        found.from = found.to = end;
        return found;
    }
    // The whole character: back to its lead byte, on over its continuation
    // bytes, never out of the line.
    auto continues = [this](std::uint64_t at) { return (static_cast<unsigned char>(document_.ByteAt(at)) & 0xC0) == 0x80; };
    const std::uint64_t at = start + why.position - 1;
    found.from = at;
    while (found.from > start && at - found.from < 3 && continues(found.from)) --found.from;
    found.to = at + 1;
    while (found.to < end && found.to - found.from < 4 && continues(found.to)) ++found.to;
    return found;
}

std::optional<RejectedLines::Found> RejectedLines::Next(std::uint64_t line, const core::Progress& progress) {
    bytesRead_ = 0;
    core::ProgressMeter meter(progress, document_.Size());
    std::uint64_t done = 0, start = 0, first = 0, before = 0;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        if (!blocks_[b].counted) CountBlock(b, start, first, meter, done);
        const Block& block = blocks_[b];
        if (first + block.lines > line && block.rejected > 0) {
            std::uint64_t ordinal = before;
            for (const auto& [at, why] : Scan(start, start + block.bytes, first)) {
                ++ordinal;
                if (at >= line) return Place(at, why, ordinal);
            }
        }
        start += block.bytes;
        first += block.lines;
        before += block.rejected;
    }
    return std::nullopt;
}

std::optional<RejectedLines::Found> RejectedLines::Previous(std::uint64_t line, const core::Progress& progress) {
    bytesRead_ = 0;
    core::ProgressMeter meter(progress, document_.Size());
    std::uint64_t done = 0, start = 0, first = 0, before = 0;
    // The last block before `line` with a rejected line in it.
    struct Candidate {
        std::uint64_t start, bytes, first, before;
    };
    std::optional<Candidate> candidate;
    for (std::size_t b = 0; b < blocks_.size() && first < line; ++b) {
        if (!blocks_[b].counted) CountBlock(b, start, first, meter, done);
        const Block& block = blocks_[b];
        if (block.rejected > 0) candidate = Candidate{start, block.bytes, first, before};
        start += block.bytes;
        first += block.lines;
        before += block.rejected;
    }
    // Where `line` falls inside the candidate, only lines before it count:
    // if none is rejected, the block before with one is the candidate.
    while (candidate) {
        const auto found = Scan(candidate->start, candidate->start + candidate->bytes, candidate->first);
        std::uint64_t ordinal = candidate->before;
        std::optional<Found> last;
        for (const auto& [at, why] : found) {
            ++ordinal;
            if (at < line) last = Place(at, why, ordinal);
        }
        if (last) return last;
        // Only the block holding `line` can have its rejected lines all at
        // or after it; look again before it.
        const std::uint64_t limit = candidate->first;
        candidate.reset();
        std::uint64_t s = 0, f = 0, bf = 0;
        for (std::size_t b = 0; b < blocks_.size() && f < limit; ++b) {
            const Block& block = blocks_[b];
            if (block.rejected > 0 && f + block.lines <= limit) candidate = Candidate{s, block.bytes, f, bf};
            s += block.bytes;
            f += block.lines;
            bf += block.rejected;
        }
    }
    return std::nullopt;
}

}  // namespace records
