#include "app/textaccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QWidget>
#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "app/displaytext.h"
#include "app/failures.h"
#include "core/memorylimit.h"
#include "core/utf8.h"

namespace {

// The view to assistive technology: its text, caret, selection and the place
// of each character. Characters are counted in UTF-16 units of the text.
class TextViewAccessible : public QAccessibleWidget,
                           public QAccessibleTextInterface,
                           public QAccessibleEditableTextInterface {
public:
    explicit TextViewAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        if (t == QAccessible::EditableTextInterface) return static_cast<QAccessibleEditableTextInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    // Edits asked for by assistive technology: one undo step each, as a paste.
    void deleteText(int startOffset, int endOffset) override { replaceText(startOffset, endOffset, {}); }
    void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
    // Nothing thrown goes back to the bridge: an edit that fails is
    // reported, a text too large to copy is no answer.
    void replaceText(int startOffset, int endOffset, const QString& text) override {
        if (Hooks().readOnly()) return;
        Guarded("edit the text", [&] {
            const std::uint64_t from = Text().OffsetOfUnit(Clamp(startOffset));
            const std::uint64_t to = std::max(from, Text().OffsetOfUnit(Clamp(endOffset)));
            Hooks().select(from, to);
            Hooks().replace(ToDocumentBytes(text));
        });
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
        if (t == QAccessible::Value) return Copied(0, Text().Doc().Size());
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.editable = !Hooks().readOnly();
        s.readOnly = Hooks().readOnly();
        s.multiLine = true;
        s.selectableText = true;
        return s;
    }

    void selection(int index, int* start, int* end) const override {
        *start = *end = 0;
        if (index != 0 || !HasSelection()) return;
        *start = Units(Hooks().selection().first);
        *end = Units(Hooks().selection().second);
    }
    int selectionCount() const override { return HasSelection() ? 1 : 0; }
    void addSelection(int start, int end) override { Select(start, end); }
    void removeSelection(int) override { Hooks().select(Hooks().caret(), Hooks().caret()); }
    void setSelection(int, int start, int end) override { Select(start, end); }
    int cursorPosition() const override { return Units(Hooks().caret()); }
    void setCursorPosition(int position) override { Place(Text().OffsetOfUnit(Clamp(position))); }
    QString text(int start, int end) const override {
        const std::uint64_t from = Text().OffsetOfUnit(Clamp(start)), to = Text().OffsetOfUnit(Clamp(end));
        return Copied(from, std::max(from, to));
    }
    int characterCount() const override { return Units(Text().Doc().Size()); }
    QRect characterRect(int offset) const override {
        const std::uint64_t at = Text().OffsetOfUnit(Clamp(offset));
        QRect r = Hooks().caretBox(at);
        const std::uint64_t next = Text().OffsetOfUnit(Clamp(offset + 1));
        const QRect n = Hooks().caretBox(next);
        if (n.top() == r.top() && n.left() > r.left()) r.setRight(n.left() - 1);
        return QRect(Hooks().viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    int offsetAtPoint(const QPoint& point) const override {
        return Units(Hooks().hit(Hooks().viewport()->mapFromGlobal(point)));
    }
    void scrollToSubstring(int start, int) override { Place(Text().OffsetOfUnit(Clamp(start))); }
    QString attributes(int offset, int* start, int* end) const override {
        *start = offset;
        *end = offset + 1;
        return {};
    }

private:
    // The view's text and hooks, asked for each time: the view makes them
    // anew when it is given another document, the interface stays.
    const AccessibleText& Text() const { return *AccessibleText::Of(object()); }
    const AccessibleHooks& Hooks() const { return Text().hooks; }
    bool HasSelection() const {
        const auto [from, to] = Hooks().selection();
        return from != to;
    }
    void Place(std::uint64_t at) { Hooks().select(at, at); }
    void Select(int start, int end) { Hooks().select(Text().OffsetOfUnit(Clamp(start)), Text().OffsetOfUnit(Clamp(end))); }
    int Units(std::uint64_t offset) const { return AccessibleText::InUnits(Text().UnitsBefore(offset)); }
    std::uint64_t Clamp(int unit) const { return static_cast<std::uint64_t>(std::max(0, unit)); }
    QString Copied(std::uint64_t from, std::uint64_t to) const {
        try {
            core::ReserveIfLarge(3 * (to - from));  // the bytes and their UTF-16
            return FromDocument(Text().Doc().Text(from, to));
        } catch (const std::bad_alloc&) {
            return {};
        }
    }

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
        const auto& d = Text().Doc();
        if (type == QAccessible::NoBoundary) {
            *start = 0;
            *end = characterCount();
            return text(*start, *end);
        }
        const std::uint64_t at = Text().OffsetOfUnit(Clamp(offset));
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
        const std::uint64_t last = std::max(std::min(line + 2, d.BlockCount() - 1), d.LineOf(std::min(d.Size(), at + kNear)));
        std::uint64_t from = std::max(d.LineStart(first), at > kReach ? at - kReach : 0);
        std::uint64_t to = std::min(d.LineStart(last) + d.LineLength(last), at + kReach);
        while (from > 0 && !core::IsLeadByte(d.ByteAt(from))) --from;
        while (to < d.Size() && !core::IsLeadByte(d.ByteAt(to))) ++to;
        Window w;
        w.s = FromDocument(d.Text(from, to));
        const int base = Units(from);
        const QString found = (w.*query)(offset - base, type, start, end);
        if (*start >= 0) *start += base;
        if (*end >= 0) *end += base;
        return found;
    }
};

QAccessibleInterface* MakeAccessible(const QString& key, QObject* object) {
    if (key == QLatin1String("TextView") && object && object->isWidgetType() && AccessibleText::Of(object))
        return new TextViewAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

// A new selection with the caret's place in it, as QWidgetTextControl tells it.
struct SelectionNews : QAccessibleTextSelectionEvent {
    SelectionNews(QObject* view, int from, int to, int caret) : QAccessibleTextSelectionEvent(view, from, to) {
        m_cursorPosition = caret;
    }
};

// Each view's AccessibleText, by the view's object: the main thread's alone.
QHash<const QObject*, const AccessibleText*>& Texts() {
    static QHash<const QObject*, const AccessibleText*> texts;
    return texts;
}

}  // namespace

AccessibleText::AccessibleText(QObject* view, const doc::Document& doc) : view_(view), doc_(doc) {
    Texts().insert(view, this);
}

AccessibleText::~AccessibleText() {
    if (Texts().value(view_) == this) Texts().remove(view_);
}

const AccessibleText* AccessibleText::Of(const QObject* view) { return Texts().value(view); }

void AccessibleText::Install() {
    static const bool registered = [] {
        QAccessible::installFactory(MakeAccessible);
        return true;
    }();
    (void)registered;
}

std::uint64_t AccessibleText::UnitsIn(std::uint64_t from, std::uint64_t to) const {
    std::uint64_t units = 0;
    doc_.ForEachSpan(from, to, [&](std::string_view span) { units += core::Utf16Units(span); });
    return units;
}

// A screen reader asks again and again about the caret's line: both ways
// start from the place last asked about (kept while the text before it
// stays), counting only the bytes between; back from it OffsetOfUnit goes by
// whole lines through the document's line index. A question costs the lines
// between, not the text before.
std::uint64_t AccessibleText::UnitsBefore(std::uint64_t offset) const {
    const std::uint64_t size = doc_.Size();
    offset = std::min(offset, size);
    const UnitMark mark = unitMark_;
    // From the nearest place whose units are known: the mark, the start, or
    // the end once the whole text's units are.
    const std::uint64_t fromMark = offset >= mark.offset ? offset - mark.offset : mark.offset - offset;
    const std::uint64_t fromEnd = totalUnits_ ? size - offset : UINT64_MAX;
    std::uint64_t units = 0;
    if (fromEnd < fromMark && fromEnd < offset) {
        units = *totalUnits_ - UnitsIn(offset, size);
    } else if (offset >= mark.offset) {
        units = mark.units + UnitsIn(mark.offset, offset);
    } else if (fromMark < offset) {
        units = mark.units - UnitsIn(offset, mark.offset);
    } else {
        units = UnitsIn(0, offset);
    }
    unitMark_ = {offset, units};
    if (offset == size) totalUnits_ = units;
    return units;
}

int AccessibleText::InUnits(std::uint64_t units) {
    return static_cast<int>(std::min<std::uint64_t>(units, std::numeric_limits<int>::max()));
}

std::uint64_t AccessibleText::OffsetOfUnit(std::uint64_t unit) const {
    // Back by lines from the mark, or from the end when that is nearer,
    // until a line starts at or before the unit.
    UnitMark from = unitMark_;
    const std::uint64_t fromMark = unit >= from.units ? unit - from.units : from.units - unit;
    if (totalUnits_ && unit <= *totalUnits_ && *totalUnits_ - unit < fromMark) from = {doc_.Size(), *totalUnits_};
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
            if (core::IsLeadByte(c)) {
                if (units >= unit) {
                    done = true;
                    return;
                }
                units += static_cast<std::uint64_t>(core::Utf16UnitsAt(c));
            }
            ++offset;
        }
    });
    unitMark_ = {offset, units};
    return offset;
}

