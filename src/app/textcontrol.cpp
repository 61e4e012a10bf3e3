#include "app/textcontrol.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QCoreApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QStyleHints>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include "app/displaytext.h"
#include "app/caretmoves.h"
#include "app/failures.h"
#include "app/textlayout.h"
#include "app/texthooks.h"
#include "app/textscroll.h"
#include "core/memorylimit.h"
#include "core/messages.h"
#include "core/utf8.h"

namespace {

// The context menu's texts, translated as the view's.
QString Tr(const char* text) { return QCoreApplication::translate("TextView", text); }

QString ShortcutText(QKeySequence::StandardKey key) {
    if (QCoreApplication::testAttribute(Qt::AA_DontShowShortcutsInContextMenus) ||
        !QGuiApplication::styleHints()->showShortcutsInContextMenus())
        return {};
    const QKeySequence seq(key);
    return seq.isEmpty() ? QString() : u'\t' + seq.toString(QKeySequence::NativeText);
}

// The key map, in the order QWidgetTextControl tries the standard keys: the
// first that matches wins. UnknownKey stands for Backspace, alone or with
// Shift, which is no standard key.
struct Binding {
    QKeySequence::StandardKey key;
    KeyCommand command;
};
using A = KeyCommand;
const Binding kBindings[] = {
    // The platform's bindings, as QPlainTextEdit's: redo is Ctrl+Y only
    // where the desktop says so.
    {QKeySequence::Undo, {A::Undo}}, {QKeySequence::Redo, {A::Redo}}, {QKeySequence::Cut, {A::Cut}},
    {QKeySequence::Copy, {A::Copy}}, {QKeySequence::Paste, {A::Paste}}, {QKeySequence::SelectAll, {A::SelectAll}},
    {QKeySequence::MoveToNextChar, {A::Right}}, {QKeySequence::MoveToPreviousChar, {A::Left}},
    {QKeySequence::SelectNextChar, {A::Right, true}}, {QKeySequence::SelectPreviousChar, {A::Left, true}},
    {QKeySequence::MoveToNextWord, {A::WordRight}}, {QKeySequence::MoveToPreviousWord, {A::WordLeft}},
    {QKeySequence::SelectNextWord, {A::WordRight, true}}, {QKeySequence::SelectPreviousWord, {A::WordLeft, true}},
    {QKeySequence::MoveToNextLine, {A::Down}}, {QKeySequence::MoveToPreviousLine, {A::Up}},
    {QKeySequence::SelectNextLine, {A::Down, true}}, {QKeySequence::SelectPreviousLine, {A::Up, true}},
    {QKeySequence::MoveToStartOfLine, {A::LineStart}}, {QKeySequence::MoveToEndOfLine, {A::LineEnd}},
    {QKeySequence::SelectStartOfLine, {A::LineStart, true}}, {QKeySequence::SelectEndOfLine, {A::LineEnd, true}},
    {QKeySequence::MoveToStartOfDocument, {A::DocStart}}, {QKeySequence::MoveToEndOfDocument, {A::DocEnd}},
    {QKeySequence::SelectStartOfDocument, {A::DocStart, true}}, {QKeySequence::SelectEndOfDocument, {A::DocEnd, true}},
    {QKeySequence::MoveToNextPage, {A::PageDown}}, {QKeySequence::SelectNextPage, {A::PageDown, true}},
    {QKeySequence::MoveToPreviousPage, {A::PageUp}}, {QKeySequence::SelectPreviousPage, {A::PageUp, true}},
    {QKeySequence::DeleteStartOfWord, {A::DeletePreviousWord}}, {QKeySequence::DeleteEndOfWord, {A::DeleteNextWord}},
    {QKeySequence::UnknownKey, {A::DeletePrevious}}, {QKeySequence::Delete, {A::DeleteNext}},
    {QKeySequence::DeleteEndOfLine, {A::DeleteEndOfLine}},
    {QKeySequence::InsertParagraphSeparator, {A::InsertParagraph}},
    {QKeySequence::InsertLineSeparator, {A::InsertLineSeparator}},
};

// The bytes of UTF-8 a text takes, counted without converting it.
std::uint64_t Utf8Bytes(QStringView text) {
    std::uint64_t n = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        n += u < 0x80 ? 1 : u < 0x800 || (u >= 0xD800 && u < 0xE000) ? 2 : 3;  // a pair: 2 + 2
    }
    return n;
}

}  // namespace

