/*
 * Turns a caret command into a new document offset and changes nothing itself. Moved sends steps
 * to the side to NextCursor and PrevCursor and works out row moves from the laid-out rows. A
 * character step finds the piece holding the offset, converts the offset to a unit of that piece's
 * text with UnitOf, asks the Qt layout, and converts the answer back with OffsetOf. Word steps
 * inside a block bypass the layout and read the document.
 */
#include "app/caretmoves.h"

#include <algorithm>

#include "core/words.h"

std::uint64_t CaretMoves::NextCursor(std::uint64_t from, QTextLayout::CursorMode mode) const {
    const Piece p = layouts_.PieceAt(from);
    const std::uint64_t blockEnd = doc_.LineStart(p.block) + doc_.LineLength(p.block);
    // A line break counts as one caret place in both modes: a block at 10 with length 5 ends at
    // 15, and from 15 the caret goes to 16, where the next line starts. On the last line it stays.
    if (from >= blockEnd) return p.block + 1 < layouts_.Lines() ? from + 1 : from;
    // Words from the document's bytes: a word may reach far beyond the piece.
    if (mode == QTextLayout::SkipWords) return doc::NextWordStop(doc_, from, blockEnd);
    const Laid& l = layouts_.Layout(p);
    const int u = l.UnitOf(from);
    return l.OffsetOf(std::min(l.layout.nextCursorPosition(u, mode), static_cast<int>(l.text.size())));
}

std::uint64_t CaretMoves::PrevCursor(std::uint64_t from, QTextLayout::CursorMode mode) const {
    const Piece p = layouts_.PieceAt(from);
    const std::uint64_t blockStart = doc_.LineStart(p.block);
    if (from <= blockStart) return from > 0 ? from - 1 : 0;
    if (mode == QTextLayout::SkipWords) return doc::PreviousWordStop(doc_, from, blockStart);
    const Laid& l = layouts_.Layout(p);
    const int u = l.UnitOf(from);
    if (u > 0) return l.OffsetOf(l.layout.previousCursorPosition(u, mode));
    // The block's start was ruled out above, so unit 0 here is the front of a later segment: a
    // previous piece exists, and the step is taken from the end of its text.
    const Laid& prev = layouts_.Layout(*layouts_.Prev(p));
    return prev.OffsetOf(prev.layout.previousCursorPosition(static_cast<int>(prev.text.size()), mode));
}

std::pair<std::uint64_t, std::uint64_t> CaretMoves::WordAt(std::uint64_t offset) const {
    // QTextCursor::select(WordUnderCursor), over the whole block: a word of
    // any length, found in the document's bytes.
    const doc::Range word = doc::WordAt(doc_, offset);
    return {word.from, word.to};
}

qreal CaretMoves::CaretX(std::uint64_t offset) const {
    const Laid& l = layouts_.Layout(layouts_.PieceAt(offset));
    const int u = l.UnitOf(offset);
    const QTextLine line = l.layout.lineForTextPosition(u);
    return line.isValid() ? line.cursorToX(u) : TextLayoutCache::kMargin;
}

std::uint64_t CaretMoves::Moved(std::uint64_t from, Move move, qreal x) const {
    switch (move) {
    case Move::Left: return PrevCursor(from, QTextLayout::SkipCharacters);
    case Move::Right: return NextCursor(from, QTextLayout::SkipCharacters);
    case Move::WordLeft: return PrevCursor(from, QTextLayout::SkipWords);
    case Move::WordRight: return NextCursor(from, QTextLayout::SkipWords);
    case Move::DocStart: return 0;
    case Move::DocEnd: return doc_.Size();
    case Move::LineStart:
    case Move::LineEnd: {
        const Laid& l = layouts_.Layout(layouts_.PieceAt(from));
        const int u = l.UnitOf(from);
        const QTextLine line = l.layout.lineForTextPosition(u);
        if (!line.isValid()) return from;
        if (move == Move::LineStart) return l.OffsetOf(line.textStart());
        int end = line.textStart() + line.textLength();
        // A wrapped line ends before the space it was broken at; the last row
        // of a segment is wrapped unless the segment ends the block.
        const bool wrapped = line.lineNumber() < l.layout.lineCount() - 1 || !layouts_.EndsBlock(l.piece);
        // A caret behind that space would belong to the next row. When a wrapped row covers units
        // 0 to 4 and unit 4 is a space, end drops from 5 to 4.
        if (wrapped && end > 0 && l.text[end - 1].isSpace()) --end;
        return l.OffsetOf(std::min(end, static_cast<int>(l.text.size())));
    }
    case Move::Up:
    case Move::Down: {
        const Piece p = layouts_.PieceAt(from);
        const Laid& l = layouts_.Layout(p);
        const int u = l.UnitOf(from);
        const QTextLine line = l.layout.lineForTextPosition(u);
        if (x < 0) x = CaretX(from);
        // May lie outside this piece: Up from row 0 gives -1, Down from row 2 of 3 gives 3, and
        // both carry on in the neighbouring piece.
        int i = (line.isValid() ? line.lineNumber() : 0) + (move == Move::Up ? -1 : 1);
        if (i >= 0 && i < l.layout.lineCount()) return l.OffsetOf(layouts_.RowCursor(l, l.layout.lineAt(i), x));
        const std::optional<Piece> other = move == Move::Up ? layouts_.Prev(p) : layouts_.Next(p);
        if (!other) return from;
        const Laid& o = layouts_.Layout(*other);
        i = move == Move::Up ? o.layout.lineCount() - 1 : 0;
        // Must come before lineAt: without rows, i is -1 on the way up, and row 0 is missing on
        // the way down.
        if (o.layout.lineCount() == 0) return o.piece.start;
        return o.OffsetOf(layouts_.RowCursor(o, o.layout.lineAt(i), x));
    }
    }
    return from;
}
