// The text view's scrolling, as QPlainTextEdit scrolls: the top (a piece and
// a visual row in it), the scroll range (the largest top, measured again only
// when the rows change in number or the view in size), the scroll bar's value
// in visual rows, and the fraction of a pixel a scroll leaves over. Measured
// over the view's layouts; the view asks it where its text stands. It hears
// the document's changes itself (after the layouts), is given the viewport's
// height as it changes, and sets the scroll bar through its hooks.
#pragma once

#include <QtGlobal>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "app/textlayout.h"
#include "core/document.h"

class TextScroll {
public:
    // What the scroll sets and asks of the widget it scrolls.
    struct Hooks {
        // The vertical scroll bar's page step, range (from 0) and value, in that order.
        std::function<void(int step, int maximum, int value)> setBar;
        std::function<void(int value)> setBarValue;
        // The viewport is shown and paints: a scroll is seen.
        std::function<bool()> shown;
        std::function<void()> repaint;
        // The top moved.
        std::function<void()> moved;
    };

    // The piece at the viewport's top and the visual row in it that is there.
    struct Top {
        std::uint64_t block = 0, seg = 0;
        int row = 0;
        bool operator==(const Top& o) const { return block == o.block && seg == o.seg && row == o.row; }
    };

    // Follows the document from now on; made after the layouts, so that it
    // hears each change after them.
    TextScroll(doc::Document& doc, TextLayoutCache& layouts, Hooks hooks);
    ~TextScroll();
    TextScroll(const TextScroll&) = delete;
    TextScroll& operator=(const TextScroll&) = delete;

    const Top& Current() const { return top_; }
    // Where the text stands above the viewport's top edge: the rows of the
    // top piece above the top row (less the top margin at the text's start),
    // with the fraction of a pixel left over.
    qreal VerticalOffset() const { return RowOffset(top_) + fracture_; }

    // An edit of several changes: the range is measured after the last, from
    // the top before the first.
    void BeginChanges() { ++editing_; }
    void EndChanges() { --editing_; }
    bool InChanges() const { return editing_ > 0; }
    // After a change, or after the last change of an edit: measures the
    // range again when the rows changed in number, and keeps the top in it.
    void SettleRange();
    // The viewport's height: the range is measured again.
    void SetHeight(int viewportHeight);
    // The view's font changed (given to the layouts): the range is measured again.
    void Remeasure();
    // The scroll bar was moved by the user, to `value`.
    void BarMoved(int value);
    // A paint laid out pieces: they now count their rows on the bar.
    void Painted();
    void UpdateScrollBar();

    void ScrollRows(int rows);
    void EnsureVisible(std::uint64_t offset);
    // The top of the caret's row at `offset`, measured as EnsureVisible does.
    qreal CaretTop(std::uint64_t offset) const;
    // The scroll of a PgDn or PgUp; caretY, the caret's height on screen to
    // aim at, becomes the view's bottom or top at the text's end or start.
    void ScrollPageDown(qreal& caretY);
    void ScrollPageUp(qreal& caretY);

private:
    using Piece = TextLayoutCache::Piece;
    using Laid = TextLayoutCache::Laid;

    // A change, heard after the layouts heard it: whether it may change the
    // rows in number, and the rows of the block it changes before it, for
    // CheckRows; then the top stays at its block's number and row (at the
    // start for a whole new text), within the text and the range.
    void NoteRowsChange(const doc::Change& change, bool whole);
    void Changed(bool whole);

    std::uint64_t UnitOfTop(const Top& t) const;
    Top TopOfUnit(std::uint64_t unit) const;
    std::uint64_t ValueOfTop(const Top& t) const;  // the scroll bar's value for a top
    Top TopOfValue(std::uint64_t value) const;
    void SetTop(Top t);
    // The rows of a top's piece above its row, less the top margin at the
    // text's start.
    qreal RowOffset(const Top& t) const;
    // The y of piece `to` from the top of piece `from`, measured as far as two
    // screens; beyond that an estimate.
    qreal PieceY(const Piece& from, const Piece& to) const;
    // The top has moved from `from` to top_: keep the fraction of a pixel the
    // scroll left over.
    void TopMoved(const Top& from);
    bool ScrollRowDown(Top& t) const;
    bool ScrollRowUp(Top& t) const;
    void ClampTop();
    // Measures the scroll range again: the largest top, maxTop_.
    void AdjustRange();
    void CheckRows();
    bool RangeKnown() const { return rangeValid_ && maxTop_.block < layouts_.Lines(); }

    doc::Document& doc_;
    TextLayoutCache& layouts_;
    Hooks hooks_;
    int subscription_ = -1;
    int height_ = 0;  // the viewport's

    Top top_;
    // The largest top, as last measured; QPlainTextEdit measures it again
    // only when the rows change in number or the view in size.
    Top maxTop_;
    bool rangeValid_ = false;
    int editing_ = 0;  // within an edit of several changes
    // The block the edit changed first, and its rows before (-1: not laid out).
    std::optional<std::pair<std::uint64_t, int>> rowsCheck_;
    std::optional<Top> editTop_;  // the top before the edit's first change
    // The view scrolls by whole pixels over rows of fractional height: what
    // is left of a scroll, in pixels, the text stands higher than its rows.
    qreal fracture_ = 0;
    bool settingScroll_ = false;
    std::size_t barPieces_ = 0;  // laid-out pieces when the scroll bar was last set
};
