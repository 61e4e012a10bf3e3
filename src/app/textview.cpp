#include "app/textview.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDrag>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <sys/mman.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/displaytext.h"
#include "core/utf8.h"

namespace {

constexpr qreal kMargin = TextLayoutCache::kMargin;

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

// Valid UTF-8, fed span by span, to UTF-16 at `out`: runs of ASCII 16 bytes at
// a time, a character cut between two spans carried over to the next.
struct Utf16Writer {
    char16_t* out;
    unsigned char carry[4] = {};
    int carried = 0;

    static int Length(unsigned char lead) { return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

    // One character of n bytes at s, as 1 or 2 units.
    void Put(const unsigned char* s, int n) {
        char32_t c = s[0];
        if (n == 2) c = ((c & 0x1F) << 6) | (s[1] & 0x3F);
        else if (n == 3) c = ((c & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
        else if (n == 4) c = ((c & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
        if (c >= 0x10000) {
            *out++ = QChar::highSurrogate(c);
            *out++ = QChar::lowSurrogate(c);
        } else {
            *out++ = static_cast<char16_t>(c);
        }
    }

    void Feed(std::string_view span) {
        const auto* p = reinterpret_cast<const unsigned char*>(span.data());
        const auto* const end = p + span.size();
        if (carried) {
            const int n = Length(carry[0]);
            while (carried < n && p < end) carry[carried++] = *p++;
            if (carried < n) return;
            Put(carry, n);
            carried = 0;
        }
        while (p < end) {
#if defined(__SSE2__)
            while (end - p >= 16) {
                const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                if (_mm_movemask_epi8(chunk)) break;
                const __m128i zero = _mm_setzero_si128();
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(chunk, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(chunk, zero));
                p += 16;
                out += 16;
            }
            if (p == end) break;
#endif
            if (*p < 0x80) {
                *out++ = *p++;
                continue;
            }
            const int n = Length(*p);
            if (end - p < n) {
                while (p < end) carry[carried++] = *p++;
                break;
            }
            Put(p, n);
            p += n;
        }
    }
    // A character the spans left unfinished: never in the document's text.
    void Finish() {
        if (carried) *out++ = u'?';
        carried = 0;
    }
};

}  // namespace

// Decodes valid UTF-8 to UTF-16, noting the byte of each unit. With marks,
// what Qt would break a line at or hide is shown as a visible sign instead,
// one unit for one unit: C0 controls and NUL as their Control Pictures, DEL
// too, C1 controls as U+FFFD, U+2028 and U+2029 (Qt breaks lines there) as
// a newline symbol and a pilcrow, and the characters Qt takes for objects or
// frames as U+FFFD.
void Decode(std::string_view utf8, QString& text, std::vector<std::uint32_t>* bytes, bool marks) {
    text.resize(static_cast<qsizetype>(utf8.size()));
    char16_t* out = reinterpret_cast<char16_t*>(text.data());
    qsizetype n = 0;
    if (bytes) bytes->resize(utf8.size() + 1);
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t size = utf8.size();
    for (std::size_t i = 0; i < size;) {
        const std::size_t at = i;
        char32_t c = s[i];
        if (c < 0x80) {
            ++i;
        } else if (c < 0xE0 && i + 1 < size) {
            c = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
            i += 2;
        } else if (c < 0xF0 && i + 2 < size) {
            c = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            i += 3;
        } else if (i + 3 < size) {
            c = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
            i += 4;
        } else {  // cut short: never in the document's text, but the view must not read past it
            c = u'?';
            i = size;
        }
        if (marks) {
            if (c < 0x20 && c != u'\t') c = 0x2400 + c;
            else if (c == 0x7F) c = 0x2421;
            else if (c >= 0x80 && c < 0xA0) c = 0xFFFD;  // C1 controls have no pictures of their own
            else if (c == 0x2028) c = 0x2424;  // SYMBOL FOR NEWLINE
            else if (c == 0x2029) c = 0x00B6;  // PILCROW
            else if (c == 0xFDD0 || c == 0xFDD1 || c == 0xFFFC) c = 0xFFFD;
        }
        if (c >= 0x10000) {
            if (bytes) (*bytes)[static_cast<std::size_t>(n)] = static_cast<std::uint32_t>(at);
            out[n++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            if (bytes) (*bytes)[static_cast<std::size_t>(n)] = static_cast<std::uint32_t>(at);
            out[n++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            if (bytes) (*bytes)[static_cast<std::size_t>(n)] = static_cast<std::uint32_t>(at);
            out[n++] = static_cast<char16_t>(c);
        }
    }
    text.resize(n);
    if (bytes) {
        (*bytes)[static_cast<std::size_t>(n)] = static_cast<std::uint32_t>(size);
        bytes->resize(static_cast<std::size_t>(n) + 1);
    }
}

namespace {

QString ShortcutText(QKeySequence::StandardKey key) {
    if (QCoreApplication::testAttribute(Qt::AA_DontShowShortcutsInContextMenus) ||
        !QGuiApplication::styleHints()->showShortcutsInContextMenus())
        return {};
    const QKeySequence seq(key);
    return seq.isEmpty() ? QString() : u'\t' + seq.toString(QKeySequence::NativeText);
}

// The view to assistive technology: its text, caret, selection and the place
// of each character. Characters are counted in UTF-16 units of the text.
class TextViewAccessible : public QAccessibleWidget,
                           public QAccessibleTextInterface,
                           public QAccessibleEditableTextInterface {
public:
    explicit TextViewAccessible(TextView* view) : QAccessibleWidget(view, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        if (t == QAccessible::EditableTextInterface) return static_cast<QAccessibleEditableTextInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    // Edits asked for by assistive technology: one undo step each, as a paste.
    void deleteText(int startOffset, int endOffset) override { replaceText(startOffset, endOffset, {}); }
    void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
    void replaceText(int startOffset, int endOffset, const QString& text) override {
        if (View()->isReadOnly()) return;
        const std::uint64_t from = View()->offsetOfUnit(Clamp(startOffset));
        const std::uint64_t to = std::max(from, View()->offsetOfUnit(Clamp(endOffset)));
        View()->setSelection(from, to);
        View()->replaceSelection(TextView::ToDocumentBytes(text));
    }

    // A screen reader asks for the character, word, line or sentence at the
    // caret again and again: each answer comes from the paragraph around the
    // offset (a window of it, for a very long one), never from the whole text.
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
        return InWindow(offset, type, start, end, &QAccessibleTextInterface::textBeforeOffset);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
        return InWindow(offset, type, start, end, &QAccessibleTextInterface::textAfterOffset);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
        return InWindow(offset, type, start, end, &QAccessibleTextInterface::textAtOffset);
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return QString::fromUtf8(View()->document().Text(0, View()->document().Size()));
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.editable = !View()->isReadOnly();
        s.readOnly = View()->isReadOnly();
        s.multiLine = true;
        s.selectableText = true;
        return s;
    }

    void selection(int index, int* start, int* end) const override {
        *start = *end = 0;
        if (index != 0 || !View()->hasSelection()) return;
        *start = Units(View()->selectionStart());
        *end = Units(View()->selectionEnd());
    }
    int selectionCount() const override { return View()->hasSelection() ? 1 : 0; }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int) override { View()->setCursorPosition(View()->cursorPosition()); }
    void setSelection(int, int start, int end) override {
        View()->setSelection(View()->offsetOfUnit(Clamp(start)), View()->offsetOfUnit(Clamp(end)));
    }
    int cursorPosition() const override { return Units(View()->cursorPosition()); }
    void setCursorPosition(int position) override { View()->setCursorPosition(View()->offsetOfUnit(Clamp(position))); }
    QString text(int start, int end) const override {
        const auto& d = View()->document();
        const std::uint64_t from = View()->offsetOfUnit(Clamp(start)), to = View()->offsetOfUnit(Clamp(end));
        return QString::fromUtf8(d.Text(from, std::max(from, to)));
    }
    int characterCount() const override { return Units(View()->document().Size()); }
    QRect characterRect(int offset) const override {
        const std::uint64_t at = View()->offsetOfUnit(Clamp(offset));
        QRect r = View()->cursorRect(at);
        const std::uint64_t next = View()->offsetOfUnit(Clamp(offset + 1));
        const QRect n = View()->cursorRect(next);
        if (n.top() == r.top() && n.left() > r.left()) r.setRight(n.left() - 1);
        return QRect(View()->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    int offsetAtPoint(const QPoint& point) const override {
        return Units(View()->offsetAt(View()->viewport()->mapFromGlobal(point)));
    }
    void scrollToSubstring(int start, int) override { View()->setCursorPosition(View()->offsetOfUnit(Clamp(start))); }
    QString attributes(int offset, int* start, int* end) const override {
        *start = offset;
        *end = offset + 1;
        return {};
    }

private:
    TextView* View() const { return static_cast<TextView*>(widget()); }
    int Units(std::uint64_t offset) const { return static_cast<int>(View()->unitsBefore(offset)); }
    std::uint64_t Clamp(int unit) const { return static_cast<std::uint64_t>(std::max(0, unit)); }

    // A piece of text with offsets of its own, on which Qt's own rules for
    // boundaries run.
    struct Window : QAccessibleTextInterface {
        QString s;
        void selection(int, int* a, int* b) const override { *a = *b = 0; }
        int selectionCount() const override { return 0; }
        void addSelection(int, int) override {}
        void removeSelection(int) override {}
        void setSelection(int, int, int) override {}
        int cursorPosition() const override { return 0; }
        void setCursorPosition(int) override {}
        QString text(int a, int b) const override { return s.mid(a, b - a); }
        int characterCount() const override { return static_cast<int>(s.size()); }
        QRect characterRect(int) const override { return {}; }
        int offsetAtPoint(const QPoint&) const override { return -1; }
        void scrollToSubstring(int, int) override {}
        QString attributes(int, int* a, int* b) const override { *a = *b = 0; return {}; }
    };
    using BoundaryQuery = QString (QAccessibleTextInterface::*)(int, QAccessible::TextBoundaryType, int*, int*) const;

    QString InWindow(int offset, QAccessible::TextBoundaryType type, int* start, int* end, BoundaryQuery query) const {
        const auto& d = View()->document();
        if (type == QAccessible::NoBoundary) {
            *start = 0;
            *end = characterCount();
            return text(*start, *end);
        }
        const std::uint64_t at = View()->offsetOfUnit(Clamp(offset));
        // Qt's rule for sentences never returns at the text's very end.
        if (type == QAccessible::SentenceBoundary && query == &QAccessibleTextInterface::textAtOffset &&
            at >= d.Size()) {
            *start = *end = offset;
            return {};
        }
        // The paragraph holding the offset, with two neighbours on either side
        // for "before" and "after" and at least 1 KiB around it, but no more
        // than 16 KiB either way.
        constexpr std::uint64_t kNear = 1024, kReach = 16 * 1024;
        const std::uint64_t line = d.LineOf(at);
        const std::uint64_t first = std::min(line > 2 ? line - 2 : 0, d.LineOf(at > kNear ? at - kNear : 0));
        const std::uint64_t last = std::max(std::min(line + 2, d.LineCount() - 1), d.LineOf(std::min(d.Size(), at + kNear)));
        std::uint64_t from = std::max(d.LineStart(first), at > kReach ? at - kReach : 0);
        std::uint64_t to = std::min(d.LineStart(last) + d.LineLength(last), at + kReach);
        while (from > 0 && (static_cast<unsigned char>(d.ByteAt(from)) & 0xC0) == 0x80) --from;
        while (to < d.Size() && (static_cast<unsigned char>(d.ByteAt(to)) & 0xC0) == 0x80) ++to;
        Window w;
        w.s = QString::fromUtf8(d.Text(from, to));
        const int base = Units(from);
        const QString found = (w.*query)(offset - base, type, start, end);
        if (*start >= 0) *start += base;
        if (*end >= 0) *end += base;
        return found;
    }
};

QAccessibleInterface* MakeAccessible(const QString& key, QObject* object) {
    if (key == QLatin1String("TextView") && object && object->isWidgetType())
        return new TextViewAccessible(static_cast<TextView*>(object));
    return nullptr;
}

}  // namespace

// --- conversions

QString TextView::DisplayText(std::string_view utf8) {
    QString text;
    Decode(utf8, text, nullptr, true);
    return text;
}

std::string TextView::ToDocumentBytes(QStringView text) {
    std::string out;
    out.reserve(static_cast<std::size_t>(text.size()));
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        if (c == u'\r') {
            if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
            out += '\n';
            continue;
        }
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(static_cast<char16_t>(c), text[i + 1].unicode());
            ++i;
        } else if (QChar::isSurrogate(c)) {
            c = u'?';
        }
        core::PutUtf8(c, out);
    }
    return out;
}

// UTF-16 units of [from, to): a character of four bytes is two units.
std::uint64_t TextView::UnitsIn(std::uint64_t from, std::uint64_t to) const {
    std::uint64_t units = 0;
    doc_.ForEachSpan(from, to, [&](std::string_view span) {
        for (const char c : span) {
            const auto b = static_cast<unsigned char>(c);
            if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
        }
    });
    return units;
}

// A screen reader asks again and again about the caret's line: both ways
// start from the place last asked about (kept while the text before it
// stays), counting only the bytes between; back from it offsetOfUnit goes by
// whole lines through the document's line index. A question costs the lines
// between, not the text before.
std::uint64_t TextView::unitsBefore(std::uint64_t offset) const {
    offset = std::min(offset, doc_.Size());
    const UnitMark mark = unitMark_;
    std::uint64_t units = 0;
    if (offset >= mark.offset) {
        units = mark.units + UnitsIn(mark.offset, offset);
    } else if (mark.offset - offset < offset) {
        units = mark.units - UnitsIn(offset, mark.offset);
    } else {
        units = UnitsIn(0, offset);
    }
    unitMark_ = {offset, units};
    return units;
}

std::uint64_t TextView::offsetOfUnit(std::uint64_t unit) const {
    // Back by lines from the mark until a line starts at or before the unit.
    UnitMark from = unitMark_;
    while (from.units > unit) {
        const std::uint64_t line = doc_.LineOf(from.offset);
        std::uint64_t start = doc_.LineStart(line);
        if (start == from.offset) start = doc_.LineStart(line - 1);  // from.units > 0: not the first line
        from = {start, from.units - UnitsIn(start, from.offset)};
    }
    // Then forward to it, by bytes.
    std::uint64_t units = from.units, offset = from.offset;
    bool done = units >= unit;
    doc_.ForEachSpan(from.offset, doc_.Size(), [&](std::string_view span) {
        for (const char c : span) {
            if (done) return;
            const auto b = static_cast<unsigned char>(c);
            if ((b & 0xC0) != 0x80) {
                if (units >= unit) {
                    done = true;
                    return;
                }
                units += b >= 0xF0 ? 2 : 1;
            }
            ++offset;
        }
    });
    unitMark_ = {offset, units};
    return offset;
}

// --- construction

TextView::TextView(QWidget* parent)
    : QAbstractScrollArea(parent), layouts_(doc_, *this, {pos_, preedit_, preeditFormats_}), moves_(doc_, layouts_) {
    static const bool registered = [] {
        QAccessible::installFactory(MakeAccessible);
        return true;
    }();
    (void)registered;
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

qreal TextView::RowOffset(const Top& t) const {
    if (t.row > 0) {
        const Laid& l = Layout(MakePiece(t.block, t.seg));
        return t.row <= l.layout.lineCount() ? l.layout.lineAt(t.row - 1).naturalTextRect().bottom() : 0;
    }
    return t.block == 0 && t.seg == 0 ? -kMargin : 0;
}


std::optional<int> TextView::visualRows(std::uint64_t block) const {
    const Laid* l = layouts_.LaidOut(block, 0);
    if (!l) return std::nullopt;
    return l->layout.lineCount();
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
        TellAccessibleCaret(selection);
    }
    updateMicroFocus();
}

std::string TextView::selectedBytes() const { return doc_.Text(selectionStart(), selectionEnd()); }

// --- edits

void TextView::ReplaceSelection(std::string_view bytes, doc::EditKind kind) {
    const std::uint64_t from = selectionStart(), to = selectionEnd();
    if (from == to && bytes.empty()) return;
    if (from == to) {
        doc_.Insert(from, bytes, kind);
    } else if (bytes.empty()) {
        doc_.Remove(from, to - from, kind);
    } else {
        // One step, and for assistive technology one change, as
        // QPlainTextEdit tells text typed or pasted over a selection.
        heldRemoval_.emplace();
        ++editing_;
        doc_.BeginGroup();
        doc_.Remove(from, to - from, doc::EditKind::Single);
        doc_.Insert(from, bytes, kind);
        doc_.EndGroup();
        --editing_;
        heldRemoval_.reset();
    }
    pos_ = anchor_ = from + bytes.size();
    x_ = -1;
    AfterEdit(from != to);
}

void TextView::RemoveRange(std::uint64_t from, std::uint64_t to, doc::EditKind kind) {
    if (from >= to) return;
    const bool hadSelection = hasSelection();
    doc_.Remove(from, to - from, kind);
    pos_ = anchor_ = from;
    x_ = -1;
    AfterEdit(hadSelection);
}

void TextView::AfterEdit(bool hadSelection) {
    SettleRange();
    pageY_.reset();
    EnsureVisible(pos_);
    RestartBlink();
    viewport()->update();
    emit cursorPositionChanged();
    TellAccessibleCaret(hadSelection);
    updateMicroFocus();
}

void TextView::replaceSelection(std::string_view bytes) {
    if (!readOnly_) ReplaceSelection(bytes, doc::EditKind::Single);
}

void TextView::NoteRowsChange(const doc::Change& change, bool whole) {
    // As QPlainTextEdit: the scroll range is measured again when the text's
    // rows change in number (blocks added or removed, the changed block
    // wrapped into more or fewer rows), not when they only change in height
    // (a glyph from a fallback font with other metrics); and an edit of
    // several changes (a replaced selection, an undo step) counts as one.
    const std::uint64_t changed = whole ? 0 : doc_.LineOf(change.offset);
    if (!rowsCheck_) {
        const Laid* laid = layouts_.LaidOut(changed, 0);
        rowsCheck_ = std::make_pair(changed, laid ? laid->layout.lineCount() : -1);
    } else if (rowsCheck_->first != changed) {
        rangeValid_ = false;
    }
    if (whole || change.linesAdded != change.linesRemoved) rangeValid_ = false;
}

void TextView::OnChange(const doc::Change& change) {
    const bool whole = change.offset == 0 && change.added == doc_.Size();
    NoteRowsChange(change, whole);  // while the layouts are still those of the text before
    layouts_.Changed(change);
    selectionText_.reset();
    if (change.offset < unitMark_.offset) unitMark_ = {};
    lines_ = layouts_.Lines();
    Top kept;
    bool lost = false;  // the top block is gone: the top moves without a scroll to measure
    if (whole) {
        pos_ = anchor_ = 0;
        // A fresh QTextCursor's: Up and Down aim at the left edge until the
        // caret moves (in a right-to-left line, not where the caret is).
        x_ = 0;
        fracture_ = 0;
        wordSelection_.reset();
        lineSelection_.reset();
    } else {
        // The word and line a double or triple click selected move with the
        // text as QTextCursors do, the caret's way.
        std::vector<std::uint64_t*> places = {&pos_, &anchor_};
        for (auto* kept : {&wordSelection_, &lineSelection_})
            if (*kept) places.insert(places.end(), {&(*kept)->first, &(*kept)->second});
        for (std::uint64_t* at : places) {
            if (*at >= change.offset + change.removed) *at = *at + change.added - change.removed;
            else if (*at > change.offset) *at = change.offset;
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
    pos_ = std::min(pos_, doc_.Size());
    anchor_ = std::min(anchor_, doc_.Size());
    if (!editing_) CheckRows();
    ClampTop();
    if (!whole && !lost && !editing_) TopMoved(kept);
    UpdateScrollBar();
    viewport()->update();
    if (QAccessible::isActive()) TellAccessibility(change);
}

// As QPlainTextEdit tells a screen reader of a change: an insert, a removal
// or both at once, in UTF-16 units, with the text that came and the text that
// went. A change larger than kAccessibleText is told by the caret event
// alone: a reader re-reads what it needs through the text interface, and no
// copy of a huge text is made.
void TextView::TellAccessibility(const doc::Change& change) {
    constexpr std::uint64_t kAccessibleText = std::uint64_t{16} << 20;
    if (change.added > kAccessibleText || change.removed > kAccessibleText) return TellAccessibleCaret(false);
    const int at = static_cast<int>(unitsBefore(change.offset));
    QString removed;
    if (change.removed > 0 && change.forEachRemoved) {
        std::string bytes;
        bytes.reserve(change.removed);
        change.forEachRemoved([&bytes](std::string_view span) { bytes += span; });
        removed = QString::fromUtf8(bytes);
    }
    const QString added = change.added ? QString::fromUtf8(doc_.Text(change.offset, change.offset + change.added)) : QString();
    if (heldRemoval_) {
        // The removal half of a replacement waits for its insert.
        if (!heldRemoval_->text.isEmpty() && removed.isEmpty() && heldRemoval_->at == at) {
            removed = std::exchange(heldRemoval_->text, {});
        } else if (added.isEmpty() && heldRemoval_->text.isEmpty()) {
            *heldRemoval_ = {at, removed};
            return;
        }
    }
    if (removed.isEmpty()) {
        QAccessibleTextInsertEvent event(this, at, added);
        QAccessible::updateAccessibility(&event);
    } else if (added.isEmpty()) {
        QAccessibleTextRemoveEvent event(this, at, removed);
        QAccessible::updateAccessibility(&event);
    } else {
        QAccessibleTextUpdateEvent event(this, at, removed, added);
        QAccessible::updateAccessibility(&event);
    }
}

void TextView::TellAccessibleCaret(bool selectionChanged) {
    if (!QAccessible::isActive()) return;
    const int caret = static_cast<int>(unitsBefore(pos_));
    if (selectionChanged) {
        const int from = static_cast<int>(unitsBefore(selectionStart()));
        const int to = static_cast<int>(unitsBefore(selectionEnd()));
        QAccessibleTextSelectionEvent event(this, from, to);
        event.setCursorPosition(caret);
        QAccessible::updateAccessibility(&event);
    }
    QAccessibleTextCursorEvent event(this, caret);
    QAccessible::updateAccessibility(&event);
}

// --- scrolling

std::uint64_t TextView::UnitOfTop(const Top& t) const {
    std::uint64_t extra = 0;
    for (const auto& [block, more] : layouts_.LongBlocks()) {
        if (block >= t.block) break;
        extra += more;
    }
    return t.block + extra + t.seg;
}

TextView::Top TextView::TopOfUnit(std::uint64_t unit) const {
    std::uint64_t extra = 0;
    for (const auto& [block, more] : layouts_.LongBlocks()) {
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
    layouts_.ForEachLaidOut([&](const Laid& laid) {
        if (std::make_pair(laid.piece.block, laid.piece.seg) >= std::make_pair(t.block, t.seg)) return false;
        extra += static_cast<std::uint64_t>(std::max(1, laid.layout.lineCount()) - 1);
        return true;
    });
    return UnitOfTop(t) + extra + static_cast<std::uint64_t>(std::max(0, t.row));
}

TextView::Top TextView::TopOfValue(std::uint64_t value) const {
    std::uint64_t extra = 0;
    std::optional<Top> found;
    layouts_.ForEachLaidOut([&](const Laid& laid) {
        const Piece& p = laid.piece;
        const std::uint64_t start = UnitOfTop({p.block, p.seg, 0}) + extra;
        if (value < start) return false;
        const auto rows = static_cast<std::uint64_t>(std::max(1, laid.layout.lineCount()));
        if (value < start + rows) found = Top{p.block, p.seg, static_cast<int>(value - start)};
        extra += rows - 1;
        return !found;
    });
    return found ? *found : TopOfUnit(value - extra);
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
    for (const auto& [block, more] : layouts_.LongBlocks()) extra += more;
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
    barPieces_ = layouts_.LaidOutCount();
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
    if (barPieces_ != layouts_.LaidOutCount()) {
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

void TextView::ScrollPageDown(qreal& caretY) {
    const qreal height = viewport()->height();
    const Piece first = MakePiece(top_.block, top_.seg);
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
            caretY = bottom;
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
}

void TextView::ScrollPageUp(qreal& caretY) {
    const qreal height = viewport()->height();
    const Piece first = MakePiece(top_.block, top_.seg);
    // The row a screen above the top's, or the text's first.
    const qreal top = VerticalOffset() - height;
    Piece p = first;
    qreal h = 0;
    while (h >= top) {
        const std::optional<Piece> prev = Prev(p);
        if (!prev) {
            if (top_ == Top{}) caretY = 0;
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

void TextView::PageUpDown(bool down, bool keepAnchor) {
    // As QPlainTextEdit: scroll by what is shown, then move the caret by rows
    // to the height on screen it had before the first of these keys.
    EnsureVisible(pos_);
    if (!pageY_) pageY_ = CaretTop(pos_) - VerticalOffset();
    qreal lastY = *pageY_;
    if (down) ScrollPageDown(lastY);
    else ScrollPageUp(lastY);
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
    if (layouts_.LaidOutCount() > 512) DropLayouts();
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
    if (barPieces_ != layouts_.LaidOutCount() && !settingScroll_) UpdateScrollBar();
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
    layouts_.Resized();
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
    } else if (e->timerId() == autoScroll_.timerId()) {
        const int y = lastMouse_.y();
        if (y < 0) ScrollRows(-1);
        else if (y >= viewport()->height()) ScrollRows(1);
        else return autoScroll_.stop();
        const std::uint64_t at = offsetAt(QPoint(lastMouse_.x(), std::clamp(y, 0, viewport()->height() - 1)));
        const std::uint64_t oldPos = pos_, oldAnchor = anchor_;
        pos_ = at;
        EmitCursorChange(oldPos, oldAnchor);
    } else if (e->timerId() == tripleClick_.timerId()) {
        tripleClick_.stop();
    } else {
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
    if (e->type() == QEvent::ShortcutOverride && !readOnly_) {
        // The keys an editable QPlainTextEdit keeps from the window's
        // shortcuts (QInputControl::isCommonTextEditShortcut): unmodified or
        // shifted printable keys and editing keys, and a few standard keys by
        // the platform's bindings. Any other key stays a shortcut.
        auto* k = static_cast<QKeyEvent*>(e);
        bool own = false;
        const Qt::KeyboardModifiers mods = k->modifiers();
        if (mods == Qt::NoModifier || mods == Qt::ShiftModifier || mods == Qt::KeypadModifier) {
            switch (k->key()) {
            case Qt::Key_Return: case Qt::Key_Enter: case Qt::Key_Delete: case Qt::Key_Home: case Qt::Key_End:
            case Qt::Key_Backspace: case Qt::Key_Left: case Qt::Key_Right: case Qt::Key_Up: case Qt::Key_Down:
            case Qt::Key_Tab:
                own = true;
                break;
            default:
                own = k->key() < Qt::Key_Escape;
            }
        } else {
            static const QKeySequence::StandardKey keys[] = {
                QKeySequence::Copy, QKeySequence::Paste, QKeySequence::Cut, QKeySequence::Redo, QKeySequence::Undo,
                QKeySequence::MoveToNextWord, QKeySequence::MoveToPreviousWord, QKeySequence::MoveToStartOfDocument,
                QKeySequence::MoveToEndOfDocument, QKeySequence::SelectNextWord, QKeySequence::SelectPreviousWord,
                QKeySequence::SelectStartOfLine, QKeySequence::SelectEndOfLine, QKeySequence::SelectStartOfBlock,
                QKeySequence::SelectEndOfBlock, QKeySequence::SelectStartOfDocument, QKeySequence::SelectEndOfDocument,
                QKeySequence::SelectAll};
            own = std::any_of(std::begin(keys), std::end(keys),
                              [k](QKeySequence::StandardKey key) { return k->matches(key); });
        }
        if (own) {
            k->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(e);
}

bool TextView::HandleShortcut(QKeyEvent* e) {
    // The platform's bindings, as QPlainTextEdit's: redo is Ctrl+Y only where
    // the desktop says so.
    if (e->matches(QKeySequence::Undo)) return undo(), true;
    if (e->matches(QKeySequence::Redo)) return redo(), true;
    if (e->matches(QKeySequence::Cut)) return cut(), true;
    if (e->matches(QKeySequence::Copy)) return copy(), true;
    if (e->matches(QKeySequence::Paste)) {
        // Ctrl+Shift+Insert pastes the X11 selection where there is one.
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (e->key() == Qt::Key_Insert && e->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier) &&
            clipboard->supportsSelection()) {
            if (!readOnly_) insertFromMimeData(clipboard->mimeData(QClipboard::Selection));
            return true;
        }
        return paste(), true;
    }
    if (e->matches(QKeySequence::SelectAll)) return selectAll(), true;
    return false;
}

void TextView::keyPressEvent(QKeyEvent* e) {
    HandleKey(e);
    // As QWidgetTextControl after every key it takes but Select All and Copy:
    // a selection the key left is the X11 selection, and the caret is shown.
    // PgUp and PgDn set the X11 selection only when they select.
    if (!e->isAccepted() || e->matches(QKeySequence::SelectAll) || e->matches(QKeySequence::Copy)) return;
    const bool page = e->matches(QKeySequence::MoveToNextPage) || e->matches(QKeySequence::MoveToPreviousPage);
    if (!page) SetXSelection();
    EnsureVisible(pos_);
}

void TextView::HandleKey(QKeyEvent* e) {
    if (HandleShortcut(e)) return e->accept();
    struct MoveKey {
        QKeySequence::StandardKey key;
        Move move;
        bool select;
    };
    static const MoveKey moves[] = {
        {QKeySequence::MoveToNextChar, Move::Right, false}, {QKeySequence::MoveToPreviousChar, Move::Left, false},
        {QKeySequence::SelectNextChar, Move::Right, true}, {QKeySequence::SelectPreviousChar, Move::Left, true},
        {QKeySequence::MoveToNextWord, Move::WordRight, false}, {QKeySequence::MoveToPreviousWord, Move::WordLeft, false},
        {QKeySequence::SelectNextWord, Move::WordRight, true}, {QKeySequence::SelectPreviousWord, Move::WordLeft, true},
        {QKeySequence::MoveToNextLine, Move::Down, false}, {QKeySequence::MoveToPreviousLine, Move::Up, false},
        {QKeySequence::SelectNextLine, Move::Down, true}, {QKeySequence::SelectPreviousLine, Move::Up, true},
        {QKeySequence::MoveToStartOfLine, Move::LineStart, false}, {QKeySequence::MoveToEndOfLine, Move::LineEnd, false},
        {QKeySequence::SelectStartOfLine, Move::LineStart, true}, {QKeySequence::SelectEndOfLine, Move::LineEnd, true},
        {QKeySequence::MoveToStartOfDocument, Move::DocStart, false}, {QKeySequence::MoveToEndOfDocument, Move::DocEnd, false},
        {QKeySequence::SelectStartOfDocument, Move::DocStart, true}, {QKeySequence::SelectEndOfDocument, Move::DocEnd, true},
    };
    for (const MoveKey& m : moves) {
        if (!e->matches(m.key)) continue;
        Move move = m.move;
        // In a right-to-left line the arrows go by the text's order, as
        // QTextCursor's logical moves: Left to the next character, Ctrl+Left
        // to the next word.
        if (BlockDirection(doc_.LineOf(pos_), false) == Qt::RightToLeft) {
            switch (move) {
            case Move::Left: move = Move::Right; break;
            case Move::Right: move = Move::Left; break;
            case Move::WordLeft: move = Move::WordRight; break;
            case Move::WordRight: move = Move::WordLeft; break;
            default: break;
            }
        }
        const bool vertical = move == Move::Up || move == Move::Down;
        if (vertical) {
            // On the first or last row of the text, Up or Down leaves caret and
            // selection alone; with Shift it goes to the text's start or end.
            const Piece p = PieceAt(pos_);
            const Laid& l = Layout(p);
            const QTextLine line = l.layout.lineForTextPosition(l.UnitOf(pos_));
            const int row = line.isValid() ? line.lineNumber() : 0;
            const bool edge = move == Move::Up ? !Prev(p) && row == 0 : !Next(p) && row >= l.layout.lineCount() - 1;
            if (edge) {
                // The caret is still brought into view, as after any move.
                if (m.select) MoveCaret(move == Move::Up ? 0 : doc_.Size(), true);
                else EnsureVisible(pos_);
                return e->accept();
            }
        }
        if (!m.select && hasSelection() && (move == Move::Left || move == Move::Right)) {
            // An arrow ends a selection at its own side (in the text's order).
            MoveCaret(move == Move::Left ? selectionStart() : selectionEnd(), false);
            return e->accept();
        }
        if (vertical && x_ < 0) x_ = CaretX(pos_);
        MoveCaret(Moved(pos_, move), m.select, vertical);
        return e->accept();
    }
    if (e->matches(QKeySequence::MoveToNextPage) || e->matches(QKeySequence::SelectNextPage)) {
        PageUpDown(true, e->matches(QKeySequence::SelectNextPage));
        return e->accept();
    }
    if (e->matches(QKeySequence::MoveToPreviousPage) || e->matches(QKeySequence::SelectPreviousPage)) {
        PageUpDown(false, e->matches(QKeySequence::SelectPreviousPage));
        return e->accept();
    }
    if (readOnly_) return e->ignore();
    using K = doc::EditKind;
    // The deleting keys set the column Up and Down aim at to the caret's even
    // when there is nothing to delete, as QWidgetTextControl's do.
    if (e->key() == Qt::Key_Backspace || e->matches(QKeySequence::Delete) || e->matches(QKeySequence::DeleteStartOfWord) ||
        e->matches(QKeySequence::DeleteEndOfWord) || e->matches(QKeySequence::DeleteEndOfLine))
        x_ = -1;
    // As QTextDocument's undo: only Backspace and Delete of single characters
    // join into one step; a word or a selection removed is a step of its own.
    if (e->matches(QKeySequence::DeleteStartOfWord)) {
        if (hasSelection()) ReplaceSelection({}, K::Single);
        else RemoveRange(PrevCursor(pos_, QTextLayout::SkipWords), pos_, K::Single);
        return e->accept();
    }
    if (e->matches(QKeySequence::DeleteEndOfWord)) {
        if (hasSelection()) ReplaceSelection({}, K::Single);
        else RemoveRange(pos_, NextCursor(pos_, QTextLayout::SkipWords), K::Single);
        return e->accept();
    }
    if (e->key() == Qt::Key_Backspace && !(e->modifiers() & ~Qt::ShiftModifier)) {
        if (hasSelection()) {
            ReplaceSelection({}, K::Single);
        } else if (pos_ > 0) {
            // One code point, as QTextCursor::deletePreviousChar: a combining
            // mark goes alone.
            std::uint64_t from = pos_ - 1;
            while (from > 0 && !IsLeadByte(doc_.ByteAt(from))) --from;
            RemoveRange(from, pos_, K::Typing);
        }
        return e->accept();
    }
    if (e->matches(QKeySequence::Delete)) {
        if (hasSelection()) ReplaceSelection({}, K::Single);
        else RemoveRange(pos_, NextCursor(pos_, QTextLayout::SkipCharacters), K::Typing);
        return e->accept();
    }
    if (e->matches(QKeySequence::DeleteEndOfLine)) {
        // Ctrl+K on X11: from the anchor to the end of the line, as
        // QWidgetTextControl does it; before the line's last character of one
        // UTF-16 unit, Right with Shift instead (the character before it in a
        // right-to-left line).
        const std::uint64_t block = doc_.LineOf(pos_);
        const std::uint64_t end = doc_.LineStart(block) + doc_.LineLength(block);
        std::uint64_t to = end;
        if (pos_ < end) {
            const auto lead = static_cast<unsigned char>(doc_.ByteAt(pos_));
            const std::uint64_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            if (pos_ + length == end && length < 4)
                to = BlockDirection(block, false) == Qt::RightToLeft ? Moved(pos_, Move::Left) : Moved(pos_, Move::Right);
        }
        // The caret moves so, keeping the anchor, and what it selected goes.
        const std::uint64_t from = std::min(anchor_, to);
        to = std::max(anchor_, to);
        if (from < to) RemoveRange(from, to, K::Single);
        else MoveCaret(from, false);
        return e->accept();
    }
    if (e->matches(QKeySequence::InsertParagraphSeparator)) {
        ReplaceSelection("\n", K::Single);
        return e->accept();
    }
    if (e->matches(QKeySequence::InsertLineSeparator)) {
        ReplaceSelection("\xE2\x80\xA8", K::Typing);  // as QPlainTextEdit: U+2028 inside the line
        return e->accept();
    }
    if ((e->key() == Qt::Key_Tab || e->key() == Qt::Key_Backtab) && tabChangesFocus_) return e->ignore();
    const QString text = e->text();
    bool acceptable = false;
    if (!text.isEmpty()) {
        const QChar c = text.at(0);
        const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
        if (c.category() == QChar::Other_Format) acceptable = true;
        else if (mods == Qt::ControlModifier || mods == (Qt::ShiftModifier | Qt::ControlModifier)) acceptable = false;
        else acceptable = c.isPrint() || c.category() == QChar::Other_PrivateUse ||
                          (c.isHighSurrogate() && text.size() > 1 && text.at(1).isLowSurrogate()) || c == u'\t';
    }
    if (acceptable) {
        ReplaceSelection(ToDocumentBytes(text), K::Typing);
        return e->accept();
    }
    e->ignore();
}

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
    Utf16Writer writer{reinterpret_cast<char16_t*>(text.data())};
    doc_.ForEachSpan(from, to, [&](std::string_view span) { writer.Feed(span); });
    writer.Finish();
    text.truncate(reinterpret_cast<QChar*>(writer.out) - text.constData());
    selectionText_ = SelectionText{from, to, text};
    return text;
}

QMimeData* TextView::createMimeDataFromSelection() const {
    auto* data = new QMimeData;
    // Every character as it is: breaks as '\n', U+2028/9 and no-break spaces kept.
    data->setText(selectedText());
    return data;
}

bool TextView::canInsertFromMimeData(const QMimeData* source) const { return source && source->hasText(); }

void TextView::insertFromMimeData(const QMimeData* source) {
    // No owner of the clipboard gives no data at all.
    if (readOnly_ || !source || !source->hasText()) return;
    const std::string bytes = ToDocumentBytes(source->text());
    if (bytes.empty()) return;
    ReplaceSelection(bytes, doc::EditKind::Single);
}

void TextView::copy() {
    if (!hasSelection()) return;
    QGuiApplication::clipboard()->setMimeData(createMimeDataFromSelection());
}

void TextView::cut() {
    if (!hasSelection() || readOnly_) return;
    copy();
    ReplaceSelection({}, doc::EditKind::Single);
}

void TextView::paste() {
    if (readOnly_) return;
    insertFromMimeData(QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard));
}

void TextView::deleteSelected() {
    if (hasSelection() && !readOnly_) ReplaceSelection({}, doc::EditKind::Single);
}

void TextView::selectAll() {
    const std::uint64_t oldPos = pos_, oldAnchor = anchor_;
    anchor_ = 0;
    pos_ = doc_.Size();
    x_ = -1;
    EmitCursorChange(oldPos, oldAnchor);
    SetXSelection();
}

void TextView::undo() {
    if (readOnly_) return;
    const bool hadSelection = hasSelection();
    ++editing_;
    const auto r = doc_.Undo();
    --editing_;
    if (r) {
        pos_ = anchor_ = std::min(r->to, doc_.Size());
        x_ = -1;
        AfterEdit(hadSelection);
    }
}

void TextView::redo() {
    if (readOnly_) return;
    const bool hadSelection = hasSelection();
    ++editing_;
    const auto r = doc_.Redo();
    --editing_;
    if (r) {
        pos_ = anchor_ = std::min(r->to, doc_.Size());
        x_ = -1;
        AfterEdit(hadSelection);
    }
}

void TextView::SetXSelection() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (hasSelection() && clipboard->supportsSelection())
        clipboard->setMimeData(createMimeDataFromSelection(), QClipboard::Selection);
}

QMenu* TextView::createStandardContextMenu(QPoint) {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("qt_edit_menu"));
    QAction* a = nullptr;
    if (!readOnly_) {
        a = menu->addAction(tr("&Undo") + ShortcutText(QKeySequence::Undo), this, &TextView::undo);
        a->setEnabled(doc_.CanUndo());
        a->setObjectName(QStringLiteral("edit-undo"));
        a = menu->addAction(tr("&Redo") + ShortcutText(QKeySequence::Redo), this, &TextView::redo);
        a->setEnabled(doc_.CanRedo());
        a->setObjectName(QStringLiteral("edit-redo"));
        menu->addSeparator();
        a = menu->addAction(tr("Cu&t") + ShortcutText(QKeySequence::Cut), this, &TextView::cut);
        a->setEnabled(hasSelection());
        a->setObjectName(QStringLiteral("edit-cut"));
    }
    a = menu->addAction(tr("&Copy") + ShortcutText(QKeySequence::Copy), this, &TextView::copy);
    a->setEnabled(hasSelection());
    a->setObjectName(QStringLiteral("edit-copy"));
    if (!readOnly_) {
        a = menu->addAction(tr("&Paste") + ShortcutText(QKeySequence::Paste), this, &TextView::paste);
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        a->setEnabled(canInsertFromMimeData(data) && !data->text().isEmpty());
        a->setObjectName(QStringLiteral("edit-paste"));
        a = menu->addAction(tr("Delete"), this, &TextView::deleteSelected);
        a->setEnabled(hasSelection());
        a->setObjectName(QStringLiteral("edit-delete"));
    }
    menu->addSeparator();
    a = menu->addAction(tr("Select All") + ShortcutText(QKeySequence::SelectAll), this, &TextView::selectAll);
    a->setEnabled(doc_.Size() > 0);
    a->setObjectName(QStringLiteral("select-all"));
    return menu;
}

void TextView::contextMenuEvent(QContextMenuEvent* e) {
    QMenu* menu = createStandardContextMenu(e->pos());
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(e->globalPos());
}

// --- mouse

void TextView::mousePressEvent(QMouseEvent* e) {
    const QPoint at = e->position().toPoint();
    const std::uint64_t offset = offsetAt(at);
    if (e->button() == Qt::MiddleButton) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!readOnly_ && clipboard->supportsSelection()) {
            setCursorPosition(offset);
            insertFromMimeData(clipboard->mimeData(QClipboard::Selection));
        }
        return e->accept();
    }
    if (e->button() != Qt::LeftButton) return e->ignore();
    const std::uint64_t oldPos = pos_, oldAnchor = anchor_;
    dragPending_ = false;
    if (tripleClick_.isActive() && (at - tripleClickPoint_).manhattanLength() < QApplication::startDragDistance()) {
        // The line of the caret the double click left, with its break.
        tripleClick_.stop();
        const std::uint64_t block = doc_.LineOf(pos_);
        const std::uint64_t from = doc_.LineStart(block);
        const std::uint64_t to = block + 1 < lines_ ? doc_.LineStart(block + 1) : doc_.Size();
        lineSelection_ = {{from, to}};
        anchor_ = from;
        pos_ = to;
    } else if (e->modifiers() == Qt::ShiftModifier) {
        if (lineSelection_ && lineSelection_->first != lineSelection_->second) ExtendByLines(offset);
        else if (wordSelection_ && wordSelection_->first != wordSelection_->second) ExtendByWords(offset, at.x());
        else pos_ = offset;
    } else if (hasSelection() && offset >= selectionStart() && offset <= selectionEnd()) {
        // On the selection, its end and past the end of its last line too:
        // a drag may start, as QWidgetTextControl decides it.
        dragPending_ = true;
        dragStart_ = at;
        return e->accept();
    } else {
        wordSelection_.reset();
        lineSelection_.reset();
        pos_ = anchor_ = offset;
    }
    mousePressed_ = true;
    x_ = -1;
    // As QPlainTextEdit: the caret is brought into view, a triple click's at
    // the next line's start and a click's on a row cut by the bottom edge.
    if (!readOnly_) EnsureVisible(pos_);
    EmitCursorChange(oldPos, oldAnchor);
    e->accept();
}

void TextView::ExtendByWords(std::uint64_t offset, qreal x) {
    const auto [wordFrom, wordTo] = *wordSelection_;
    if (offset >= wordFrom && offset <= wordTo) {
        // Within the word itself: the word, shown.
        anchor_ = wordFrom;
        pos_ = wordTo;
        EnsureVisible(pos_);
        return;
    }
    // The word at the point, when the point is on it (between its ends on
    // its row), and not at a line's start: else nothing changes.
    if (offset == doc_.LineStart(doc_.LineOf(offset))) return;
    const auto [from, to] = WordAt(offset);
    if (from == to) return;
    const Laid& l = Layout(PieceAt(from));
    const int uFrom = l.UnitOf(from), uTo = l.UnitOf(to);
    const QTextLine line = l.layout.lineForTextPosition(uFrom);
    if (!line.isValid() || !(to <= l.piece.end) || l.layout.lineForTextPosition(uTo).textStart() != line.textStart())
        return;
    const qreal fromX = line.cursorToX(uFrom), toX = line.cursorToX(uTo);
    if (x < fromX || x > toX) return;
    // The double-clicked word stays selected, and the end nearer the point
    // of the word at the point is the caret.
    anchor_ = offset < wordTo ? wordTo : wordFrom;
    pos_ = x - fromX < toX - x ? from : to;
    SetXSelection();
}

void TextView::ExtendByLines(std::uint64_t offset) {
    const auto [lineFrom, lineTo] = *lineSelection_;
    if (offset >= lineFrom && offset <= lineTo) {
        anchor_ = lineFrom;
        pos_ = lineTo;
        EnsureVisible(pos_);
        return;
    }
    const std::uint64_t block = doc_.LineOf(offset);
    if (offset < lineTo) {
        anchor_ = lineTo;
        pos_ = doc_.LineStart(block);
    } else {
        anchor_ = lineFrom;
        pos_ = block + 1 < lines_ ? doc_.LineStart(block + 1) : doc_.Size();
    }
    SetXSelection();
}

void TextView::mouseMoveEvent(QMouseEvent* e) {
    const QPoint at = e->position().toPoint();
    lastMouse_ = at;
    if (!(e->buttons() & Qt::LeftButton)) return;
    if (dragPending_) {
        // Each move far enough from the press starts a drag, as long as the
        // button is down (a drag the platform ends at once leaves it down).
        if ((at - dragStart_).manhattanLength() > QApplication::startDragDistance()) StartDrag();
        return;
    }
    if (!mousePressed_) return;
    if (at.y() < 0 || at.y() >= viewport()->height()) {
        if (!autoScroll_.isActive()) autoScroll_.start(50, this);
    } else {
        autoScroll_.stop();
    }
    const std::uint64_t oldPos = pos_, oldAnchor = anchor_;
    const std::uint64_t offset = offsetAt(QPoint(at.x(), std::clamp(at.y(), 0, std::max(0, viewport()->height() - 1))));
    if (lineSelection_ && lineSelection_->first != lineSelection_->second) ExtendByLines(offset);
    else if (wordSelection_ && wordSelection_->first != wordSelection_->second) ExtendByWords(offset, at.x());
    else pos_ = offset;
    x_ = -1;
    EmitCursorChange(oldPos, oldAnchor);
}

void TextView::mouseReleaseEvent(QMouseEvent* e) {
    autoScroll_.stop();
    if (dragPending_ && e->button() == Qt::LeftButton) {
        // A press on the selection that started no drag (or one that ended
        // at once): the caret goes where the button came up. The word and the
        // line of a double or triple click stay, as they do in
        // QWidgetTextControl.
        dragPending_ = false;
        mousePressed_ = false;
        const std::uint64_t oldPos = pos_, oldAnchor = anchor_;
        pos_ = anchor_ = offsetAt(e->position().toPoint());
        x_ = -1;
        EmitCursorChange(oldPos, oldAnchor);
    }
    if (mousePressed_) {
        mousePressed_ = false;
        SetXSelection();
    }
    e->accept();
}

void TextView::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return e->ignore();
    const std::uint64_t oldPos = pos_, oldAnchor = anchor_;
    const auto [from, to] = WordAt(offsetAt(e->position().toPoint()));
    anchor_ = from;
    pos_ = to;
    // The line of an earlier triple click stays: the press before a double
    // click has forgotten it.
    wordSelection_ = {{from, to}};
    mousePressed_ = true;
    dragPending_ = false;
    tripleClickPoint_ = e->position().toPoint();
    tripleClick_.start(QApplication::doubleClickInterval(), this);
    x_ = -1;
    EmitCursorChange(oldPos, oldAnchor);
    SetXSelection();
    e->accept();
}

void TextView::wheelEvent(QWheelEvent* e) {
    const int steps = e->angleDelta().y() / 120;
    if (steps == 0) return e->ignore();
    ScrollRows(-steps * QApplication::wheelScrollLines());
    e->accept();
}

// --- drag and drop

void TextView::StartDrag() {
    auto* drag = new QDrag(this);
    drag->setMimeData(createMimeDataFromSelection());
    const std::uint64_t from = selectionStart(), to = selectionEnd();
    const Qt::DropActions actions = readOnly_ ? Qt::CopyAction : Qt::CopyAction | Qt::MoveAction;
    const Qt::DropAction action = drag->exec(actions, Qt::MoveAction);
    // Dropped elsewhere as a move: the text leaves this view. A move within
    // the view was done by the drop.
    if (action == Qt::MoveAction && drag->target() != viewport() && drag->target() != this && !readOnly_) {
        if (to <= doc_.Size()) {
            doc_.Remove(from, to - from);
            pos_ = anchor_ = from;
            AfterEdit(true);
        }
    }
}

// A drag that carries local files (from a file manager) is accepted as a copy,
// shows no drop caret, and its drop goes to filesDropped; anything else is text.
bool TextView::takeFileDrop(QDropEvent* e, bool dropped) {
    QList<QUrl> files;
    if (e->mimeData()->hasUrls())
        for (const QUrl& url : e->mimeData()->urls())
            if (url.isLocalFile()) files << url;
    if (files.isEmpty()) return false;
    e->setDropAction(Qt::CopyAction);
    e->accept();
    if (dropped) {
        dropCaret_.reset();
        viewport()->update();
        emit filesDropped(files);
    }
    return true;
}

void TextView::dragEnterEvent(QDragEnterEvent* e) {
    if (takeFileDrop(e, false)) return;
    if (readOnly_ || !canInsertFromMimeData(e->mimeData())) return e->ignore();
    dropCaret_ = offsetAt(e->position().toPoint());
    e->acceptProposedAction();
    viewport()->update();
}

void TextView::dragMoveEvent(QDragMoveEvent* e) {
    if (takeFileDrop(e, false)) return;
    if (readOnly_ || !canInsertFromMimeData(e->mimeData())) return e->ignore();
    dropCaret_ = offsetAt(e->position().toPoint());
    if (e->source() == this && (e->modifiers() & Qt::ControlModifier) == 0) e->setDropAction(Qt::MoveAction);
    else e->acceptProposedAction();
    e->accept();
    viewport()->update();
}

void TextView::dragLeaveEvent(QDragLeaveEvent*) {
    dropCaret_.reset();
    viewport()->update();
}

void TextView::dropEvent(QDropEvent* e) {
    if (takeFileDrop(e, true)) return;
    dropCaret_.reset();
    if (readOnly_ || !canInsertFromMimeData(e->mimeData())) return e->ignore();
    const bool internal = e->source() == this;
    const bool move = internal && !(e->modifiers() & Qt::ControlModifier);
    const std::uint64_t at = offsetAt(e->position().toPoint());
    if (!dropText(at, ToDocumentBytes(e->mimeData()->text()), move)) {
        viewport()->update();
        return e->ignore();
    }
    e->setDropAction(move ? Qt::MoveAction : Qt::CopyAction);
    e->accept();
    setFocus();
}

bool TextView::dropText(std::uint64_t at, std::string_view bytes, bool moveSelection) {
    const std::uint64_t from = selectionStart(), to = selectionEnd();
    if (moveSelection && (from == to || (at >= from && at <= to))) return false;  // onto itself
    if (bytes.empty() || readOnly_) return false;
    std::uint64_t caret = at + bytes.size();
    ++editing_;
    doc_.BeginGroup();
    if (moveSelection && at > to) {
        doc_.Insert(at, bytes);
        doc_.Remove(from, to - from);
        caret -= to - from;
    } else if (moveSelection) {
        doc_.Remove(from, to - from);
        doc_.Insert(at, bytes);
    } else {
        doc_.Insert(at, bytes);
    }
    doc_.EndGroup();
    --editing_;
    pos_ = anchor_ = caret;
    x_ = -1;
    AfterEdit(from != to);
    return true;
}

// --- input methods

void TextView::inputMethodEvent(QInputMethodEvent* e) {
    if (readOnly_) return e->ignore();
    // As QPlainTextEdit: new input (a commit, a changed pre-edit, a
    // replacement) first takes the selection away, in the same undo step as
    // what it commits; then the input method may select text of the caret's
    // line, and the pre-edit is drawn at the caret with the formats and the
    // caret place it asks for.
    const bool input = !e->commitString().isEmpty() || e->preeditString() != preedit_ || e->replacementLength() > 0;
    if (!input && e->attributes().isEmpty()) return e->ignore();
    const bool had = !preedit_.isEmpty();
    const bool commit = !e->commitString().isEmpty() || e->replacementLength() > 0;
    const bool grouped = commit && input && hasSelection();
    if (grouped) doc_.BeginGroup();
    if (input && hasSelection()) ReplaceSelection({}, doc::EditKind::Single);
    if (commit) {
        // The replaced text counts from the caret in UTF-16 units of its piece.
        const Laid& l = Layout(PieceAt(pos_));
        const int u = l.UnitOf(pos_);
        const int from = std::clamp(u + e->replacementStart(), 0, static_cast<int>(l.text.size()));
        const int to = std::clamp(from + e->replacementLength(), 0, static_cast<int>(l.text.size()));
        anchor_ = l.OffsetOf(from);
        pos_ = l.OffsetOf(to);
        ReplaceSelection(ToDocumentBytes(e->commitString()), doc::EditKind::Typing);
    }
    if (grouped) doc_.EndGroup();
    for (const QInputMethodEvent::Attribute& a : e->attributes()) {
        if (a.type != QInputMethodEvent::Selection) continue;
        const Laid& l = Layout(PieceAt(pos_));
        const int from = std::clamp(a.start, 0, static_cast<int>(l.text.size()));
        const int to = std::clamp(a.start + a.length, 0, static_cast<int>(l.text.size()));
        setSelection(l.OffsetOf(from), l.OffsetOf(to));
    }
    if (input) preedit_ = e->preeditString();
    preeditCursor_ = static_cast<int>(preedit_.size());
    preeditCaretHidden_ = false;
    preeditFormats_.clear();
    for (const QInputMethodEvent::Attribute& a : e->attributes()) {
        if (a.type == QInputMethodEvent::Cursor) {
            preeditCursor_ = a.start;
            preeditCaretHidden_ = a.length == 0;
        } else if (a.type == QInputMethodEvent::TextFormat) {
            const QTextCharFormat f = qvariant_cast<QTextFormat>(a.value).toCharFormat();
            if (f.isValid()) preeditFormats_.append({a.start, a.length, f});
        }
    }
    std::stable_sort(preeditFormats_.begin(), preeditFormats_.end(),
                     [](const QTextLayout::FormatRange& x, const QTextLayout::FormatRange& y) { return x.start < y.start; });
    if (had || !preedit_.isEmpty()) {
        DropLayouts();
        viewport()->update();
    }
    updateMicroFocus();
    e->accept();
}

QVariant TextView::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
    case Qt::ImEnabled: return !readOnly_;
    // Where the caret is drawn: within the pre-edit, where the input method put it.
    case Qt::ImCursorRectangle: return QRectF(cursorRect().translated(viewport()->pos()));
    case Qt::ImAnchorRectangle: return QRectF(cursorRect(anchor_).translated(viewport()->pos()));
    case Qt::ImFont: return font();
    case Qt::ImHints: return static_cast<int>(Qt::ImhMultiLine);
    case Qt::ImMaximumTextLength: return QVariant();
    case Qt::ImCurrentSelection: return selectedText();
    case Qt::ImAbsolutePosition: return static_cast<qlonglong>(unitsBefore(pos_));
    default: break;
    }
    // The rest as QPlainTextEdit answers it: of the caret's line (its piece,
    // for a very long one), in UTF-16 units from its start.
    const Piece p = PieceAt(pos_);
    const Laid& l = Layout(p);
    const int caret = l.UnitOf(pos_);
    switch (query) {
    case Qt::ImSurroundingText: return QString::fromUtf8(doc_.Text(p.start, p.end));
    case Qt::ImCursorPosition: return caret;
    case Qt::ImAnchorPosition: return l.UnitOf(std::clamp(anchor_, p.start, p.end));
    case Qt::ImTextBeforeCursor:
    case Qt::ImTextAfterCursor: {
        // As QPlainTextEdit: whole lines on from the caret's until the text
        // has 1024 units (the first piece of a very long line only).
        constexpr std::uint64_t kLongLine = 64 * 1024;
        const bool before = query == Qt::ImTextBeforeCursor;
        QString text = QString::fromUtf8(before ? doc_.Text(p.start, pos_) : doc_.Text(pos_, p.end));
        for (std::uint64_t b = p.block; text.size() < 1024;) {
            if (before ? b == 0 : b + 1 >= lines_) break;
            b = before ? b - 1 : b + 1;
            const std::uint64_t start = doc_.LineStart(b), len = std::min(doc_.LineLength(b), kLongLine);
            const QString line = QString::fromUtf8(doc_.Text(before ? start + doc_.LineLength(b) - len : start,
                                                             before ? start + doc_.LineLength(b) : start + len));
            text = before ? line + u'\n' + text : text + u'\n' + line;
        }
        return text;
    }
    default: return QAbstractScrollArea::inputMethodQuery(query);
    }
}

