#include "app/textlayout.h"

#include <QFontMetricsF>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cmath>

#include "app/displaytext.h"
#include "core/utf8.h"

TextLayoutCache::TextLayoutCache(doc::Document& doc, Preedit preedit) : doc_(doc), preedit_(preedit) {
    // The text there already, as if loaded now.
    Changed({0, 0, doc_.Size(), 0, doc_.BlockCount() - 1, {}});
    subscription_ = doc_.Subscribe([this](const doc::Change& change) { Changed(change); });
}

TextLayoutCache::~TextLayoutCache() { doc_.Unsubscribe(subscription_); }

void TextLayoutCache::SetWidth(int viewportWidth) {
    width_ = viewportWidth;
    if (cacheWidth_ != TextWidth()) {
        DropLayouts();
        cacheWidth_ = TextWidth();
    }
}

void TextLayoutCache::SetFont(const QFont& font) {
    font_ = font;
    DropLayouts();
}

// How a long block is cut. QPlainTextEdit wraps a block as one layout; the
// view lays out only the segments on screen, and each segment starts at a
// row start of the block's own wrap, near a multiple of kSegment: the first
// row start at or past it, in the wrap followed from the segment before. A
// segment's rows then break where the whole block's rows break (its last row
// ends as it would in the block, its first row starts where the row before
// it ended): no row is cut short and no word cut in two at the edge.
//
// Wrapping is greedy: a row start is one only behind the row before it. So
// the starts are found in order, each by laying out the segment before it
// (the layout then shown for that segment), and kept per block for the
// width, font and direction they were found with.
//  - A block of up to kWholeWrap bytes is followed from its start: its rows
//    are exactly QPlainTextEdit's (and the tests compare them), at the cost
//    of laying out what lies before a segment the first time it is shown,
//    at most 32 segments, about as much as QPlainTextEdit lays out for it.
//  - A longer block (a line of 100 MB) is followed from the start of each
//    chapter of kChapter segments, so that showing any place of it costs
//    about one segment's layout more than the segments shown. A chapter's
//    start is found by laying out from the first word start a quarter of a
//    segment before it, as if a row started there: wraps followed from
//    different row starts meet again within a few rows in most text, so the
//    rows are still the block's; where they never meet (text of equal words,
//    a word of many rows) the row before a chapter's start may be shorter
//    than QPlainTextEdit's, at most once every 8 KiB, and no word is cut.
// An edit keeps the starts before its own segment. Those behind it move with
// their text and are checked when the wrap is followed there again: once the
// wrap, behind the edit, starts a row at one of them, it is the wrap they
// were found in, and the rest hold as they are. Typing then lays out no more
// than before, in most text; in a block of chapters the chapters well behind
// the edit hold at once.
// The last segment is at least kTail bytes long by its nominal edge, so that
// the row that crosses that edge does not reach the block's end.
namespace {
constexpr std::uint64_t kTail = 1024;
constexpr std::uint64_t kWholeWrap = 128 * 1024;
constexpr std::uint64_t kChapter = 2;  // segments
}  // namespace

std::uint64_t TextLayoutCache::Segments(std::uint64_t length) {
    return length <= kSegment + kTail ? 1 : (length - kTail + kSegment - 1) / kSegment;
}

std::uint64_t TextLayoutCache::SegmentCount(std::uint64_t block) const { return Segments(doc_.LineLength(block)); }

bool TextLayoutCache::EndsBlock(const Piece& p) const { return p.end == doc_.LineStart(p.block) + doc_.LineLength(p.block); }