// --- keys

KeyCommand TextControl::CommandOf(const QKeyEvent* e) {
    const bool backspace = e->key() == Qt::Key_Backspace && !(e->modifiers() & ~Qt::ShiftModifier);
    for (const Binding& b : kBindings) {
        if (b.key == QKeySequence::UnknownKey ? backspace : e->matches(b.key)) return b.command;
    }
    return {};
}

bool TextControl::KeepsKey(const QKeyEvent* k) const {
    if (readOnly_) return false;
    // The keys an editable QPlainTextEdit keeps from the window's shortcuts
    // (QInputControl::isCommonTextEditShortcut): unmodified or shifted
    // printable keys and editing keys, and a few standard keys by the
    // platform's bindings. Any other key stays a shortcut.
    const Qt::KeyboardModifiers mods = k->modifiers();
    if (mods == Qt::NoModifier || mods == Qt::ShiftModifier || mods == Qt::KeypadModifier) {
        switch (k->key()) {
        case Qt::Key_Return: case Qt::Key_Enter: case Qt::Key_Delete: case Qt::Key_Home: case Qt::Key_End:
        case Qt::Key_Backspace: case Qt::Key_Left: case Qt::Key_Right: case Qt::Key_Up: case Qt::Key_Down:
        case Qt::Key_Tab:
            return true;
        default:
            return k->key() < Qt::Key_Escape;
        }
    }
    static const QKeySequence::StandardKey keys[] = {
        QKeySequence::Copy, QKeySequence::Paste, QKeySequence::Cut, QKeySequence::Redo, QKeySequence::Undo,
        QKeySequence::MoveToNextWord, QKeySequence::MoveToPreviousWord, QKeySequence::MoveToStartOfDocument,
        QKeySequence::MoveToEndOfDocument, QKeySequence::SelectNextWord, QKeySequence::SelectPreviousWord,
        QKeySequence::SelectStartOfLine, QKeySequence::SelectEndOfLine, QKeySequence::SelectStartOfBlock,
        QKeySequence::SelectEndOfBlock, QKeySequence::SelectStartOfDocument, QKeySequence::SelectEndOfDocument,
        QKeySequence::SelectAll};
    return std::any_of(std::begin(keys), std::end(keys), [k](QKeySequence::StandardKey key) { return k->matches(key); });
}

void TextControl::KeyPress(QKeyEvent* e) {
    const KeyCommand c = CommandOf(e);
    bool taken = RunShortcut(c, e) || RunMove(c);
    if (!taken && !readOnly_) {
        // The deleting keys set the column Up and Down aim at to the caret's
        // even when there is nothing to delete, as QWidgetTextControl's do.
        if (e->key() == Qt::Key_Backspace || (c.action >= A::DeletePreviousWord && c.action <= A::DeleteEndOfLine))
            caret_.SetX(-1);
        taken = RunEdit(c) || Type(e);
    }
    e->setAccepted(taken);
    // As QWidgetTextControl after every key it takes but Select All and Copy:
    // a selection the key left is the X11 selection, and the caret is shown.
    // PgUp and PgDn set the X11 selection only when they select.
    if (!taken || c.action == A::SelectAll || c.action == A::Copy) return;
    const bool page = (c.action == A::PageDown || c.action == A::PageUp) && !c.select;
    if (!page) SetXSelection();
    scroll_.EnsureVisible(caret_.Position());
}

bool TextControl::RunShortcut(const KeyCommand& c, const QKeyEvent* e) {
    switch (c.action) {
    case A::Undo: return Undo(), true;
    case A::Redo: return Redo(), true;
    case A::Cut: return Cut(), true;
    case A::Copy: return Copy(), true;
    case A::Paste: {
        // Ctrl+Shift+Insert pastes the X11 selection where there is one.
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (e->key() == Qt::Key_Insert && e->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier) &&
            clipboard->supportsSelection()) {
            if (!readOnly_) InsertFromMimeData(clipboard->mimeData(QClipboard::Selection));
            return true;
        }
        return Paste(), true;
    }
    case A::SelectAll: return SelectAll(), true;
    default: return false;
    }
}

