#include "app/textview.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <sys/mman.h>

#include "core/utf8.h"
#include "core/words.h"

namespace {

// QPlainTextEdit's document margin: left and right always, top and bottom at
// the ends of the text.
constexpr qreal kMargin = 4;

// Asks for huge pages for a big buffer about to be written: a selection of
// many megabytes then costs a fault per 2 MB instead of one per 4 KB, which is
// most of its time on a virtual machine. A hint; without it nothing changes.
void HugePages(void* data, qsizetype bytes) {
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (bytes < static_cast<qsizetype>(2 * kHuge)) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + static_cast<std::uintptr_t>(bytes)) & ~(kHuge - 1);
    if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data, (void)bytes;
#endif
}

// Valid UTF-8 to UTF-16, noting the byte of each unit; with marks, what Qt
// would break a line at or hide as a visible sign (core::Shown).
void Decode(std::string_view utf8, QString& text, std::vector<std::uint32_t>* bytes, bool marks) {
    text.resize(static_cast<qsizetype>(utf8.size()));
    if (bytes) bytes->resize(utf8.size() + 1);
    const std::size_t n = core::ToUtf16(utf8, reinterpret_cast<char16_t*>(text.data()), bytes ? bytes->data() : nullptr, marks);
    text.resize(static_cast<qsizetype>(n));
    if (bytes) bytes->resize(n + 1);
}

bool IsLeadByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

// --- conversions

QString TextView::DisplayText(std::string_view utf8) {
    QString text;
    Decode(utf8, text, nullptr, true);
    return text;
}

std::string TextView::ToDocumentBytes(QStringView text) {
    return core::ToDocumentUtf8({reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())});
}

// --- construction