std::uint64_t TextLayoutCache::CutAt(std::uint64_t block, std::uint64_t at) const {
    // The first grapheme boundary at or behind `at`, found in a small window
    // around it.
    const std::uint64_t len = doc_.LineLength(block);
    if (at >= len) return len;
    const std::uint64_t start = doc_.LineStart(block);
    std::uint64_t from = at > 64 ? at - 64 : 0;
    while (from > 0 && !core::IsLeadByte(doc_.ByteAt(start + from))) --from;
    const std::uint64_t to = std::min(len, at + 256);
    const std::string bytes = doc_.Text(start + from, start + to);
    QString text;
    std::vector<std::uint32_t> map;
    Decode(bytes, text, &map, false);
    const auto unit = static_cast<int>(std::lower_bound(map.begin(), map.end(), at - from) - map.begin());
    if (unit >= text.size()) return len;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(unit);
    if (finder.isAtBoundary()) return from + map[static_cast<std::size_t>(unit)];
    const qsizetype next = finder.toNextBoundary();
    if (next < 0 || (next >= text.size() && to < len)) return from + map[static_cast<std::size_t>(unit)];
    return from + map[static_cast<std::size_t>(next)];
}

TextLayoutCache::BlockWrap& TextLayoutCache::Wrap(std::uint64_t block, std::uint64_t length) const {
    if (wrapWidth_ != TextWidth() || wrapFont_ != font_ || wrapDirection_ != direction_) {
        wraps_.clear();
        wrapWidth_ = TextWidth();
        wrapFont_ = font_;
        wrapDirection_ = direction_;
    }
    // The starts of the long lines met last, not of every one ever shown.
    if (wraps_.size() >= 256 && !wraps_.count(block)) wraps_.clear();
    BlockWrap& w = wraps_[block];
    const bool chapters = length > kWholeWrap;
    if (w.chapters != chapters) w.starts.clear();
    w.chapters = chapters;
    w.starts.resize(Segments(length), 0);
    return w;
}

std::uint64_t TextLayoutCache::WrapEnd(std::uint64_t block, std::uint64_t seg, std::uint64_t from, bool keep,
                                std::uint64_t candidate) const {
    const std::uint64_t start = doc_.LineStart(block), len = doc_.LineLength(block);
    const std::uint64_t nominal = (seg + 1) * kSegment;
    // A start from before an edit is tried where it is, when it is not far
    // from the nominal end.
    const bool tryCandidate = candidate > from && candidate + kSegment / 2 >= nominal && candidate <= nominal + kSegment / 2;
    const std::uint64_t stop = tryCandidate ? candidate : std::max(nominal, from + 1);
    // The text laid out reaches a row or two past the stop, so that the row
    // across it breaks as in the whole block; more when it does not.
    const QFontMetricsF metrics(font_);
    std::uint64_t reach = 64 + 3 * static_cast<std::uint64_t>(TextWidth() / std::max<qreal>(1, metrics.averageCharWidth()));
    for (;;) {
        const std::uint64_t textEnd = std::min(len, stop + reach);
        std::unique_ptr<Laid> l = NewLayout({block, seg, start + from, start + stop}, start + textEnd, true);
        const QTextLine last = l->layout.lineAt(l->layout.lineCount() - 1);
        const std::uint64_t rowStart = l->OffsetOf(last.textStart()) - start;
        const std::uint64_t end = l->OffsetOf(last.textStart() + last.textLength()) - start;
        if (end < textEnd && end < len) {
            // The layout is segment seg's, kept aside for when it is shown
            // (not counted as laid out before: the scroll bar counts the rows
            // of the pieces shown), unless the input method's text is to be
            // shown in it: its text and units end with it.
            const bool preedit = !preedit_.text.isEmpty() && preedit_.caret >= start + from && preedit_.caret < start + end;
            if (keep && !preedit) {
                l->piece.end = start + end;
                const int units = l->UnitOf(start + end);
                l->text.truncate(units);
                l->bytes.resize(static_cast<std::size_t>(units) + 1);
                if (found_.size() >= 16) found_.erase(found_.begin());
                found_[{block, seg}] = std::move(l);
            }
            return end;
        }
        if (end < len && reach < kSegment) {
            reach *= 4;
            continue;
        }
        // The row across the stop reaches the block's end (the last segment
        // would be empty) or is longer than a segment: the segment ends where
        // that row starts, or, when that is its own start, at the stop.
        if (end >= len && rowStart > from) return rowStart;
        const std::uint64_t cut = CutAt(block, stop);
        if (cut < len) return cut;
        std::uint64_t at = stop;  // no grapheme boundary before the end: a character's
        while (at > from + 1 && !core::IsLeadByte(doc_.ByteAt(start + at))) --at;
        return at;
    }
}

