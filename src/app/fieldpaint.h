// The record fields of the lines on screen, marked quietly under their text:
// the key word and the three score positions in a light tint, and a score
// position the sort would reject with a red wavy line (at the line's end
// when the line stops before it) whose message a tooltip shows. The text, its
// layout and the caret stay as they are: the marks are drawn, never laid out.
#pragma once

#include <QPalette>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "app/textlayout.h"
#include "core/document.h"

class QPainter;

class FieldPaint {
public:
    using Laid = TextLayoutCache::Laid;
    // Where an input method's pre-edit text stands in a piece's layout: its
    // units come before the text's unit `at` (-1: not in this piece).
    struct Preedit {
        int at = -1, length = 0;
    };

    explicit FieldPaint(const doc::Document& doc);

    // The text was replaced as a whole (a load): whether to mark at all is
    // decided again, from the text's head.
    void TextReplaced();
    bool On() const { return on_; }

    // The error marks of a piece, found while its tints are painted, to be
    // drawn over its text.
    struct Errors {
        std::array<QRectF, 3> rects;
        int count = 0;
    };
    // Tints under the text of a piece drawn at y, and the error marks over it.
    Errors PaintUnder(QPainter& painter, const Laid& l, qreal y, const QPalette& palette, Preedit preedit) const;
    static void PaintOver(QPainter& painter, const Errors& errors, const QPalette& palette);
    // The message of the error mark under point, in a piece drawn at y.
    std::optional<QString> TipAt(const Laid& l, qreal y, QPointF point, Preedit preedit) const;

private:
    enum class Kind { Key, Score, Error };
    // Calls f(kind, rect, score index) for each area marked in the piece.
    template <typename F>
    void ForEachArea(const Laid& l, qreal y, Preedit preedit, F&& f) const;

    const doc::Document& doc_;
    bool on_ = false;
    bool disabled_ = false;  // PROJECT1_NO_FIELD_MARKS: for benchmarks, marks never show
};

// Every occurrence of the find bar's text on the lines shown, highlighted
// under the text, as the search would match it.
class MatchPaint {
public:
    using Laid = TextLayoutCache::Laid;
    explicit MatchPaint(const doc::Document& doc) : doc_(doc) {}
    // Nothing is highlighted for an empty needle.
    void Set(std::string needle, bool matchCase);
    const std::string& Needle() const { return needle_; }
    void Paint(QPainter& painter, const Laid& l, qreal y, FieldPaint::Preedit preedit) const;

private:
    const doc::Document& doc_;
    std::string needle_;
    bool matchCase_ = true;
    mutable std::string bytes_;  // the piece's bytes, kept for the next paint's
};