bool TextControl::RunMove(const KeyCommand& c) {
    using M = CaretMoves::Move;
    if (c.action == A::PageDown || c.action == A::PageUp) {
        PageUpDown(c.action == A::PageDown, c.select);
        return true;
    }
    if (c.action < A::Left || c.action > A::DocEnd) return false;
    static constexpr M kMoves[] = {M::Left, M::Right, M::WordLeft, M::WordRight, M::Up,
                                   M::Down, M::LineStart, M::LineEnd, M::DocStart, M::DocEnd};
    M move = kMoves[c.action - A::Left];
    // In a right-to-left line the arrows go by the text's order, as
    // QTextCursor's logical moves: Left to the next character, Ctrl+Left to
    // the next word.
    if (layouts_.BlockDirection(doc_.LineOf(caret_.Position()), false) == Qt::RightToLeft) {
        switch (move) {
        case M::Left: move = M::Right; break;
        case M::Right: move = M::Left; break;
        case M::WordLeft: move = M::WordRight; break;
        case M::WordRight: move = M::WordLeft; break;
        default: break;
        }
    }
    const bool vertical = move == M::Up || move == M::Down;
    if (vertical) {
        // On the first or last row of the text, Up or Down leaves caret and
        // selection alone; with Shift it goes to the text's start or end.
        const auto p = layouts_.PieceAt(caret_.Position());
        const auto& l = layouts_.Layout(p);
        const QTextLine line = l.layout.lineForTextPosition(l.UnitOf(caret_.Position()));
        const int row = line.isValid() ? line.lineNumber() : 0;
        const bool edge = move == M::Up ? !layouts_.Prev(p) && row == 0 : !layouts_.Next(p) && row >= l.layout.lineCount() - 1;
        if (edge) {
            // The caret is still brought into view, as after any move.
            if (c.select) MoveCaret(move == M::Up ? 0 : doc_.Size(), true);
            else scroll_.EnsureVisible(caret_.Position());
            return true;
        }
    }
    if (!c.select && caret_.HasSelection() && (move == M::Left || move == M::Right)) {
        // An arrow ends a selection at its own side (in the text's order).
        MoveCaret(move == M::Left ? caret_.SelectionStart() : caret_.SelectionEnd(), false);
        return true;
    }
    if (vertical && caret_.X() < 0) caret_.SetX(moves_.CaretX(caret_.Position()));
    MoveCaret(moves_.Moved(caret_.Position(), move, caret_.X()), c.select, vertical);
    return true;
}

// --- caret moves

void TextControl::MoveCaret(std::uint64_t to, bool keepAnchor, bool keepX) {
    const Caret::Move move(caret_);
    caret_.SetPosition(to);
    if (!keepAnchor) caret_.SetAnchor(to);
    if (!keepX) caret_.SetX(-1);
    scroll_.EnsureVisible(to);
}

void TextControl::SetSelection(std::uint64_t anchor, std::uint64_t position) {
    const Caret::Move move(caret_);
    // Never inside a character.
    const auto snap = [this](std::uint64_t at) {
        at = std::min(at, doc_.Size());
        while (at > 0 && at < doc_.Size() && !core::IsLeadByte(doc_.ByteAt(at))) --at;
        return at;
    };
    caret_.Set(snap(anchor), snap(position));
    caret_.SetX(-1);
    scroll_.EnsureVisible(caret_.Position());
}

void TextControl::PageUpDown(bool down, bool keepAnchor) {
    // As QPlainTextEdit: scroll by what is shown, then move the caret by rows
    // to the height on screen it had before the first of these keys.
    scroll_.EnsureVisible(caret_.Position());
    if (!caret_.PageY()) caret_.SetPageY(scroll_.CaretTop(caret_.Position()) - scroll_.VerticalOffset());
    const qreal kept = *caret_.PageY();
    qreal lastY = kept;
    if (down) scroll_.ScrollPageDown(lastY);
    else scroll_.ScrollPageUp(lastY);
    lastY += scroll_.VerticalOffset();
    {
        const Caret::Move move(caret_);
        if (caret_.X() < 0) caret_.SetX(moves_.CaretX(caret_.Position()));
        bool moved = false;
        for (;;) {
            const std::uint64_t at = caret_.Position();
            const std::uint64_t next = moves_.Moved(at, down ? CaretMoves::Move::Down : CaretMoves::Move::Up, caret_.X());
            if (next == at) break;
            caret_.SetPosition(next);
            moved = true;
            const qreal y = scroll_.CaretTop(next);
            if (down ? y >= lastY : y <= lastY) break;
        }
        // As QTextCursor: a caret that could not move keeps its selection.
        if (!keepAnchor && moved) caret_.SetAnchor(caret_.Position());
        scroll_.EnsureVisible(caret_.Position());
    }
    caret_.SetPageY(kept);
}