std::uint64_t TextLayoutCache::ChapterStart(std::uint64_t block, std::uint64_t seg) const {
    // From the first word start a quarter of a segment before the chapter's
    // nominal start (or a character boundary there), as if a row started
    // there.
    const std::uint64_t start = doc_.LineStart(block);
    const std::uint64_t at = seg * kSegment - kSegment / 4;
    const std::string bytes = doc_.Text(start + at, start + at + 256);
    std::uint64_t from = CutAt(block, at);
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        if ((bytes[i] == ' ' || bytes[i] == '\t') && bytes[i + 1] != ' ' && bytes[i + 1] != '\t') {
            from = at + i + 1;
            break;
        }
    }
    return WrapEnd(block, seg - 1, from, false);
}

std::uint64_t TextLayoutCache::SegmentStart(std::uint64_t block, std::uint64_t seg) const {
    if (seg == 0) return 0;
    const std::uint64_t len = doc_.LineLength(block);
    if (seg >= Segments(len)) return len;
    // A view not yet given its width wraps nothing worth following (a row a
    // character): its segments are cut at their nominal starts until it is.
    if (width_ <= 2 * kMargin) return CutAt(block, seg * kSegment);
    BlockWrap& w = Wrap(block, len);
    std::vector<std::uint64_t>& starts = w.starts;
    const auto known = [](std::uint64_t s) { return s != 0 && !(s & kUnchecked); };
    if (!known(starts[seg])) {
        // The wrap followed from the last start known before this one, in
        // the block or in the segment's chapter.
        const std::uint64_t first = w.chapters ? seg / kChapter * kChapter : 0;
        std::uint64_t k = seg - 1;
        while (k > first && !known(starts[k])) --k;
        if (k > 0 && !known(starts[k])) starts[k] = ChapterStart(block, k);
        for (; k < seg; ++k) {
            if (known(starts[k + 1])) continue;  // met meanwhile
            const std::uint64_t candidate = starts[k + 1] & kUnchecked ? starts[k + 1] & ~kUnchecked : 0;
            starts[k + 1] = WrapEnd(block, k, starts[k], true, candidate);
            // The wrap meets the one the later starts (of the block, or of the
            // chapter) were found in, behind the text that changed: from
            // there on it is that wrap.
            if (candidate && starts[k + 1] == candidate && candidate >= w.changed) {
                const std::uint64_t end = w.chapters ? std::min<std::uint64_t>(first + kChapter, starts.size()) : starts.size();
                for (std::uint64_t j = k + 2; j < end; ++j) starts[j] &= ~kUnchecked;
            }
        }
    }
    return starts[seg];
}

