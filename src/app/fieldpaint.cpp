#include "app/fieldpaint.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextLine>
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "core/fieldmarks.h"
#include "core/search.h"

namespace {

// The bytes of a line read for its marks: the score positions and any key
// word but one of thousands of letters lie within them.
constexpr std::size_t kHead = 4096;

struct LineHead {
    std::array<char, kHead> bytes;
    std::size_t size = 0;
    std::string_view view() const { return {bytes.data(), size}; }
};

// The unit of l's text holding byte `rel` (from the piece's start): a byte
// within a character marks the whole character.
int UnitHolding(const TextLayoutCache::Laid& l, std::uint64_t rel) {
    const auto it = std::upper_bound(l.bytes.begin(), l.bytes.end(), rel);
    return std::max(0, static_cast<int>(it - l.bytes.begin()) - 1);
}

// The rows' rectangles of bytes [from, to) of the text within l, a piece
// drawn at y: f(rect) for each row they are on.
template <typename F>
void ForEachRowRect(const TextLayoutCache::Laid& l, qreal y, std::uint64_t from, std::uint64_t to,
                    FieldPaint::Preedit preedit, F&& f) {
    if (from >= to || to <= l.piece.start || from >= l.piece.end) return;
    const auto shift = [&](int u) { return preedit.at >= 0 && u >= preedit.at ? u + preedit.length : u; };
    const int u0 = shift(UnitHolding(l, std::max(from, l.piece.start) - l.piece.start));
    const int u1 = shift(l.UnitOf(std::min(to, l.piece.end)));
    for (int i = 0; i < l.layout.lineCount(); ++i) {
        const QTextLine row = l.layout.lineAt(i);
        const int a = std::max(u0, row.textStart()), b = std::min(u1, row.textStart() + row.textLength());
        if (a >= b) continue;
        const qreal x0 = row.cursorToX(a), x1 = row.cursorToX(b);
        f(QRectF(std::min(x0, x1), y + row.y(), std::abs(x1 - x0), row.height()));
    }
}

QColor ErrorColour(const QPalette& palette) {
    // A red that stands out on a dark base as on a light one.
    return palette.color(QPalette::Base).lightness() < 128 ? QColor(255, 90, 90) : QColor(210, 0, 0);
}

// colour at alpha/255 over the base, as one opaque colour: the tints lie on
// the bare base, and an opaque fill costs no blending.
QColor Tint(const QPalette& palette, const QColor& colour, int alpha) {
    const QColor base = palette.color(QPalette::Base);
    const auto mix = [alpha](int over, int under) { return (over * alpha + under * (255 - alpha) + 127) / 255; };
    return QColor(mix(colour.red(), base.red()), mix(colour.green(), base.green()), mix(colour.blue(), base.blue()));
}

}  // namespace

FieldPaint::FieldPaint(const doc::Document& doc) : doc_(doc), disabled_(qEnvironmentVariableIsSet("PROJECT1_NO_FIELD_MARKS")) {}

void FieldPaint::TextReplaced() {
    if (disabled_) return;
    const std::uint64_t n = std::min<std::uint64_t>(doc_.Size(), records::kSniffBytes + 64);
    std::string head;
    head.reserve(n);
    doc_.ForEachSpan(0, n, [&](std::string_view span) { head.append(span); });
    on_ = records::LooksLikeRecordFile(head);
}

