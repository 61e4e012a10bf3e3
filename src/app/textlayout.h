// The text view's layouts: what is on screen is laid out a piece at a time,
// a piece being a block or one segment of a long block, and kept until the
// text, the width or the font changes. The view asks for pieces and their
// layouts; this class alone knows where segments start. It hears the
// document's changes itself, and is given the viewport's width, the font and
// the widget's direction as they change.
#pragma once

#include <QFont>
#include <QList>
#include <QString>
#include <QTextLayout>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/document.h"

class TextLayoutCache {
public:
    // A long block is laid out in segments of about this many bytes, so that
    // only what is shown is ever laid out. Each segment starts at a row start
    // of the block's own wrap near a multiple of kSegment, so that the rows
    // are those of the whole block.
    static constexpr std::uint64_t kSegment = 4096;
    // QPlainTextEdit's document margin: left and right always, top and bottom
    // at the ends of the text.
    static constexpr qreal kMargin = 4;

    // The unit of layout: a block, or one segment of a long block.
    struct Piece {
        std::uint64_t block = 0, seg = 0;
        std::uint64_t start = 0, end = 0;  // bytes of the text
        bool operator==(const Piece& o) const { return block == o.block && seg == o.seg; }
    };
    struct Laid {
        Piece piece;
        QString text;                      // shown, one unit per unit of the text
        std::vector<std::uint32_t> bytes;  // byte (from piece.start) of each unit; one more at the end
        QTextLayout layout;
        qreal height = 0;
        int UnitOf(std::uint64_t offset) const;  // offset in the text
        std::uint64_t OffsetOf(int unit) const { return piece.start + bytes[static_cast<std::size_t>(unit)]; }
    };
    // The input method's pre-edit text, shown at the caret in the piece that
    // holds it: the view's own, read whenever a piece is laid out.
    struct Preedit {
        const std::uint64_t& caret;
        const QString& text;
        const QList<QTextLayout::FormatRange>& formats;  // counted from the text's start
    };

    // Follows the document's text from now on; lays out in the width, font
    // and direction last given.
    TextLayoutCache(doc::Document& doc, Preedit preedit);
    ~TextLayoutCache();
    TextLayoutCache(const TextLayoutCache&) = delete;
    TextLayoutCache& operator=(const TextLayoutCache&) = delete;

    // The viewport's width: the layouts go when the text's width changes.
    void SetWidth(int viewportWidth);
    // The font: the layouts go.
    void SetFont(const QFont& font);
    const QFont& Font() const { return font_; }
    // The widget's direction (the segment starts found hold for one).
    void SetDirection(Qt::LayoutDirection direction) { direction_ = direction; }

    std::uint64_t Lines() const { return lines_; }  // the document's blocks, kept from its changes
    static std::uint64_t Segments(std::uint64_t length);  // of a block of that many bytes
    std::uint64_t SegmentCount(std::uint64_t block) const;
    std::uint64_t SegmentStart(std::uint64_t block, std::uint64_t seg) const;  // from the block's start
    Piece MakePiece(std::uint64_t block, std::uint64_t seg) const;
    Piece PieceAt(std::uint64_t offset) const;
    std::optional<Piece> Next(const Piece& p) const;
    std::optional<Piece> Prev(const Piece& p) const;
    bool EndsBlock(const Piece& p) const;
    // Blocks longer than a segment: their index and extra segments, ascending.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& LongBlocks() const { return longBlocks_; }