void TextLayoutCache::UpdateWraps(const doc::Change& change) {
    if (wraps_.empty()) return;
    if (change.offset == 0 && change.added == doc_.Size()) {
        wraps_.clear();
        return;
    }
    // Blocks before the change keep their starts; blocks behind it keep them
    // under their new numbers. In the changed block the wrap before the edit
    // is the same, except that the row before the edit's row may end
    // elsewhere; the starts behind the edit move with their text and are
    // checked again when the wrap is followed there (in most text a wrap
    // followed from another row start meets the old one within a few rows;
    // typing then lays out no more than the segments shown).
    const std::uint64_t b0 = doc_.LineOf(change.offset);
    const std::uint64_t rel = change.offset - doc_.LineStart(b0);
    if (change.linesAdded == 0 && change.linesRemoved == 0) {
        if (const auto it = wraps_.find(b0); it != wraps_.end()) it->second = MovedWrap(it->second, b0, rel, change);
        return;
    }
    // Lines joined or split: the starts before the edit's segment stay.
    auto it = wraps_.lower_bound(b0);
    if (it != wraps_.end() && it->first == b0) {
        std::vector<std::uint64_t>& starts = it->second.starts;
        std::size_t m = 0;
        for (std::size_t k = 1; k < starts.size(); ++k)
            if (starts[k] != 0 && (starts[k] & ~kUnchecked) <= rel) m = k;
        for (std::size_t k = std::max<std::size_t>(m, 1); k < starts.size(); ++k) starts[k] = 0;
        ++it;
    }
    std::vector<std::pair<std::uint64_t, BlockWrap>> behind;
    while (it != wraps_.end()) {
        if (it->first > b0 + change.linesRemoved)
            behind.emplace_back(it->first + change.linesAdded - change.linesRemoved, std::move(it->second));
        it = wraps_.erase(it);
    }
    for (auto& [block, w] : behind) wraps_.emplace_hint(wraps_.end(), block, std::move(w));
}

TextLayoutCache::BlockWrap TextLayoutCache::MovedWrap(const BlockWrap& w, std::uint64_t block, std::uint64_t rel,
                                        const doc::Change& change) const {
    const std::uint64_t len = doc_.LineLength(block);
    const auto moved = static_cast<std::int64_t>(change.added) - static_cast<std::int64_t>(change.removed);
    BlockWrap out;
    out.chapters = w.chapters;
    out.starts.assign(Segments(len), 0);
    if (out.chapters != (len > kWholeWrap)) return out;
    // The last start at or before the edit: it holds when the edit is past
    // the first rows of its segment (the row before it looked no further),
    // as the segment's layout, still of the text before the edit, shows.
    std::size_t m = 0;
    for (std::size_t k = 1; k < w.starts.size(); ++k)
        if (w.starts[k] != 0 && (w.starts[k] & ~kUnchecked) <= rel) m = k;
    for (std::size_t k = 1; k < m && k < out.starts.size(); ++k) out.starts[k] = w.starts[k];
    if (m > 0 && m < out.starts.size()) {
        out.starts[m] = w.starts[m] | kUnchecked;
        const auto it = cache_.find({block, m});
        if (!(w.starts[m] & kUnchecked) && it != cache_.end() && it->second->layout.lineCount() > 2 &&
            it->second->piece.start == doc_.LineStart(block) + w.starts[m] &&
            it->second->OffsetOf(it->second->layout.lineAt(2).textStart()) <= doc_.LineStart(block) + rel)
            out.starts[m] = w.starts[m];
    }
    // The starts behind the edit, moved with their text, each at the segment
    // whose nominal start is nearest; none inside what was removed.
    std::uint64_t last = m > 0 ? w.starts[m] & ~kUnchecked : 0;
    for (std::size_t k = m + 1; k < w.starts.size(); ++k) {
        if (w.starts[k] == 0) continue;
        const std::uint64_t old = w.starts[k] & ~kUnchecked;
        if (old < rel + change.removed) continue;
        const std::uint64_t now = static_cast<std::uint64_t>(static_cast<std::int64_t>(old) + moved);
        const std::uint64_t at = (now + kSegment / 2) / kSegment;
        if (at <= m || at >= out.starts.size() || now <= last || now >= len || out.starts[at] != 0) continue;
        out.starts[at] = now | kUnchecked;
        last = now;
    }
    // Where the text changed since the starts still to be checked were found.
    std::uint64_t changed = 0;
    if (std::any_of(w.starts.begin(), w.starts.end(), [](std::uint64_t s) { return (s & kUnchecked) != 0; }))
        changed = w.changed <= rel ? w.changed
                                   : static_cast<std::uint64_t>(std::max(static_cast<std::int64_t>(rel), static_cast<std::int64_t>(w.changed) + moved));
    out.changed = std::max(changed, rel + change.added);
    // In a block followed by chapters, a chapter found wholly behind the
    // changed text (its start and what it was followed from) holds as it is.
    if (out.chapters) {
        for (std::size_t c = kChapter; c < out.starts.size(); c += kChapter) {
            const std::uint64_t s = out.starts[c] & ~kUnchecked;
            if (out.starts[c] == 0 || s < out.changed + (kChapter + 1) * kSegment) continue;
            for (std::size_t k = c; k < c + kChapter && k < out.starts.size(); ++k) out.starts[k] &= ~kUnchecked;
        }
    }
    return out;
}