// As QPlainTextEdit tells a screen reader of a change: an insert, a removal
// or both at once, in UTF-16 units, with the text that came and the text that
// went. A change larger than kAccessibleText is told by the caret event
// alone: a reader re-reads what it needs through the text interface, and no
// copy of a huge text is made.
void AccessibleText::Changed(const doc::Change& change, std::optional<std::uint64_t> caret) {
    if (change.offset < unitMark_.offset) unitMark_ = {};
    constexpr std::uint64_t kAccessibleText = std::uint64_t{16} << 20;
    if (totalUnits_) {
        // A large change (a load) is counted again only when asked.
        if (change.added > kAccessibleText || change.removed > kAccessibleText ||
            (change.removed > 0 && !change.forEachRemoved)) {
            totalUnits_.reset();
        } else {
            std::uint64_t gone = 0;
            if (change.removed > 0)
                change.forEachRemoved([&gone](std::string_view span) { gone += core::Utf16Units(span); });
            *totalUnits_ = *totalUnits_ - gone + UnitsIn(change.offset, change.offset + change.added);
        }
    }
    if (!QAccessible::isActive()) return;
    if (change.added > kAccessibleText || change.removed > kAccessibleText) {
        if (caret) TellCaret(*caret, *caret, *caret, false);
        return;
    }
    const int at = InUnits(UnitsBefore(change.offset));
    QString removed;
    if (change.removed > 0 && change.forEachRemoved) {
        std::string bytes;
        bytes.reserve(change.removed);
        change.forEachRemoved([&bytes](std::string_view span) { bytes += span; });
        removed = FromDocument(bytes);
    }
    const QString added = change.added ? FromDocument(doc_.Text(change.offset, change.offset + change.added)) : QString();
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
        QAccessibleTextInsertEvent told(view_, at, added);
        QAccessible::updateAccessibility(&told);
    } else if (added.isEmpty()) {
        QAccessibleTextRemoveEvent told(view_, at, removed);
        QAccessible::updateAccessibility(&told);
    } else {
        QAccessibleTextUpdateEvent told(view_, at, removed, added);
        QAccessible::updateAccessibility(&told);
    }
}

void AccessibleText::TellCaret(std::uint64_t caret, std::uint64_t selectionFrom, std::uint64_t selectionTo,
                               bool selectionChanged) const {
    if (!QAccessible::isActive()) return;
    const int units = InUnits(UnitsBefore(caret));
    if (selectionChanged) {
        const int from = InUnits(UnitsBefore(selectionFrom));
        const int to = InUnits(UnitsBefore(selectionTo));
        SelectionNews told(view_, from, to, units);
        QAccessible::updateAccessibility(&told);
    }
    QAccessibleTextCursorEvent told(view_, units);
    QAccessible::updateAccessibility(&told);
}