    Laid& Layout(const Piece& p) const;
    // The layout of a piece if it is laid out, without laying it out.
    const Laid* LaidOut(std::uint64_t block, std::uint64_t seg) const;
    // The pieces laid out, in the text's order, while f returns true.
    template <typename F>
    void ForEachLaidOut(F&& f) const {
        for (const auto& entry : cache_)
            if (!f(static_cast<const Laid&>(*entry.second))) return;
    }
    std::size_t LaidOutCount() const { return cache_.size(); }
    // A piece's height on screen: its rows, and the bottom margin for the last.
    qreal PieceHeight(const Piece& p) const;
    // QTextLine::xToCursor on a row of l, which is wrapped when it is the
    // last row of a segment that does not end its block.
    int RowCursor(const Laid& l, const QTextLine& line, qreal x) const;
    qreal TextWidth() const;
    // The direction Qt gives a block from its text: that of its first strong
    // character, LayoutDirectionAuto when it has none. With `isolates` as
    // QTextEngine lays the block out (what stands between an isolate and its
    // end does not count); without, as QTextBlock::textDirection(), which the
    // arrow keys follow.
    Qt::LayoutDirection BlockDirection(std::uint64_t block, bool isolates) const;

    void DropLayouts();
    // The block the last change began in, and its rows before it (-1: it was
    // not laid out), for the scroll.
    std::pair<std::uint64_t, int> RowsBeforeChange() const { return rowsBefore_; }

private:
    // The text changed: the layouts go, the segment starts follow the text.
    void Changed(const doc::Change& change);

    // Lays out p's bytes up to textEnd; open: only the rows up to the first
    // that ends at or past p.end.
    std::unique_ptr<Laid> NewLayout(const Piece& p, std::uint64_t textEnd, bool open) const;
    // Where segments start: what is known of a block's; the end of segment
    // `seg` in the wrap from `from`: `candidate` when a row starts there,
    // else the first row start at or past its nominal end (keep: the layout
    // made is kept as segment seg's); the start of a segment that begins a
    // chapter; a cut at a character boundary.
    struct BlockWrap;
    BlockWrap& Wrap(std::uint64_t block, std::uint64_t length) const;
    std::uint64_t WrapEnd(std::uint64_t block, std::uint64_t seg, std::uint64_t from, bool keep,
                          std::uint64_t candidate = 0) const;
    std::uint64_t ChapterStart(std::uint64_t block, std::uint64_t seg) const;
    std::uint64_t CutAt(std::uint64_t block, std::uint64_t at) const;
    void UpdateWraps(const doc::Change& change);
    BlockWrap MovedWrap(const BlockWrap& w, std::uint64_t block, std::uint64_t rel, const doc::Change& change) const;
    void UpdateLongBlocks(const doc::Change& change);

    doc::Document& doc_;
    int subscription_ = -1;
    Preedit preedit_;
    int width_ = 0;  // the viewport's
    QFont font_;
    Qt::LayoutDirection direction_ = Qt::LeftToRight;
    std::uint64_t lines_ = 1;
    std::pair<std::uint64_t, int> rowsBefore_{0, -1};

    std::vector<std::pair<std::uint64_t, std::uint64_t>> longBlocks_;

    mutable std::map<std::pair<std::uint64_t, std::uint64_t>, std::unique_ptr<Laid>> cache_;
    // BlockDirection() of blocks asked for since the last change of the text:
    // with isolates and without.
    mutable std::map<std::uint64_t, std::pair<Qt::LayoutDirection, Qt::LayoutDirection>> directions_;
    qreal cacheWidth_ = -1;
    // Segment starts found, by block, for the width, font and direction they
    // were found with: from the block's start; 0 when not known; with
    // kUnchecked, a start from before an edit (moved with the text behind
    // it), to be checked against the wrap as it is now. Those behind
    // `changed` hold as soon as one of them is met by the wrap again.
    struct BlockWrap {
        bool chapters = false;
        std::vector<std::uint64_t> starts;
        std::uint64_t changed = 0;
    };
    static constexpr std::uint64_t kUnchecked = std::uint64_t{1} << 63;
    // The layouts made while finding where segments end, for when those
    // segments are shown.
    mutable std::map<std::pair<std::uint64_t, std::uint64_t>, std::unique_ptr<Laid>> found_;
    mutable std::map<std::uint64_t, BlockWrap> wraps_;
    mutable qreal wrapWidth_ = -1;
    mutable QFont wrapFont_;
    mutable Qt::LayoutDirection wrapDirection_ = Qt::LeftToRight;
};