TextLayoutCache::Piece TextLayoutCache::MakePiece(std::uint64_t block, std::uint64_t seg) const {
    const std::uint64_t start = doc_.LineStart(block);
    const std::uint64_t len = doc_.LineLength(block);
    Piece p;
    p.block = block;
    p.seg = seg;
    const std::uint64_t n = Segments(len);
    if (n == 1) {  // the usual case: the whole block
        p.start = start;
        p.end = start + len;
        return p;
    }
    p.start = start + SegmentStart(block, seg);
    p.end = start + (seg + 1 < n ? SegmentStart(block, seg + 1) : len);
    return p;
}

TextLayoutCache::Piece TextLayoutCache::PieceAt(std::uint64_t offset) const {
    offset = std::min(offset, doc_.Size());
    const std::uint64_t block = doc_.LineOf(offset);
    const std::uint64_t n = SegmentCount(block);
    if (n == 1) return MakePiece(block, 0);
    const std::uint64_t rel = offset - doc_.LineStart(block);
    std::uint64_t seg = std::min(rel / kSegment, n - 1);
    while (seg > 0 && rel < SegmentStart(block, seg)) --seg;
    while (seg + 1 < n && rel >= SegmentStart(block, seg + 1)) ++seg;
    return MakePiece(block, seg);
}

std::optional<TextLayoutCache::Piece> TextLayoutCache::Next(const Piece& p) const {
    if (p.seg + 1 < SegmentCount(p.block)) return MakePiece(p.block, p.seg + 1);
    if (p.block + 1 < lines_) return MakePiece(p.block + 1, 0);
    return std::nullopt;
}

std::optional<TextLayoutCache::Piece> TextLayoutCache::Prev(const Piece& p) const {
    if (p.seg > 0) return MakePiece(p.block, p.seg - 1);
    if (p.block > 0) return MakePiece(p.block - 1, SegmentCount(p.block - 1) - 1);
    return std::nullopt;
}

int TextLayoutCache::Laid::UnitOf(std::uint64_t offset) const {
    const std::uint64_t rel = offset < piece.start ? 0 : offset - piece.start;
    return static_cast<int>(std::lower_bound(bytes.begin(), bytes.end(), rel) - bytes.begin());
}

qreal TextLayoutCache::TextWidth() const { return std::max<qreal>(1, width_ - 2 * kMargin); }