TextView::TextView(QWidget* parent) : QAbstractScrollArea(parent) {
    AccessibleText::Install();
    setAttribute(Qt::WA_InputMethodEnabled);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setAcceptDrops(true);
    setAcceptDrops(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFrameShape(QFrame::StyledPanel);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    verticalScrollBar()->setSingleStep(1);
    subscription_ = doc_.Subscribe([this](const doc::Change& change) { OnChange(change); });
    UpdateScrollBar();
}

TextView::~TextView() { doc_.Unsubscribe(subscription_); }

void TextView::setReadOnly(bool on) {
    readOnly_ = on;
    setAttribute(Qt::WA_InputMethodEnabled, !on);
    viewport()->setCursor(on ? Qt::ArrowCursor : Qt::IBeamCursor);
}

// --- pieces and their layouts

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

std::uint64_t TextView::Segments(std::uint64_t length) {
    return length <= TextView::kSegment + kTail ? 1 : (length - kTail + kSegment - 1) / kSegment;
}

std::uint64_t TextView::SegmentCount(std::uint64_t block) const { return Segments(doc_.LineLength(block)); }

bool TextView::EndsBlock(const Piece& p) const { return p.end == doc_.LineStart(p.block) + doc_.LineLength(p.block); }

std::uint64_t TextView::CutAt(std::uint64_t block, std::uint64_t at) const {
    // The first grapheme boundary at or behind `at`, found in a small window
    // around it.
    const std::uint64_t len = doc_.LineLength(block);
    if (at >= len) return len;
    const std::uint64_t start = doc_.LineStart(block);
    std::uint64_t from = at > 64 ? at - 64 : 0;
    while (from > 0 && !IsLeadByte(doc_.ByteAt(start + from))) --from;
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

TextView::BlockWrap& TextView::Wrap(std::uint64_t block, std::uint64_t length) const {
    if (wrapWidth_ != TextWidth() || wrapFont_ != font() || wrapDirection_ != layoutDirection()) {
        wraps_.clear();
        wrapWidth_ = TextWidth();
        wrapFont_ = font();
        wrapDirection_ = layoutDirection();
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

std::uint64_t TextView::WrapEnd(std::uint64_t block, std::uint64_t seg, std::uint64_t from, bool keep,
                                std::uint64_t candidate) const {
    const std::uint64_t start = doc_.LineStart(block), len = doc_.LineLength(block);
    const std::uint64_t nominal = (seg + 1) * kSegment;
    // A start from before an edit is tried where it is, when it is not far
    // from the nominal end.
    const bool tryCandidate = candidate > from && candidate + kSegment / 2 >= nominal && candidate <= nominal + kSegment / 2;
    const std::uint64_t stop = tryCandidate ? candidate : std::max(nominal, from + 1);
    // The text laid out reaches a row or two past the stop, so that the row
    // across it breaks as in the whole block; more when it does not.
    const QFontMetricsF metrics(font());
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
            const bool preedit = !preedit_.isEmpty() && pos_ >= start + from && pos_ < start + end;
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
        while (at > from + 1 && !IsLeadByte(doc_.ByteAt(start + at))) --at;
        return at;
    }
}

std::uint64_t TextView::ChapterStart(std::uint64_t block, std::uint64_t seg) const {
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

std::uint64_t TextView::SegmentStart(std::uint64_t block, std::uint64_t seg) const {
    if (seg == 0) return 0;
    const std::uint64_t len = doc_.LineLength(block);
    if (seg >= Segments(len)) return len;
    // A view not yet given its width wraps nothing worth following (a row a
    // character): its segments are cut at their nominal starts until it is.
    if (viewport()->width() <= 2 * kMargin) return CutAt(block, seg * kSegment);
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

void TextView::UpdateWraps(const doc::Change& change) {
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

TextView::BlockWrap TextView::MovedWrap(const BlockWrap& w, std::uint64_t block, std::uint64_t rel,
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

TextView::Piece TextView::MakePiece(std::uint64_t block, std::uint64_t seg) const {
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

TextView::Piece TextView::PieceAt(std::uint64_t offset) const {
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

std::optional<TextView::Piece> TextView::Next(const Piece& p) const {
    if (p.seg + 1 < SegmentCount(p.block)) return MakePiece(p.block, p.seg + 1);
    if (p.block + 1 < lines_) return MakePiece(p.block + 1, 0);
    return std::nullopt;
}

std::optional<TextView::Piece> TextView::Prev(const Piece& p) const {
    if (p.seg > 0) return MakePiece(p.block, p.seg - 1);
    if (p.block > 0) return MakePiece(p.block - 1, SegmentCount(p.block - 1) - 1);
    return std::nullopt;
}

int TextView::Laid::UnitOf(std::uint64_t offset) const {
    const std::uint64_t rel = offset < piece.start ? 0 : offset - piece.start;
    return static_cast<int>(std::lower_bound(bytes.begin(), bytes.end(), rel) - bytes.begin());
}

qreal TextView::TextWidth() const { return std::max<qreal>(1, viewport()->width() - 2 * kMargin); }

Qt::LayoutDirection TextView::BlockDirection(std::uint64_t block, bool isolates) const {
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
            while (to < end && !IsLeadByte(doc_.ByteAt(to))) ++to;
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

qreal TextView::PieceHeight(const Piece& p) const {
    const bool last = p.block + 1 >= lines_ && p.seg + 1 >= SegmentCount(p.block);
    return Layout(p).height + (last ? kMargin : 0);
}

qreal TextView::RowOffset(const Top& t) const {
    if (t.row > 0) {
        const Laid& l = Layout(MakePiece(t.block, t.seg));
        return t.row <= l.layout.lineCount() ? l.layout.lineAt(t.row - 1).naturalTextRect().bottom() : 0;
    }
    return t.block == 0 && t.seg == 0 ? -kMargin : 0;
}

std::unique_ptr<TextView::Laid> TextView::NewLayout(const Piece& p, std::uint64_t textEnd, bool open) const {
    auto slot = std::make_unique<Laid>();
    Laid& l = *slot;
    l.piece = p;
    Decode(doc_.Text(p.start, textEnd), l.text, &l.bytes, true);
    l.layout.setText(l.text);
    l.layout.setFont(font());
    l.layout.setCacheEnabled(true);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Each line is a paragraph of its own direction, as QPlainTextEdit lays
    // out its blocks (from their text, whatever the widget's direction); a
    // line without a strong character as Qt decides for it.
    option.setTextDirection(BlockDirection(p.block, true));
    l.layout.setTextOption(option);
    if (!open && !preedit_.isEmpty() && PieceAt(pos_) == p) {
        const int at = l.UnitOf(pos_);
        l.layout.setPreeditArea(at, preedit_);
        // The input method's formats, which count from the pre-edit's start.
        QList<QTextLayout::FormatRange> formats = preeditFormats_;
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

TextView::Laid& TextView::Layout(const Piece& p) const {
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

void TextView::DropLayouts() {
    cache_.clear();
    found_.clear();
}


std::optional<int> TextView::visualRows(std::uint64_t block) const {
    const auto it = cache_.find({block, 0});
    if (it == cache_.end()) return std::nullopt;
    return it->second->layout.lineCount();
}

template <typename F>
void TextView::ForEachShown(F&& f) const {
    if (lines_ == 0) return;
    std::optional<Piece> p = MakePiece(top_.block, top_.seg);
    qreal y = -VerticalOffset();
    const qreal bottom = viewport()->height();
    while (p && y < bottom) {
        Laid& l = Layout(*p);
        f(l, y);
        y += l.height;
        if (y >= bottom) break;  // where the next piece ends is not needed
        p = Next(*p);
    }
}

// --- caret moves

std::uint64_t TextView::NextCursor(std::uint64_t from, QTextLayout::CursorMode mode) const {
    const Piece p = PieceAt(from);
    const std::uint64_t blockEnd = doc_.LineStart(p.block) + doc_.LineLength(p.block);
    if (from >= blockEnd) return p.block + 1 < lines_ ? from + 1 : from;
    // Words from the document's bytes: a word may reach far beyond the piece.
    if (mode == QTextLayout::SkipWords) return doc::NextWordStop(doc_, from, blockEnd);
    const Laid& l = Layout(p);
    const int u = l.UnitOf(from);
    return l.OffsetOf(std::min(l.layout.nextCursorPosition(u, mode), static_cast<int>(l.text.size())));
}

std::uint64_t TextView::PrevCursor(std::uint64_t from, QTextLayout::CursorMode mode) const {
    const Piece p = PieceAt(from);
    const std::uint64_t blockStart = doc_.LineStart(p.block);
    if (from <= blockStart) return from > 0 ? from - 1 : 0;
    if (mode == QTextLayout::SkipWords) return doc::PreviousWordStop(doc_, from, blockStart);
    const Laid& l = Layout(p);
    const int u = l.UnitOf(from);
    if (u > 0) return l.OffsetOf(l.layout.previousCursorPosition(u, mode));
    const Laid& prev = Layout(*Prev(p));
    return prev.OffsetOf(prev.layout.previousCursorPosition(static_cast<int>(prev.text.size()), mode));
}

std::pair<std::uint64_t, std::uint64_t> TextView::WordAt(std::uint64_t offset) const {
    // QTextCursor::select(WordUnderCursor), over the whole block: a word of
    // any length, found in the document's bytes.
    const doc::Range word = doc::WordAt(doc_, offset);
    return {word.from, word.to};
}

int TextView::RowCursor(const Laid& l, const QTextLine& line, qreal x) const {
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

qreal TextView::CaretX(std::uint64_t offset) const {
    const Laid& l = Layout(PieceAt(offset));
    const int u = l.UnitOf(offset);
    const QTextLine line = l.layout.lineForTextPosition(u);
    return line.isValid() ? line.cursorToX(u) : kMargin;
}

std::uint64_t TextView::Moved(std::uint64_t from, Move move) const {
    switch (move) {
    case Move::Left: return PrevCursor(from, QTextLayout::SkipCharacters);
    case Move::Right: return NextCursor(from, QTextLayout::SkipCharacters);
    case Move::WordLeft: return PrevCursor(from, QTextLayout::SkipWords);
    case Move::WordRight: return NextCursor(from, QTextLayout::SkipWords);
    case Move::DocStart: return 0;
    case Move::DocEnd: return doc_.Size();
    case Move::LineStart:
    case Move::LineEnd: {
        const Laid& l = Layout(PieceAt(from));
        const int u = l.UnitOf(from);
        const QTextLine line = l.layout.lineForTextPosition(u);
        if (!line.isValid()) return from;
        if (move == Move::LineStart) return l.OffsetOf(line.textStart());
        int end = line.textStart() + line.textLength();
        // A wrapped line ends before the space it was broken at; the last row
        // of a segment is wrapped unless the segment ends the block.
        const bool wrapped = line.lineNumber() < l.layout.lineCount() - 1 || !EndsBlock(l.piece);
        if (wrapped && end > 0 && l.text[end - 1].isSpace()) --end;
        return l.OffsetOf(std::min(end, static_cast<int>(l.text.size())));
    }
    case Move::Up:
    case Move::Down: {
        const Piece p = PieceAt(from);
        const Laid& l = Layout(p);
        const int u = l.UnitOf(from);
        const QTextLine line = l.layout.lineForTextPosition(u);
        const qreal x = x_ >= 0 ? x_ : CaretX(from);
        int i = (line.isValid() ? line.lineNumber() : 0) + (move == Move::Up ? -1 : 1);
        if (i >= 0 && i < l.layout.lineCount()) return l.OffsetOf(RowCursor(l, l.layout.lineAt(i), x));
        const std::optional<Piece> other = move == Move::Up ? Prev(p) : Next(p);
        if (!other) return from;
        const Laid& o = Layout(*other);
        i = move == Move::Up ? o.layout.lineCount() - 1 : 0;
        if (o.layout.lineCount() == 0) return o.piece.start;
        return o.OffsetOf(RowCursor(o, o.layout.lineAt(i), x));
    }
    }
    return from;
}

void TextView::MoveCaret(std::uint64_t to, bool keepAnchor, bool keepX) {
    const std::uint64_t oldPos = pos_, oldAnchor = anchor_;
    pos_ = to;
    if (!keepAnchor) anchor_ = to;
    if (!keepX) x_ = -1;
    EnsureVisible(pos_);
    EmitCursorChange(oldPos, oldAnchor);
}

void TextView::setSelection(std::uint64_t anchor, std::uint64_t position) {
    const std::uint64_t oldPos = pos_, oldAnchor = anchor_;
    // Never inside a character.
    const auto snap = [this](std::uint64_t at) {
        at = std::min(at, doc_.Size());
        while (at > 0 && at < doc_.Size() && !IsLeadByte(doc_.ByteAt(at))) --at;
        return at;
    };
    anchor_ = snap(anchor);
    pos_ = snap(position);
    x_ = -1;
    EnsureVisible(pos_);
    EmitCursorChange(oldPos, oldAnchor);
}

void TextView::EmitCursorChange(std::uint64_t oldPos, std::uint64_t oldAnchor) {
    if (oldPos != pos_) pageY_.reset();
    RestartBlink();
    viewport()->update();
    if (oldPos != pos_) emit cursorPositionChanged();
    if (oldPos != pos_ || oldAnchor != anchor_) {
        selectionText_.reset();
        const bool selection = oldPos != oldAnchor || pos_ != anchor_;
        if (selection) emit selectionChanged();
        access_.TellCaret(pos_, selectionStart(), selectionEnd(), selection);
    }
    updateMicroFocus();
}

std::string TextView::selectedBytes() const { return doc_.Text(selectionStart(), selectionEnd()); }

// --- edits

void TextView::replaceSelection(std::string_view bytes) {
    if (!readOnly_) control_.ReplaceSelection(bytes, doc::EditKind::Single);
}

void TextView::OnChange(const doc::Change& change) {
    const bool whole = change.offset == 0 && change.added == doc_.Size();
    // As QPlainTextEdit: the scroll range is measured again when the text's
    // rows change in number (blocks added or removed, the changed block
    // wrapped into more or fewer rows), not when they only change in height
    // (a glyph from a fallback font with other metrics); and an edit of
    // several changes (a replaced selection, an undo step) counts as one.
    const std::uint64_t changed = whole ? 0 : doc_.LineOf(change.offset);
    if (!rowsCheck_) {
        const auto laid = cache_.find({changed, 0});
        rowsCheck_ = std::make_pair(changed, laid != cache_.end() ? laid->second->layout.lineCount() : -1);
    } else if (rowsCheck_->first != changed) {
        rangeValid_ = false;
    }
    if (whole || change.linesAdded != change.linesRemoved) rangeValid_ = false;
    UpdateWraps(change);  // while the layouts are still those of the text before
    DropLayouts();
    directions_.clear();
    selectionText_.reset();
    lines_ = whole ? doc_.LineCount() : lines_ + change.linesAdded - change.linesRemoved;
    UpdateLongBlocks(change);
    Top kept;
    bool lost = false;  // the top block is gone: the top moves without a scroll to measure
    mouse_.TextChanged(change, whole);
    if (whole) {
        if (!control_.InEdit()) pos_ = anchor_ = 0;
        // A fresh QTextCursor's: Up and Down aim at the left edge until the
        // caret moves (in a right-to-left line, not where the caret is).
        x_ = 0;
        fracture_ = 0;
    } else {
        // The caret moves with the text as a QTextCursor does, unless an edit
        // of the view's made the change: that edit sets the caret when done.
        if (!control_.InEdit()) {
            pos_ = PlaceAfter(pos_, change);
            anchor_ = PlaceAfter(anchor_, change);
        }
        // As QPlainTextEdit: the top stays at its block's number and row,
        // whatever the change did above it; the caret is brought into view
        // after the edit. A row beyond its piece's rows counts on into the
        // next pieces.
        kept = top_;
        // Within an edit of several changes the top is measured after the
        // last, from where it stood before the first.
        if (editing_ && !editTop_) editTop_ = kept;
        lost = kept.block >= lines_;
        if (lost && !editing_) fracture_ = 0;
        kept.block = std::min(kept.block, lines_ - 1);
        kept.seg = std::min(kept.seg, SegmentCount(kept.block) - 1);
    }
    top_ = kept;
    for (;;) {
        const Piece p = MakePiece(top_.block, top_.seg);
        const int rows = Layout(p).layout.lineCount();
        const std::optional<Piece> next = Next(p);
        if (top_.row < rows || !next) break;
        top_ = {next->block, next->seg, top_.row - rows};
    }
    // Within an edit of the view the caret only stays within the text until
    // the edit sets it.
    pos_ = std::min(pos_, doc_.Size());
    anchor_ = std::min(anchor_, doc_.Size());
    if (!editing_) CheckRows();
    ClampTop();
    if (!whole && !lost && !editing_) TopMoved(kept);
    UpdateScrollBar();
    viewport()->update();
    access_.Changed(change, control_.InEdit() ? std::nullopt : std::optional<std::uint64_t>(pos_));
}

void TextView::UpdateLongBlocks(const doc::Change& change) {
    const bool whole = change.offset == 0 && change.added == doc_.Size();
    std::uint64_t b0 = 0, bN = 0;  // the new blocks to look at: [b0, bN]
    if (whole) {
        longBlocks_.clear();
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
    auto note = [&](std::uint64_t block, std::uint64_t len) {
        if (Segments(len) > 1) found.emplace_back(block, Segments(len) - 1);
    };
    if (bN - b0 < 4096) {
        for (std::uint64_t b = b0; b <= bN; ++b) note(b, doc_.LineLength(b));
    } else {
        // Many lines: their lengths from the break positions the document
        // keeps, without reading the text.
        std::uint64_t block = b0, start = doc_.LineStart(b0);
        const std::uint64_t end = doc_.LineStart(bN) + doc_.LineLength(bN);
        doc_.ForEachBreak(start, end, [&](std::uint64_t brk) {
            note(block++, brk - start);
            start = brk + 1;
        });
        note(block, end - start);
    }
    const auto at = std::lower_bound(longBlocks_.begin(), longBlocks_.end(), std::make_pair(b0, std::uint64_t{0}));
    longBlocks_.insert(at, found.begin(), found.end());
}

// --- scrolling

std::uint64_t TextView::UnitOfTop(const Top& t) const {
    std::uint64_t extra = 0;
    for (const auto& [block, more] : longBlocks_) {
        if (block >= t.block) break;
        extra += more;
    }
    return t.block + extra + t.seg;
}

TextView::Top TextView::TopOfUnit(std::uint64_t unit) const {
    std::uint64_t extra = 0;
    for (const auto& [block, more] : longBlocks_) {
        if (unit < block + extra) break;
        if (unit <= block + extra + more) return {block, unit - block - extra, 0};
        extra += more;
    }
    Top t{unit - extra, 0, 0};
    t.block = std::min(t.block, lines_ - 1);
    return t;
}

// The scroll bar counts visual rows as QPlainTextEdit's does: a piece laid
// out counts its rows, one not laid out (never measured off screen) counts
// one; the value is the rows above the top row.
std::uint64_t TextView::ValueOfTop(const Top& t) const {
    std::uint64_t extra = 0;
    for (const auto& [key, laid] : cache_) {
        if (key >= std::make_pair(t.block, t.seg)) break;
        extra += static_cast<std::uint64_t>(std::max(1, laid->layout.lineCount()) - 1);
    }
    return UnitOfTop(t) + extra + static_cast<std::uint64_t>(std::max(0, t.row));
}

TextView::Top TextView::TopOfValue(std::uint64_t value) const {
    std::uint64_t extra = 0;
    for (const auto& [key, laid] : cache_) {
        const std::uint64_t start = UnitOfTop({key.first, key.second, 0}) + extra;
        if (value < start) break;
        const auto rows = static_cast<std::uint64_t>(std::max(1, laid->layout.lineCount()));
        if (value < start + rows) return {key.first, key.second, static_cast<int>(value - start)};
        extra += rows - 1;
    }
    return TopOfUnit(value - extra);
}

bool TextView::ScrollRowDown(Top& t) const {
    const Laid& l = Layout(MakePiece(t.block, t.seg));
    if (t.row + 1 < l.layout.lineCount()) {
        ++t.row;
        return true;
    }
    const std::optional<Piece> n = Next(l.piece);
    if (!n) return false;
    t = {n->block, n->seg, 0};
    return true;
}

bool TextView::ScrollRowUp(Top& t) const {
    if (t.row > 0) {
        --t.row;
        return true;
    }
    const std::optional<Piece> p = Prev(MakePiece(t.block, t.seg));
    if (!p) return false;
    t = {p->block, p->seg, std::max(0, Layout(*p).layout.lineCount() - 1)};
    return true;
}

void TextView::AdjustRange() {
    // As QPlainTextEdit's scroll range: from the text's end up, the pieces
    // that fit into the view less a margin and a pixel (the last with its
    // bottom margin); of the piece that does not, the rows whose tops are in
    // reach. Measured by where rows stand, not by their heights: a font with
    // a negative leading (Nimbus Mono PS) sets its rows closer than they are
    // high.
    const qreal visible = viewport()->height() - kMargin - 1;
    const std::uint64_t last = lines_ - 1;
    Piece p = MakePiece(last, SegmentCount(last) - 1);
    Top max{p.block, p.seg, 0};
    for (qreal y = 0;;) {
        y += PieceHeight(p);
        const Laid& l = Layout(p);
        if (y > visible) {
            int row = 0;
            while (row < l.layout.lineCount() && l.layout.lineAt(row).naturalTextRect().top() < y - visible) ++row;
            if (row < l.layout.lineCount()) max = {p.block, p.seg, row};
            else if (max == Top{p.block, p.seg, 0}) max.row = std::max(0, l.layout.lineCount() - 1);
            break;
        }
        max = {p.block, p.seg, 0};
        const std::optional<Piece> prev = Prev(p);
        if (!prev) break;
        p = *prev;
    }
    maxTop_ = max;
    rangeValid_ = true;
}

void TextView::CheckRows() {
    if (!rowsCheck_) return;
    const auto [block, rows] = *rowsCheck_;
    rowsCheck_.reset();
    if (block >= lines_ || SegmentCount(block) > 1 || rows != Layout(MakePiece(block, 0)).layout.lineCount())
        rangeValid_ = false;
}

void TextView::SettleRange() {
    CheckRows();
    const std::optional<Top> before = std::exchange(editTop_, std::nullopt);
    if (RangeKnown() && !before) return;
    const Top from = before.value_or(top_);
    ClampTop();
    if (from.block >= lines_) {
        fracture_ = 0;  // the top block is gone: nothing to measure
    } else {
        TopMoved({from.block, std::min(from.seg, SegmentCount(from.block) - 1), from.row});
    }
    UpdateScrollBar();
}

void TextView::ClampTop() {
    // Within an edit of several changes the range is measured after the
    // last; meanwhile the top is only kept within the text.
    if (!RangeKnown() && !editing_) AdjustRange();
    Top t = top_;
    const Laid& l = Layout(MakePiece(t.block, t.seg));
    t.row = std::clamp(t.row, 0, std::max(0, l.layout.lineCount() - 1));
    const auto key = [](const Top& a) { return std::make_tuple(a.block, a.seg, a.row); };
    top_ = RangeKnown() && key(maxTop_) < key(t) ? maxTop_ : t;
}

void TextView::UpdateScrollBar() {
    std::uint64_t extra = 0;
    for (const auto& [block, more] : longBlocks_) extra += more;
    // The largest top: the one that shows the end of the text at the bottom.
    if (!RangeKnown()) {
        if (editing_) return;  // set after the edit's last change
        AdjustRange();
    }
    const Top maxTop = maxTop_;
    (void)extra;
    settingScroll_ = true;
    QScrollBar* bar = verticalScrollBar();
    const int lineHeight = std::max(1, QFontMetrics(font()).lineSpacing());
    bar->setPageStep(std::max(1, viewport()->height() / lineHeight));
    // Both after every layout, since laying out a piece changes what rows
    // stand before a top.
    bar->setRange(0, static_cast<int>(std::min<std::uint64_t>(ValueOfTop(maxTop), INT_MAX)));
    bar->setValue(static_cast<int>(std::min<std::uint64_t>(ValueOfTop(top_), INT_MAX)));
    barPieces_ = cache_.size();
    settingScroll_ = false;
}

qreal TextView::PieceY(const Piece& from, const Piece& to) const {
    const auto before = [](const Piece& a, const Piece& b) { return a.block < b.block || (a.block == b.block && a.seg < b.seg); };
    const qreal screen = viewport()->height();
    qreal h = PieceHeight(from);
    const int reach = static_cast<int>(h);
    qreal y = 0;
    std::optional<Piece> p = from;
    while (p && before(*p, to) && y - reach <= 2 * screen) {
        y += h;
        p = Next(*p);
        if (p) h = PieceHeight(*p);
    }
    while (p && before(to, *p) && y + reach >= -screen) {
        p = Prev(*p);
        if (p) y -= PieceHeight(*p);
    }
    // Out of reach: a place beside the last piece measured, as the toolkit's
    // plain editor guesses it.
    if (p && before(to, *p)) y -= PieceHeight(to);
    return y;
}

void TextView::TopMoved(const Top& from) {
    if (top_ == from) return;
    if (!viewport()->isVisible() || !viewport()->updatesEnabled()) {
        fracture_ = 0;
        return;
    }
    // The scroll the text makes, in pixels; the viewport moves by whole ones
    // and the rest stays for the next scroll, so that the text stands where
    // QPlainTextEdit has it.
    const qreal dy = -PieceY(MakePiece(from.block, from.seg), MakePiece(top_.block, top_.seg)) + RowOffset(from) +
                     fracture_ - RowOffset(top_);
    const qreal whole = std::trunc(dy);
    fracture_ = whole == 0 ? 0 : dy - whole;
}

void TextView::SetTop(Top t) {
    const Top from = top_;
    top_ = t;
    ClampTop();
    TopMoved(from);
    if (barPieces_ != cache_.size()) {
        UpdateScrollBar();
    } else {
        settingScroll_ = true;
        verticalScrollBar()->setValue(static_cast<int>(std::min<std::uint64_t>(ValueOfTop(top_), INT_MAX)));
        settingScroll_ = false;
    }
    viewport()->update();
    updateMicroFocus();
}

void TextView::scrollContentsBy(int, int) {
    if (settingScroll_) return;
    SetTop(TopOfValue(static_cast<std::uint64_t>(std::max(0, verticalScrollBar()->value()))));
}

void TextView::ScrollRows(int rows) {
    Top t = top_;
    for (; rows > 0 && ScrollRowDown(t); --rows) {}
    for (; rows < 0 && ScrollRowUp(t); ++rows) {}
    SetTop(t);
}

qreal TextView::CaretTop(std::uint64_t offset) const {
    const Piece p = PieceAt(offset);
    const Laid& l = Layout(p);
    const QTextLine line = l.layout.lineForTextPosition(l.UnitOf(offset));
    return PieceY(MakePiece(top_.block, top_.seg), p) + (line.isValid() ? line.y() : 0);
}

void TextView::EnsureVisible(std::uint64_t offset) {
    // As QPlainTextEdit measures it: from the top piece's top, where the
    // viewport begins at VerticalOffset().
    if (viewport()->height() <= 0) return;
    const Piece cp = PieceAt(offset);
    const Laid& cl = Layout(cp);
    const QTextLine cline = cl.layout.lineForTextPosition(cl.UnitOf(offset));
    if (!cline.isValid()) return;
    const qreal height = viewport()->height();
    const qreal pieceY = PieceY(MakePiece(top_.block, top_.seg), cp);
    const QRectF row = cline.naturalTextRect().translated(0, pieceY);
    if (row.bottom() >= VerticalOffset() + height) {
        // Below (or touching the bottom edge): the caret's row becomes the
        // last one on screen. Whole pieces up while the rows fit, then the
        // first row of that piece from which the caret's row is in view; at
        // the text's start the top margin counts for every row of the piece.
        qreal h = cline.naturalTextRect().bottom();
        Piece p = cp, below = cp;
        while (h < height) {
            const std::optional<Piece> prev = Prev(p);
            if (!prev) break;
            below = p;
            p = *prev;
            h += PieceHeight(p);
        }
        const Laid& l = Layout(p);
        const qreal margin = p.block == 0 && p.seg == 0 ? kMargin : 0;
        int first = 0;
        while (first < l.layout.lineCount() && h + margin - l.layout.lineAt(first).naturalTextRect().top() > height) ++first;
        if (first >= l.layout.lineCount()) {
            p = below;
            first = 0;
        }
        SetTop({p.block, p.seg, first});
    } else if (row.top() < VerticalOffset()) {
        SetTop({cp.block, cp.seg, cline.lineNumber()});
    }
}

void TextView::PageUpDown(bool down, bool keepAnchor) {
    // As QPlainTextEdit: scroll by what is shown, then move the caret by rows
    // to the height on screen it had before the first of these keys.
    EnsureVisible(pos_);
    const qreal height = viewport()->height();
    if (!pageY_) pageY_ = CaretTop(pos_) - VerticalOffset();
    qreal lastY = *pageY_;
    const Piece first = MakePiece(top_.block, top_.seg);
    if (down) {
        // The first row not wholly shown becomes the top; when the text's end
        // (with its margin) is shown already, the caret goes to the last row.
        const qreal bottom = VerticalOffset() + height;
        Piece p = first;
        qreal h = 0, ph = PieceHeight(p);
        bool atEnd = false;
        while (h + ph <= bottom) {
            const std::optional<Piece> next = Next(p);
            if (!next) {
                atEnd = true;
                lastY = bottom;
                break;
            }
            h += ph;
            p = *next;
            ph = PieceHeight(p);
        }
        if (!atEnd) {
            const Laid& l = Layout(p);
            int row = 0;
            while (row < l.layout.lineCount() - 1 && l.layout.lineAt(row).naturalTextRect().bottom() <= bottom - h) ++row;
            SetTop({p.block, p.seg, row});
        }
    } else {
        // The row a screen above the top's, or the text's first.
        const qreal top = VerticalOffset() - height;
        Piece p = first;
        qreal h = 0;
        while (h >= top) {
            const std::optional<Piece> prev = Prev(p);
            if (!prev) {
                if (top_ == Top{}) lastY = 0;
                break;
            }
            p = *prev;
            h -= PieceHeight(p);
        }
        const Laid& l = Layout(p);
        int row = 0;
        while (row < l.layout.lineCount() && l.layout.lineAt(row).naturalTextRect().top() < top - h) ++row;
        if (row == l.layout.lineCount()) {
            const std::optional<Piece> next = Next(p);
            if (next && !(*next == first)) {
                p = *next;
                row = 0;
            } else {
                --row;
            }
        }
        SetTop({p.block, p.seg, std::max(0, row)});
    }
    lastY += VerticalOffset();
    const std::uint64_t oldPos = pos_, oldAnchor = anchor_;
    const qreal x = x_ >= 0 ? x_ : CaretX(pos_);
    x_ = x;
    bool moved = false;
    for (;;) {
        const std::uint64_t next = Moved(pos_, down ? Move::Down : Move::Up);
        if (next == pos_) break;
        pos_ = next;
        moved = true;
        const qreal y = CaretTop(pos_);
        if (down ? y >= lastY : y <= lastY) break;
    }
    // As QTextCursor: a caret that could not move keeps its selection.
    if (!keepAnchor && moved) anchor_ = pos_;
    const qreal kept = *pageY_;
    EnsureVisible(pos_);
    EmitCursorChange(oldPos, oldAnchor);
    pageY_ = kept;
}

// --- geometry

QRect TextView::cursorRect(std::uint64_t offset) const {
    const Piece cp = PieceAt(offset);
    std::optional<QRect> rect;
    ForEachShown([&](const Laid& l, qreal y) {
        if (!(l.piece == cp)) return;
        int u = l.UnitOf(offset);
        if (offset == pos_ && !preedit_.isEmpty()) u += preeditCursor_;
        const QTextLine line = l.layout.lineForTextPosition(u);
        if (!line.isValid()) return;
        const qreal x = line.cursorToX(u);
        rect = QRect(static_cast<int>(x), static_cast<int>(y + line.y()), 1, static_cast<int>(line.height()));
    });
    if (rect) return *rect;
    // Off screen: above the top or below the bottom.
    const bool above = cp.block < top_.block || (cp.block == top_.block && cp.seg < top_.seg);
    const int h = fontMetrics().height();
    return QRect(static_cast<int>(kMargin), above ? -h : viewport()->height(), 1, h);
}

QRect TextView::cursorRect() const { return cursorRect(pos_); }

std::uint64_t TextView::offsetAt(QPoint point) const {
    // As QPlainTextEdit's hit test: the piece the point is in (the top margin
    // belongs to the first, the bottom margin to the last); above a row of
    // it, that row's start; below its rows, the end of its last row. Its
    // control takes a mouse event's point into the text's coordinates as a
    // whole pixel, rounded: where the top stands at a fraction of a pixel, a
    // point near a row's border belongs to the row the rounded one is in.
    const int textY = qRound(point.y() + VerticalOffset());
    std::optional<std::uint64_t> found;
    const Laid* last = nullptr;
    qreal top = 0;  // the piece's, in the text's coordinates
    ForEachShown([&](const Laid& l, qreal) {
        if (found) return;
        last = &l;
        const qreal py = textY - top;
        top += l.height;
        if (py >= l.height + (Next(l.piece) ? 0 : kMargin)) return;
        int off = 0;
        for (int i = 0; i < l.layout.lineCount(); ++i) {
            const QTextLine line = l.layout.lineAt(i);
            const QRectF r = line.naturalTextRect();
            if (r.top() > py) {
                off = std::min(off, line.textStart());
            } else if (r.bottom() <= py) {
                off = std::max(off, line.textStart() + line.textLength());
            } else {
                off = RowCursor(l, line, point.x());
                break;
            }
        }
        found = l.OffsetOf(off);
    });
    if (found) return *found;
    if (last && Next(last->piece)) return last->piece.end;  // below the view, with more text below
    return doc_.Size();                                        // below the text's end
}

// --- painting

void TextView::paintEvent(QPaintEvent* e) {
    if (cache_.size() > 512) DropLayouts();
    QPainter painter(viewport());
    const QRect clip = e->rect();
    const QPalette pal = palette();
    const QPalette::ColorGroup group = !isEnabled() ? QPalette::Disabled : hasFocus() ? QPalette::Active : QPalette::Inactive;
    painter.setPen(pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    const std::uint64_t selFrom = selectionStart(), selTo = selectionEnd();
    const bool drawCaret = (caretOn_ && hasFocus() && !readOnly_) || dropCaret_;
    const std::uint64_t caretAt = dropCaret_ ? *dropCaret_ : pos_;
    ForEachShown([&](Laid& l, qreal y) {
        if (y > clip.bottom() || y + l.height < clip.top()) return;
        QList<QTextLayout::FormatRange> selections;
        if (selFrom < selTo && selFrom <= l.piece.end && selTo > l.piece.start) {
            QTextLayout::FormatRange range;
            range.start = l.UnitOf(std::max(selFrom, l.piece.start));
            range.length = l.UnitOf(std::min(selTo, l.piece.end)) - range.start;
            range.format.setBackground(pal.brush(group, QPalette::Highlight));
            range.format.setForeground(pal.brush(group, QPalette::HighlightedText));
            if (range.length > 0) selections.append(range);
            // The selected line break: a space's width behind the block.
            const bool lastSeg = l.piece.end == doc_.LineStart(l.piece.block) + doc_.LineLength(l.piece.block);
            if (lastSeg && selTo > l.piece.end && l.layout.lineCount() > 0) {
                const QTextLine line = l.layout.lineAt(l.layout.lineCount() - 1);
                const QRectF r(line.x() + line.naturalTextWidth(), y + line.y(), fontMetrics().horizontalAdvance(u' '), line.height());
                painter.fillRect(r, pal.brush(group, QPalette::Highlight));
            }
        }
        // Only the rows in the rectangle painted: a blink repaints the caret's,
        // and a piece may be thousands of rows in a narrow window, each drawn
        // through a clip path where it is selected.
        l.layout.draw(&painter, QPointF(0, y), selections, clip);
        PaintMarks(painter, l, y);
        if (drawCaret && caretAt >= l.piece.start && caretAt <= l.piece.end && PieceAt(caretAt) == l.piece) {
            int u = l.UnitOf(caretAt);
            if (!preedit_.isEmpty() && !dropCaret_) u += preeditCursor_;
            if (dropCaret_ || !preeditCaretHidden_) l.layout.drawCursor(&painter, QPointF(0, y), u, 1);
        }
    });
    // Pieces laid out for this paint now count their rows on the bar.
    if (barPieces_ != cache_.size() && !settingScroll_) UpdateScrollBar();
}

// The control pictures that stand for control characters, NUL and U+2028:
// hardly a font has them, and the usual Courier (Nimbus Mono PS) draws them
// blank. The view draws them itself, as the pictures are drawn: the
// abbreviation's letters small and diagonally, in the cell the layout gave
// the character (whatever the font drew there is covered).
void TextView::PaintMarks(QPainter& painter, const Laid& l, qreal y) const {
    static const char* const kNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
                                           "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                           "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    const auto name = [](char16_t c) -> const char* {
        if (c >= 0x2400 && c < 0x2420) return kNames[c - 0x2400];
        return c == 0x2421 ? "DEL" : c == 0x2424 ? "NL" : nullptr;
    };
    // Units behind the input method's pre-edit text stand that much further on.
    const int preeditAt = !preedit_.isEmpty() && PieceAt(pos_) == l.piece ? l.UnitOf(pos_) : -1;
    const int preeditLength = preeditAt >= 0 ? static_cast<int>(preedit_.size()) : 0;
    const QPalette pal = palette();
    const QPalette::ColorGroup group = !isEnabled() ? QPalette::Disabled : hasFocus() ? QPalette::Active : QPalette::Inactive;
    const std::uint64_t selFrom = selectionStart(), selTo = selectionEnd();
    const QRect shown = viewport()->rect();
    for (int i = 0; i < l.layout.lineCount(); ++i) {
        const QTextLine line = l.layout.lineAt(i);
        if (y + line.y() > shown.bottom() || y + line.y() + line.height() < shown.top()) continue;
        for (int at = line.textStart(); at < line.textStart() + line.textLength(); ++at) {
            if (preeditAt >= 0 && at >= preeditAt && at < preeditAt + preeditLength) continue;
            const int u = preeditAt >= 0 && at >= preeditAt ? at - preeditLength : at;
            if (u >= l.text.size()) break;
            const char* const letters = name(l.text[u].unicode());
            if (!letters) continue;
            const qreal x0 = line.cursorToX(at), x1 = line.cursorToX(at + 1);
            const QRectF cell(std::min(x0, x1), y + line.y(), std::abs(x1 - x0), line.height());
            if (cell.width() < 2) continue;
            const std::uint64_t offset = l.OffsetOf(u);
            const bool selected = offset >= selFrom && offset < selTo;
            painter.fillRect(cell, selected ? pal.brush(group, QPalette::Highlight) : pal.brush(QPalette::Base));
            const int n = static_cast<int>(std::strlen(letters));
            QFont small = font();
            small.setPixelSize(std::max(5, qRound(std::min(cell.width() * 0.6, line.ascent() * 0.5))));
            const QFontMetricsF fm(small);
            painter.save();
            painter.setClipRect(cell, Qt::IntersectClip);
            painter.setFont(small);
            painter.setPen(selected ? pal.color(group, QPalette::HighlightedText)
                                    : pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
            // From the cell's top left down to its baseline's right, letter by letter.
            const qreal top = cell.top() + line.ascent() * 0.1 + fm.ascent();
            const qreal bottom = cell.top() + line.ascent();
            const qreal right = cell.right() - fm.horizontalAdvance(QChar(letters[n - 1])) - 1;
            for (int k = 0; k < n; ++k) {
                const qreal f = n > 1 ? static_cast<qreal>(k) / (n - 1) : 0;
                painter.drawText(QPointF(cell.left() + 1 + f * (right - cell.left() - 1), top + f * (bottom - top)),
                                 QString(QChar(letters[k])));
            }
            painter.restore();
        }
    }
}

void TextView::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    if (cacheWidth_ != TextWidth()) {
        DropLayouts();
        cacheWidth_ = TextWidth();
    }
    rangeValid_ = false;
    ClampTop();
    UpdateScrollBar();
}

void TextView::changeEvent(QEvent* e) {
    QAbstractScrollArea::changeEvent(e);
    if (e->type() == QEvent::FontChange) {
        DropLayouts();
        rangeValid_ = false;
        ClampTop();
        UpdateScrollBar();
        viewport()->update();
    } else if (e->type() == QEvent::EnabledChange || e->type() == QEvent::PaletteChange ||
               e->type() == QEvent::ActivationChange) {
        viewport()->update();
    }
}

void TextView::RestartBlink() {
    const int period = QGuiApplication::styleHints()->cursorFlashTime() / 2;
    caretOn_ = true;
    if (hasFocus() && period > 0) blink_.start(period, this);
    else blink_.stop();
}

void TextView::timerEvent(QTimerEvent* e) {
    if (e->timerId() == blink_.timerId()) {
        caretOn_ = !caretOn_;
        viewport()->update(cursorRect().adjusted(-2, 0, 2, 0));
    } else if (!mouse_.Timer(e)) {
        QAbstractScrollArea::timerEvent(e);
    }
}

void TextView::focusInEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusInEvent(e);
    RestartBlink();
    viewport()->update();
}

void TextView::focusOutEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusOutEvent(e);
    blink_.stop();
    caretOn_ = false;
    viewport()->update();
}

// --- keys

bool TextView::event(QEvent* e) {
    if (e->type() == QEvent::ShortcutOverride && control_.KeepsKey(static_cast<QKeyEvent*>(e))) {
        e->accept();
        return true;
    }
    return QAbstractScrollArea::event(e);
}

void TextView::keyPressEvent(QKeyEvent* e) { control_.KeyPress(e); }

// --- clipboard and undo

QString TextView::selectedText() const {
    const std::uint64_t from = selectionStart(), to = selectionEnd();
    // Ctrl+A sets the X11 selection and Ctrl+C the clipboard from the same
    // text: both share one string.
    if (selectionText_ && selectionText_->from == from && selectionText_->to == to) return selectionText_->text;
    // One pass from the document's spans into one string of the largest size
    // (UTF-16 never has more units than UTF-8 has bytes), with no marks:
    // every character as it is.
    QString text(static_cast<qsizetype>(to - from), Qt::Uninitialized);
    HugePages(text.data(), text.size() * 2);
    core::Utf16Writer writer{reinterpret_cast<char16_t*>(text.data())};
    doc_.ForEachSpan(from, to, [&](std::string_view span) { writer.Feed(span); });
    text.truncate(static_cast<qsizetype>(writer.Finish()));
    selectionText_ = SelectionText{from, to, text};
    return text;
}

QMimeData* TextView::createMimeDataFromSelection() const { return control_.MimeDataFromSelection(); }

bool TextView::canInsertFromMimeData(const QMimeData* source) const { return TextControl::CanInsert(source); }

void TextView::insertFromMimeData(const QMimeData* source) { control_.InsertFromMimeData(source); }

void TextView::copy() { control_.Copy(); }

void TextView::cut() { control_.Cut(); }

void TextView::paste() { control_.Paste(); }

void TextView::deleteSelected() { control_.DeleteSelected(); }

void TextView::selectAll() { control_.SelectAll(); }

void TextView::undo() { control_.Undo(); }

void TextView::redo() { control_.Redo(); }

QMenu* TextView::createStandardContextMenu(QPoint) { return control_.StandardContextMenu(); }

void TextView::contextMenuEvent(QContextMenuEvent* e) { control_.ContextMenu(e); }

// --- mouse

void TextView::mousePressEvent(QMouseEvent* e) { mouse_.Press(e); }

void TextView::mouseMoveEvent(QMouseEvent* e) { mouse_.Move(e); }

void TextView::mouseReleaseEvent(QMouseEvent* e) { mouse_.Release(e); }

void TextView::mouseDoubleClickEvent(QMouseEvent* e) { mouse_.DoubleClick(e); }

void TextView::wheelEvent(QWheelEvent* e) {
    const int steps = e->angleDelta().y() / 120;
    if (steps == 0) return e->ignore();
    ScrollRows(-steps * QApplication::wheelScrollLines());
    e->accept();
}

// --- drag and drop

void TextView::dragEnterEvent(QDragEnterEvent* e) { mouse_.DragEnter(e); }

void TextView::dragMoveEvent(QDragMoveEvent* e) { mouse_.DragMove(e); }

void TextView::dragLeaveEvent(QDragLeaveEvent*) { mouse_.DragLeave(); }

void TextView::dropEvent(QDropEvent* e) { mouse_.Drop(e); }

bool TextView::dropText(std::uint64_t at, std::string_view bytes, bool moveSelection) {
    return mouse_.DropText(at, bytes, moveSelection);
}

// --- input methods

void TextView::inputMethodEvent(QInputMethodEvent* e) { control_.InputMethod(e); }

QVariant TextView::inputMethodQuery(Qt::InputMethodQuery query) const { return control_.InputMethodQuery(query); }
