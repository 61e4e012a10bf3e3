// Where the caret goes, as QTextCursor moves it: computed over the view's
// layouts, without moving anything. The view keeps the caret and the anchor
// and applies the moves.
#pragma once

#include <QTextLayout>
#include <cstdint>
#include <utility>

#include "app/textlayout.h"
#include "core/document.h"

class CaretMoves {
public:
    enum class Move { Left, Right, WordLeft, WordRight, Up, Down, LineStart, LineEnd, DocStart, DocEnd };

    CaretMoves(const doc::Document& doc, const TextLayoutCache& layouts) : doc_(doc), layouts_(layouts) {}

    // The caret's place after `move` from `from`; Up and Down aim at x, or,
    // when x < 0, at the caret's own x.
    std::uint64_t Moved(std::uint64_t from, Move move, qreal x = -1) const;
    // The next and previous caret place by grapheme (SkipCharacters) or by
    // word (SkipWords), across line and segment ends.
    std::uint64_t NextCursor(std::uint64_t from, QTextLayout::CursorMode mode) const;
    std::uint64_t PrevCursor(std::uint64_t from, QTextLayout::CursorMode mode) const;
    // The word at an offset: its start and end.
    std::pair<std::uint64_t, std::uint64_t> WordAt(std::uint64_t offset) const;
    // The caret's x at an offset, in its piece's layout.
    qreal CaretX(std::uint64_t offset) const;

private:
    using Piece = TextLayoutCache::Piece;
    using Laid = TextLayoutCache::Laid;

    const doc::Document& doc_;
    const TextLayoutCache& layouts_;
};