Qt::LayoutDirection TextLayoutCache::BlockDirection(std::uint64_t block, bool isolates) const {
    auto [it, added] = directions_.try_emplace(block, Qt::LayoutDirectionAuto, Qt::LayoutDirectionAuto);
    if (added) {
        // Both answers in one pass, read a piece at a time and cut at
        // character starts: mostly the first letter decides.
        Qt::LayoutDirection& outside = it->second.first;
        Qt::LayoutDirection& counted = it->second.second;
        int depth = 0;  // open isolates
        const std::uint64_t end = doc_.LineStart(block) + doc_.LineLength(block);
        for (std::uint64_t from = doc_.LineStart(block); from < end && outside == Qt::LayoutDirectionAuto;) {
            std::uint64_t to = std::min(end, from + 4096);
            while (to < end && !core::IsLeadByte(doc_.ByteAt(to))) ++to;
            QString text;
            Decode(doc_.Text(from, to), text, nullptr, false);
            for (qsizetype i = 0; i < text.size() && outside == Qt::LayoutDirectionAuto; ++i) {
                char32_t c = text[i].unicode();
                if (QChar::isHighSurrogate(c) && i + 1 < text.size()) {
                    c = QChar::surrogateToUcs4(text[i].unicode(), text[i + 1].unicode());
                    ++i;
                }
                Qt::LayoutDirection strong = Qt::LayoutDirectionAuto;
                switch (QChar::direction(c)) {
                case QChar::DirL: strong = Qt::LeftToRight; break;
                case QChar::DirR:
                case QChar::DirAL: strong = Qt::RightToLeft; break;
                case QChar::DirLRI:
                case QChar::DirRLI:
                case QChar::DirFSI: ++depth; break;
                case QChar::DirPDI: depth = std::max(0, depth - 1); break;
                default: break;
                }
                if (strong == Qt::LayoutDirectionAuto) continue;
                if (counted == Qt::LayoutDirectionAuto) counted = strong;
                if (depth == 0) outside = strong;
            }
            from = to;
        }
    }
    return isolates ? it->second.first : it->second.second;
}

qreal TextLayoutCache::PieceHeight(const Piece& p) const {
    const bool last = p.block + 1 >= lines_ && p.seg + 1 >= SegmentCount(p.block);
    return Layout(p).height + (last ? kMargin : 0);
}

std::unique_ptr<TextLayoutCache::Laid> TextLayoutCache::NewLayout(const Piece& p, std::uint64_t textEnd, bool open) const {
    auto slot = std::make_unique<Laid>();
    Laid& l = *slot;
    l.piece = p;
    Decode(doc_.Text(p.start, textEnd), l.text, &l.bytes, true);
    l.layout.setText(l.text);
    l.layout.setFont(font_);
    l.layout.setCacheEnabled(true);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Each line is a paragraph of its own direction, as QPlainTextEdit lays
    // out its blocks (from their text, whatever the widget's direction); a
    // line without a strong character as Qt decides for it.
    option.setTextDirection(BlockDirection(p.block, true));
    l.layout.setTextOption(option);
    if (!open && !preedit_.text.isEmpty() && PieceAt(preedit_.caret) == p) {
        const int at = l.UnitOf(preedit_.caret);
        l.layout.setPreeditArea(at, preedit_.text);
        // The input method's formats, which count from the pre-edit's start.
        QList<QTextLayout::FormatRange> formats = preedit_.formats;
        for (QTextLayout::FormatRange& f : formats) f.start += at;
        l.layout.setFormats(formats);
    }
    const qreal width = TextWidth();
    qreal y = 0;
    l.layout.beginLayout();
    for (QTextLine line = l.layout.createLine(); line.isValid(); line = l.layout.createLine()) {
        // Rows as QPlainTextEdit's layout sets them: the font's leading is
        // part of each row's height (a fraction of a pixel that adds up to
        // whole pixels some rows down); a negative one is rounded.
        line.setLeadingIncluded(true);
        line.setLineWidth(width);
        line.setPosition(QPointF(kMargin, y));
        y += line.height();
        if (line.leading() < 0) y += std::ceil(line.leading());
        if (open && l.OffsetOf(line.textStart() + line.textLength()) >= p.end) break;
    }
    l.layout.endLayout();
    // The piece is as high as its layout's bounds, as QPlainTextEdit stacks
    // its blocks.
    l.height = l.layout.lineCount() ? l.layout.boundingRect().bottom() : 0;
    return slot;
}

TextLayoutCache::Laid& TextLayoutCache::Layout(const Piece& p) const {
    auto& slot = cache_[{p.block, p.seg}];
    if (slot) return *slot;
    // The layout made when the segment's end was found, if it is this piece's.
    if (const auto it = found_.find({p.block, p.seg}); it != found_.end()) {
        std::unique_ptr<Laid> l = std::move(it->second);
        found_.erase(it);
        if (l->piece.start == p.start && l->piece.end == p.end) {
            slot = std::move(l);
            return *slot;
        }
    }
    slot = NewLayout(p, p.end, false);
    return *slot;
}