template <typename F>
void FieldPaint::ForEachArea(const Laid& l, qreal y, Preedit preedit, F&& f) const {
    const std::uint64_t lineStart = doc_.LineStart(l.piece.block);
    const std::uint64_t lineLength = doc_.LineLength(l.piece.block);
    if (l.piece.start - lineStart >= kHead || l.layout.lineCount() == 0) return;
    LineHead head;
    head.size = static_cast<std::size_t>(std::min<std::uint64_t>(lineLength, kHead));
    doc_.ForEachSpan(lineStart, lineStart + head.size, [&head, at = std::size_t{0}](std::string_view span) mutable {
        std::memcpy(head.bytes.data() + at, span.data(), span.size());
        at += span.size();
    });
    const records::FieldMarks marks = records::MarksOf(head.view());
    if (!marks.shown) return;
    const auto area = [&](std::uint64_t from, std::uint64_t to, Kind kind, const records::ScoreMark* score) {
        ForEachRowRect(l, y, lineStart + from, lineStart + to, preedit, [&](const QRectF& r) { f(kind, r, score); });
    };
    area(marks.keyBegin, marks.keyEnd, Kind::Key, nullptr);
    const records::ScoreMark* missing = nullptr;
    for (const records::ScoreMark& s : marks.scores) {
        if (s.present)
            area(s.offset, s.offset + 1, s.valid ? Kind::Score : Kind::Error, &s);
        else if (!missing)
            missing = &s;
    }
    // The line stops before a score position: one mark behind its end.
    if (missing && l.piece.end == lineStart + lineLength) {
        const QTextLine row = l.layout.lineAt(l.layout.lineCount() - 1);
        const qreal width = QFontMetricsF(l.layout.font()).horizontalAdvance(u' ');
        f(Kind::Error, QRectF(row.x() + row.naturalTextWidth(), y + row.y(), width, row.height()), missing);
    }
}

FieldPaint::Errors FieldPaint::PaintUnder(QPainter& painter, const Laid& l, qreal y, const QPalette& palette,
                                          Preedit preedit) const {
    Errors errors;
    if (!on_) return errors;
    const QColor key = Tint(palette, palette.color(QPalette::Highlight), 56);
    const QColor score = Tint(palette, palette.color(QPalette::Text), 40);
    const QColor error = Tint(palette, ErrorColour(palette), 48);
    ForEachArea(l, y, preedit, [&](Kind kind, const QRectF& r, const records::ScoreMark*) {
        painter.fillRect(r, kind == Kind::Key ? key : kind == Kind::Score ? score : error);
        if (kind == Kind::Error && errors.count < static_cast<int>(errors.rects.size()))
            errors.rects[static_cast<std::size_t>(errors.count++)] = r;
    });
    return errors;
}

void FieldPaint::PaintOver(QPainter& painter, const Errors& errors, const QPalette& palette) {
    for (int i = 0; i < errors.count; ++i) {
        const QRectF& r = errors.rects[static_cast<std::size_t>(i)];
        // A wavy line along the cell's bottom, as a spelling mark.
        QPainterPath wave;
        const qreal base = r.bottom() - 2.5, step = 2;
        wave.moveTo(r.left(), base);
        bool up = true;
        for (qreal x = r.left() + step; x <= r.right() + 0.5; x += step, up = !up) wave.lineTo(x, base + (up ? -1.5 : 1.5));
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setPen(QPen(ErrorColour(palette), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(wave);
        painter.restore();
    }
}

std::optional<QString> FieldPaint::TipAt(const Laid& l, qreal y, QPointF point, Preedit preedit) const {
    if (!on_) return std::nullopt;
    std::optional<QString> tip;
    ForEachArea(l, y, preedit, [&](Kind kind, const QRectF& r, const records::ScoreMark* score) {
        if (!tip && kind == Kind::Error && r.contains(point)) tip = QString::fromStdString(score->Message());
    });
    return tip;
}

void MatchPaint::Set(std::string needle, bool matchCase) {
    needle_ = matchCase ? std::move(needle) : search::FoldCase(needle);
    matchCase_ = matchCase;
}

void MatchPaint::Paint(QPainter& painter, const Laid& l, qreal y, FieldPaint::Preedit preedit) const {
    if (needle_.empty()) return;
    // A match that starts in the piece may end in the next.
    const std::uint64_t to = std::min(doc_.Size(), l.piece.end + needle_.size() - 1);
    bytes_.clear();
    doc_.ForEachSpan(l.piece.start, to, [this](std::string_view span) { bytes_.append(span); });
    if (!matchCase_) bytes_ = search::FoldCase(bytes_);
    // Amber reads on a light base as on a dark one.
    const QColor colour(255, 190, 0, 110);
    for (std::size_t at = bytes_.find(needle_); at != std::string::npos && l.piece.start + at < l.piece.end;
         at = bytes_.find(needle_, at + 1)) {
        const std::uint64_t from = l.piece.start + at;
        ForEachRowRect(l, y, from, from + needle_.size(), preedit, [&](const QRectF& r) { painter.fillRect(r, colour); });
    }
}