bool TextControl::RunEdit(const KeyCommand& c) {
    using K = doc::EditKind;
    const std::uint64_t pos = caret_.Position();
    // As QTextDocument's undo: only Backspace and Delete of single characters
    // join into one step; a word or a selection removed is a step of its own.
    const bool selection = caret_.HasSelection();
    switch (c.action) {
    case A::DeletePreviousWord:
        if (selection) ReplaceSelection({}, K::Single);
        else RemoveRange(moves_.PrevCursor(pos, QTextLayout::SkipWords), pos, K::Single);
        return true;
    case A::DeleteNextWord:
        if (selection) ReplaceSelection({}, K::Single);
        else RemoveRange(pos, moves_.NextCursor(pos, QTextLayout::SkipWords), K::Single);
        return true;
    case A::DeletePrevious:
        if (selection) {
            ReplaceSelection({}, K::Single);
        } else if (pos > 0) {
            // One code point, as QTextCursor::deletePreviousChar: a combining
            // mark goes alone.
            std::uint64_t from = pos - 1;
            while (from > 0 && !core::IsLeadByte(doc_.ByteAt(from))) --from;
            RemoveRange(from, pos, K::Typing);
        }
        return true;
    case A::DeleteNext:
        if (selection) ReplaceSelection({}, K::Single);
        else RemoveRange(pos, moves_.NextCursor(pos, QTextLayout::SkipCharacters), K::Typing);
        return true;
    case A::DeleteEndOfLine: return DeleteEndOfLine(), true;
    case A::InsertParagraph: return ReplaceSelection("\n", K::Single), true;
    // As QPlainTextEdit: U+2028 inside the line.
    case A::InsertLineSeparator: return ReplaceSelection("\xE2\x80\xA8", K::Typing), true;
    default: return false;
    }
}

void TextControl::DeleteEndOfLine() {
    // Ctrl+K on X11: from the anchor to the end of the line, as
    // QWidgetTextControl does it; before the line's last character of one
    // UTF-16 unit, Right with Shift instead (the character before it in a
    // right-to-left line).
    const std::uint64_t pos = caret_.Position();
    const std::uint64_t block = doc_.LineOf(pos);
    const std::uint64_t end = doc_.LineStart(block) + doc_.LineLength(block);
    std::uint64_t to = end;
    if (pos < end) {
        const auto length = static_cast<std::uint64_t>(core::SequenceLength(static_cast<unsigned char>(doc_.ByteAt(pos))));
        if (pos + length == end && length < 4) {
            const bool rtl = layouts_.BlockDirection(block, false) == Qt::RightToLeft;
            to = moves_.Moved(pos, rtl ? CaretMoves::Move::Left : CaretMoves::Move::Right, caret_.X());
        }
    }
    // The caret moves so, keeping the anchor, and what it selected goes.
    const std::uint64_t from = std::min(caret_.Anchor(), to);
    to = std::max(caret_.Anchor(), to);
    if (from < to) RemoveRange(from, to, doc::EditKind::Single);
    else MoveCaret(from, false);
}

// Text typed: printable characters, and Tab unless it moves the focus.
bool TextControl::Type(const QKeyEvent* e) {
    if ((e->key() == Qt::Key_Tab || e->key() == Qt::Key_Backtab) && tabChangesFocus_) return false;
    const QString text = e->text();
    if (text.isEmpty()) return false;
    const QChar c = text.at(0);
    const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
    bool acceptable = false;
    if (c.category() == QChar::Other_Format) acceptable = true;
    else if (mods == Qt::ControlModifier || mods == (Qt::ShiftModifier | Qt::ControlModifier)) acceptable = false;
    else acceptable = c.isPrint() || c.category() == QChar::Other_PrivateUse ||
                      (c.isHighSurrogate() && text.size() > 1 && text.at(1).isLowSurrogate()) || c == u'\t';
    if (!acceptable) return false;
    if (overwrite_) TypeOver(text);
    else ReplaceSelection(ToDocumentBytes(text), doc::EditKind::Typing);
    return true;
}