const TextLayoutCache::Laid* TextLayoutCache::LaidOut(std::uint64_t block, std::uint64_t seg) const {
    const auto it = cache_.find({block, seg});
    return it != cache_.end() ? it->second.get() : nullptr;
}

void TextLayoutCache::Changed(const doc::Change& change) {
    const bool whole = change.offset == 0 && change.added == doc_.Size();
    const std::uint64_t first = whole ? 0 : doc_.LineOf(change.offset);
    const Laid* laid = LaidOut(first, 0);
    rowsBefore_ = {first, laid ? laid->layout.lineCount() : -1};
    UpdateWraps(change);  // while the layouts are still those of the text before
    DropLayouts();
    directions_.clear();
    lines_ = whole ? doc_.BlockCount() : lines_ + change.linesAdded - change.linesRemoved;
    UpdateLongBlocks(change);
}

void TextLayoutCache::DropLayouts() {
    cache_.clear();
    found_.clear();
}

int TextLayoutCache::RowCursor(const Laid& l, const QTextLine& line, qreal x) const {
    const int u = line.xToCursor(x);
    // QTextLine puts a point past the row's text (its trailing spaces too)
    // before the last character of a wrapped row (the space it was broken
    // at); the last row of a segment is a wrapped row of its block unless the
    // segment ends the block.
    if (line.lineNumber() < l.layout.lineCount() - 1 || EndsBlock(l.piece)) return u;
    if (x < line.naturalTextRect().right()) return u;
    const int end = line.textStart() + line.textLength();
    return std::min(u, l.layout.previousCursorPosition(end, QTextLayout::SkipCharacters));
}

void TextLayoutCache::UpdateLongBlocks(const doc::Change& change) {
    const bool whole = change.offset == 0 && change.added == doc_.Size();
    std::uint64_t b0 = 0, bN = 0;  // the new blocks to look at: [b0, bN]
    if (whole) {
        longBlocks_.clear();
        // A file of records has none, and a file of gigabytes is not read
        // to find that out.
        if (!doc_.MayHoldLineLongerThan(kSegment)) return;
        bN = lines_ - 1;
    } else {
        b0 = doc_.LineOf(change.offset);
        bN = b0 + change.linesAdded;
        const auto from = std::lower_bound(longBlocks_.begin(), longBlocks_.end(), std::make_pair(b0, std::uint64_t{0}));
        auto to = from;
        while (to != longBlocks_.end() && to->first <= b0 + change.linesRemoved) ++to;
        for (auto it = to; it != longBlocks_.end(); ++it) it->first = it->first + change.linesAdded - change.linesRemoved;
        longBlocks_.erase(from, to);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
    auto noteBlock = [&](std::uint64_t block, std::uint64_t len) {
        if (Segments(len) > 1) found.emplace_back(block, Segments(len) - 1);
    };
    if (bN - b0 < 4096) {
        for (std::uint64_t b = b0; b <= bN; ++b) noteBlock(b, doc_.LineLength(b));
    } else {
        // Many lines: their lengths from the break positions the document
        // keeps, without reading the text.
        std::uint64_t block = b0, start = doc_.LineStart(b0);
        const std::uint64_t end = doc_.LineStart(bN) + doc_.LineLength(bN);
        doc_.ForEachBreak(start, end, [&](std::uint64_t brk) {
            noteBlock(block++, brk - start);
            start = brk + 1;
        });
        noteBlock(block, end - start);
    }
    const auto at = std::lower_bound(longBlocks_.begin(), longBlocks_.end(), std::make_pair(b0, std::uint64_t{0}));
    longBlocks_.insert(at, found.begin(), found.end());
}