std::uint64_t TextControl::OverwrittenEnd(std::uint64_t offset) const {
    const std::uint64_t block = doc_.LineOf(offset);
    const std::uint64_t start = doc_.LineStart(block);
    std::uint64_t end = start + doc_.LineLength(block);
    // A CR LF is the line's one break, as QPlainTextEdit takes it: typing
    // over a record's last character never eats its CR.
    if (end > start && doc_.ByteAt(end - 1) == '\r') --end;
    if (offset >= end) return offset;
    return std::min(moves_.NextCursor(offset, QTextLayout::SkipCharacters), end);
}

// Overwrite mode: as QWidgetTextControl with overwriteMode, the text takes
// the place of a character at the caret for each of its own (a whole
// character, of any number of bytes), and is inserted at the line's end; a
// selection it replaces as usual. One change, in place: a run of typing
// over a field is one undo step, as a run of typed inserts is.
void TextControl::TypeOver(const QString& text) {
    const std::string bytes = ToDocumentBytes(text);
    if (caret_.HasSelection() || bytes.find('\n') != std::string::npos) {
        ReplaceSelection(bytes, doc::EditKind::Typing);
        return;
    }
    if (bytes.empty()) return;
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text);
    const std::uint64_t from = caret_.Position();
    std::uint64_t to = from;
    while (characters.toNextBoundary() > 0) {
        const std::uint64_t next = OverwrittenEnd(to);
        if (next == to) break;
        to = next;
    }
    const Edit edit(*this);
    doc_.Replace(from, to - from, bytes, doc::EditKind::Typing);
    EndEdit(from + bytes.size(), false);
}

// --- edits

TextControl::Edit::Edit(TextControl& c) : edit_(c.caret_) {}

bool TextControl::InEdit() const { return caret_.InEdit(); }

void TextControl::EndEdit(std::uint64_t caret, bool hadSelection) { caret_.EditDone(caret, hadSelection); }

void TextControl::ReplaceSelection(std::string_view bytes, doc::EditKind kind) {
    const std::uint64_t from = caret_.SelectionStart(), to = caret_.SelectionEnd();
    if (from == to && bytes.empty()) return;
    const Edit edit(*this);
    if (from == to) {
        doc_.Insert(from, bytes, kind);
    } else if (bytes.empty()) {
        doc_.Remove(from, to - from, kind);
    } else {
        // One step, and for assistive technology one change, as
        // QPlainTextEdit tells text typed or pasted over a selection.
        hooks_.holdRemoval(true);
        scroll_.BeginChanges();
        doc_.BeginGroup();
        const Before before = Remember();
        bool removed = false;
        try {
            doc_.Remove(from, to - from, doc::EditKind::Single);
            removed = true;
            doc_.Insert(from, bytes, kind);
        } catch (...) {
            doc_.EndGroup();
            scroll_.EndChanges();
            hooks_.holdRemoval(false);
            if (removed) TakeBack(before);  // the selection comes back
            throw;
        }
        doc_.EndGroup();
        scroll_.EndChanges();
        hooks_.holdRemoval(false);
    }
    EndEdit(from + bytes.size(), from != to);
}

TextControl::Before TextControl::Remember() const { return {doc_.Modified(), caret_.Anchor(), caret_.Position()}; }

void TextControl::TakeBack(const Before& before) {
    doc_.Undo();
    doc_.DropRedo();
    if (!before.modified) doc_.SetModified(false);
    caret_.Set(before.anchor, before.position);
}

void TextControl::RemoveRange(std::uint64_t from, std::uint64_t to, doc::EditKind kind) {
    if (from >= to) return;
    const bool hadSelection = caret_.HasSelection();
    const Edit edit(*this);
    doc_.Remove(from, to - from, kind);
    EndEdit(from, hadSelection);
}

// --- clipboard, undo and the context menu

QMimeData* TextControl::MimeDataFromSelection() const {
    // The bytes, then their UTF-16: asked first, as under a cgroup memory
    // that is not there kills rather than fails.
    core::ReserveIfLarge(3 * (caret_.SelectionEnd() - caret_.SelectionStart()));
    auto data = std::make_unique<QMimeData>();
    // Every character as it is: breaks as '\n', U+2028/9 and no-break spaces kept.
    data->setText(hooks_.clipboardText());
    return data.release();
}

bool TextControl::CanInsert(const QMimeData* source) { return source && source->hasText(); }

void TextControl::InsertFromMimeData(const QMimeData* source) {
    // No owner of the clipboard gives no data at all.
    if (readOnly_ || !source || !source->hasText()) return;
    // More than memory holds is no paste: the text stays as it was, and the
    // report says how much it was.
    QString text;
    try {
        text = source->text();
        // Its bytes, the text's copy of them and the journal's.
        core::ReserveIfLarge(3 * Utf8Bytes(text));
        const std::string bytes = ToDocumentBytes(text);
        if (bytes.empty()) return;
        ReplaceSelection(bytes, doc::EditKind::Single);
    } catch (const std::bad_alloc&) {
        ReportFailure(text.isEmpty() ? std::string("paste") : "paste " + core::messages::Amount(Utf8Bytes(text)));
    }
}

bool TextControl::Copy() {
    if (!caret_.HasSelection()) return true;
    try {
        QGuiApplication::clipboard()->setMimeData(MimeDataFromSelection());
    } catch (const std::bad_alloc&) {
        ReportFailure("copy " + core::messages::Amount(caret_.SelectionEnd() - caret_.SelectionStart()));
        return false;
    }
    return true;
}

void TextControl::Cut() {
    if (!caret_.HasSelection() || readOnly_) return;
    // What is not on the clipboard stays in the text.
    if (Copy()) ReplaceSelection({}, doc::EditKind::Single);
}

void TextControl::Paste() {
    if (readOnly_) return;
    InsertFromMimeData(QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard));
}

void TextControl::DeleteSelected() {
    if (caret_.HasSelection() && !readOnly_) ReplaceSelection({}, doc::EditKind::Single);
}

void TextControl::SelectAll() {
    {
        const Caret::Move move(caret_);
        caret_.Set(0, doc_.Size());
        caret_.SetX(-1);
    }
    SetXSelection();
}

void TextControl::Undo() { StepHistory(&doc::Document::Undo); }

void TextControl::Redo() { StepHistory(&doc::Document::Redo); }

// An undo or redo step: one edit, the caret at the end of what it changed.
void TextControl::StepHistory(std::optional<doc::Range> (doc::Document::*step)()) {
    if (readOnly_) return;
    const bool hadSelection = caret_.HasSelection();
    const Edit edit(*this);
    scroll_.BeginChanges();
    std::optional<doc::Range> r;
    try {
        r = (doc_.*step)();
    } catch (...) {
        scroll_.EndChanges();
        throw;
    }
    scroll_.EndChanges();
    if (r) EndEdit(std::min(r->to, doc_.Size()), hadSelection);
}

void TextControl::SetXSelection() const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!caret_.HasSelection() || !clipboard->supportsSelection()) return;
    try {
        clipboard->setMimeData(MimeDataFromSelection(), QClipboard::Selection);
    } catch (const std::bad_alloc&) {
        // A selection too large to copy is still the selection; only a
        // middle click must not paste an older one for it.
        try {
            clipboard->clear(QClipboard::Selection);
        } catch (const std::bad_alloc&) {
        }
    }
}

QMenu* TextControl::StandardContextMenu() {
    auto* menu = new QMenu(hooks_.widget);
    menu->setObjectName(QStringLiteral("qt_edit_menu"));
    // The view's own slots, by name: a menu may outlive these rooms, never
    // the view, its parent.
    const auto Slot = [w = hooks_.widget](const char* name) { return [w, name] { QMetaObject::invokeMethod(w, name); }; };
    QAction* a = nullptr;
    if (!readOnly_) {
        a = menu->addAction(Tr("&Undo") + ShortcutText(QKeySequence::Undo), hooks_.widget, Slot("undo"));
        a->setEnabled(doc_.CanUndo());
        a->setObjectName(QStringLiteral("edit-undo"));
        a = menu->addAction(Tr("&Redo") + ShortcutText(QKeySequence::Redo), hooks_.widget, Slot("redo"));
        a->setEnabled(doc_.CanRedo());
        a->setObjectName(QStringLiteral("edit-redo"));
        menu->addSeparator();
        a = menu->addAction(Tr("Cu&t") + ShortcutText(QKeySequence::Cut), hooks_.widget, Slot("cut"));
        a->setEnabled(caret_.HasSelection());
        a->setObjectName(QStringLiteral("edit-cut"));
    }
    a = menu->addAction(Tr("&Copy") + ShortcutText(QKeySequence::Copy), hooks_.widget, Slot("copy"));
    a->setEnabled(caret_.HasSelection());
    a->setObjectName(QStringLiteral("edit-copy"));
    if (!readOnly_) {
        a = menu->addAction(Tr("&Paste") + ShortcutText(QKeySequence::Paste), hooks_.widget, Slot("paste"));
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        a->setEnabled(CanInsert(data) && !data->text().isEmpty());
        a->setObjectName(QStringLiteral("edit-paste"));
        a = menu->addAction(Tr("Delete"), hooks_.widget, Slot("deleteSelected"));
        a->setEnabled(caret_.HasSelection());
        a->setObjectName(QStringLiteral("edit-delete"));
    }
    menu->addSeparator();
    a = menu->addAction(Tr("Select All") + ShortcutText(QKeySequence::SelectAll), hooks_.widget, Slot("selectAll"));
    a->setEnabled(doc_.Size() > 0);
    a->setObjectName(QStringLiteral("select-all"));
    return menu;
}

void TextControl::ContextMenu(QContextMenuEvent* e) {
    QMenu* menu = StandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(e->globalPos());
}

// --- input methods

void TextControl::InputMethod(QInputMethodEvent* e) {
    if (readOnly_) return e->ignore();
    // As QPlainTextEdit: new input (a commit, a changed pre-edit, a
    // replacement) first takes the selection away, in the same undo step as
    // what it commits; then the input method may select text of the caret's
    // line, and the pre-edit is drawn at the caret with the formats and the
    // caret place it asks for.
    const bool input = !e->commitString().isEmpty() || e->preeditString() != caret_.preedit().text || e->replacementLength() > 0;
    if (!input && e->attributes().isEmpty()) return e->ignore();
    const bool had = !caret_.preedit().text.isEmpty();
    const bool commit = !e->commitString().isEmpty() || e->replacementLength() > 0;
    const bool grouped = commit && input && caret_.HasSelection();
    std::optional<Edit> edit;
    if (input) edit.emplace(*this);  // the selection removed and the commit: one caret
    if (grouped) doc_.BeginGroup();
    // A commit that fails for memory takes back the removal before it too.
    struct Group {
        doc::Document& doc;
        bool open, removed = false;
        ~Group() {
            if (!open) return;
            doc.EndGroup();
            try {
                if (removed) {
                    doc.Undo();
                    doc.DropRedo();
                }
            } catch (...) {
                // Not even that memory: the removal stays, as its own undo step.
            }
        }
    } failed{doc_, grouped};
    if (input && caret_.HasSelection()) {
        ReplaceSelection({}, doc::EditKind::Single);
        failed.removed = true;
    }
    if (commit && overwrite_ && !failed.removed && e->replacementStart() == 0 && e->replacementLength() == 0) {
        // Overwrite mode: a commit types over the text as keys do (where
        // QPlainTextEdit would insert it).
        TypeOver(e->commitString());
    } else if (commit) {
        // The replaced text counts from the caret in UTF-16 units of its piece.
        const auto& l = layouts_.Layout(layouts_.PieceAt(caret_.Position()));
        const int u = l.UnitOf(caret_.Position());
        const int from = std::clamp(u + e->replacementStart(), 0, static_cast<int>(l.text.size()));
        const int to = std::clamp(from + e->replacementLength(), 0, static_cast<int>(l.text.size()));
        caret_.SetAnchor(l.OffsetOf(from));
        caret_.SetPosition(l.OffsetOf(to));
        ReplaceSelection(ToDocumentBytes(e->commitString()), doc::EditKind::Typing);
    }
    if (grouped) doc_.EndGroup();
    failed.open = false;
    edit.reset();
    for (const QInputMethodEvent::Attribute& a : e->attributes()) {
        if (a.type != QInputMethodEvent::Selection) continue;
        const auto& l = layouts_.Layout(layouts_.PieceAt(caret_.Position()));
        const int from = std::clamp(a.start, 0, static_cast<int>(l.text.size()));
        const int to = std::clamp(a.start + a.length, 0, static_cast<int>(l.text.size()));
        SetSelection(l.OffsetOf(from), l.OffsetOf(to));
    }
    if (input) caret_.preedit().text = e->preeditString();
    caret_.preedit().cursor = static_cast<int>(caret_.preedit().text.size());
    caret_.preedit().caretHidden = false;
    caret_.preedit().formats.clear();
    for (const QInputMethodEvent::Attribute& a : e->attributes()) {
        if (a.type == QInputMethodEvent::Cursor) {
            caret_.preedit().cursor = a.start;
            caret_.preedit().caretHidden = a.length == 0;
        } else if (a.type == QInputMethodEvent::TextFormat) {
            const QTextCharFormat f = qvariant_cast<QTextFormat>(a.value).toCharFormat();
            if (f.isValid()) caret_.preedit().formats.append({a.start, a.length, f});
        }
    }
    std::stable_sort(caret_.preedit().formats.begin(), caret_.preedit().formats.end(),
                     [](const QTextLayout::FormatRange& x, const QTextLayout::FormatRange& y) { return x.start < y.start; });
    if (had || !caret_.preedit().text.isEmpty()) {
        layouts_.DropLayouts();
        hooks_.widget->viewport()->update();
    }
    hooks_.microFocus();
    e->accept();
}

std::optional<QVariant> TextControl::InputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
    case Qt::ImEnabled: return !readOnly_;
    // Where the caret is drawn: within the pre-edit, where the input method put it.
    case Qt::ImCursorRectangle: return QRectF(hooks_.caretBox(caret_.Position()).translated(hooks_.widget->viewport()->pos()));
    case Qt::ImAnchorRectangle: return QRectF(hooks_.caretBox(caret_.Anchor()).translated(hooks_.widget->viewport()->pos()));
    case Qt::ImFont: return hooks_.widget->font();
    case Qt::ImHints: return static_cast<int>(Qt::ImhMultiLine);
    case Qt::ImMaximumTextLength: return QVariant();
    case Qt::ImCurrentSelection: return hooks_.clipboardText();
    case Qt::ImAbsolutePosition: return static_cast<qlonglong>(hooks_.units(caret_.Position()));
    default: break;
    }
    // The rest as QPlainTextEdit answers it: of the caret's line (its piece,
    // for a very long one), in UTF-16 units from its start.
    const auto p = layouts_.PieceAt(caret_.Position());
    const auto& l = layouts_.Layout(p);
    const int caret = l.UnitOf(caret_.Position());
    switch (query) {
    case Qt::ImSurroundingText: return FromDocument(doc_.Text(p.start, p.end));
    case Qt::ImCursorPosition: return caret;
    case Qt::ImAnchorPosition: return l.UnitOf(std::clamp(caret_.Anchor(), p.start, p.end));
    case Qt::ImTextBeforeCursor:
    case Qt::ImTextAfterCursor: {
        // As QPlainTextEdit: whole lines on from the caret's until the text
        // has 1024 units (the first piece of a very long line only).
        constexpr std::uint64_t kLongLine = 64 * 1024;
        const bool before = query == Qt::ImTextBeforeCursor;
        QString text = FromDocument(before ? doc_.Text(p.start, caret_.Position()) : doc_.Text(caret_.Position(), p.end));
        for (std::uint64_t b = p.block; text.size() < 1024;) {
            if (before ? b == 0 : b + 1 >= layouts_.Lines()) break;
            b = before ? b - 1 : b + 1;
            const std::uint64_t start = doc_.LineStart(b), end = start + doc_.LineLength(b);
            const std::uint64_t len = std::min(end - start, kLongLine);
            // A long line is cut at a character's start, no part of one kept.
            std::uint64_t from = before ? end - len : start, to = before ? end : start + len;
            while (from < to && !core::IsLeadByte(doc_.ByteAt(from))) ++from;
            while (to < end && to > from && !core::IsLeadByte(doc_.ByteAt(to))) --to;
            const QString line = FromDocument(doc_.Text(from, to));
            text = before ? line + u'\n' + text : text + u'\n' + line;
        }
        return text;
    }
    default: return std::nullopt;
    }
}
