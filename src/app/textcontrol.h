// The editor view's input, as QWidgetTextControl is QPlainTextEdit's: the
// key map and the edit commands (typing, deleting, clipboard, undo), the
// context menu and input methods. It edits the document and moves the caret,
// and reaches the widget only through its hooks (texthooks.h); the view
// forwards its key, menu and input-method events here.
#pragma once

#include <QVariant>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/caret.h"
#include "core/document.h"

class QContextMenuEvent;
class QInputMethodEvent;
class QKeyEvent;
class QMenu;
class QMimeData;
class CaretMoves;
class TextLayoutCache;
class TextScroll;
struct TextHooks;

// What a key does, by the platform's bindings of the standard keys.
struct KeyCommand {
    enum Action {
        None,
        Undo, Redo, Cut, Copy, Paste, SelectAll,
        Left, Right, WordLeft, WordRight, Up, Down, LineStart, LineEnd, DocStart, DocEnd, PageDown, PageUp,
        DeletePreviousWord, DeleteNextWord, DeletePrevious, DeleteNext, DeleteEndOfLine,
        InsertParagraph, InsertLineSeparator,
    };
    Action action = None;
    bool select = false;  // a move that keeps the anchor
    bool operator==(const KeyCommand& o) const { return action == o.action && select == o.select; }
};

class TextControl {
public:
    TextControl(doc::Document& doc, Caret& caret, TextLayoutCache& layouts, const CaretMoves& moves, TextScroll& scroll,
                const TextHooks& hooks)
        : doc_(doc), caret_(caret), layouts_(layouts), moves_(moves), scroll_(scroll), hooks_(hooks) {}

    // What the view's properties set.
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool on) { readOnly_ = on; }
    bool TabChangesFocus() const { return tabChangesFocus_; }
    void SetTabChangesFocus(bool on) { tabChangesFocus_ = on; }
    // Overwrite mode: what is typed takes the place of the characters at
    // the caret, within the line.
    bool Overwrite() const { return overwrite_; }
    void SetOverwrite(bool on) { overwrite_ = on; }
    // Where the character at `offset` ends, the one typing over it takes;
    // `offset` itself at the line's end (before its LF, or its CR LF).
    std::uint64_t OverwrittenEnd(std::uint64_t offset) const;

    // Caret moves: brought into view, told once.
    void MoveCaret(std::uint64_t to, bool keepAnchor, bool keepX = false);
    void SetSelection(std::uint64_t anchor, std::uint64_t position);  // never inside a character
    void PageUpDown(bool down, bool keepAnchor);

    // The command of a key, None for text to type (or nothing).
    static KeyCommand CommandOf(const QKeyEvent* e);
    // Whether an editable view keeps a key from the window's shortcuts.
    bool KeepsKey(const QKeyEvent* e) const;
    void KeyPress(QKeyEvent* e);

    void Undo();
    void Redo();
    void Cut();
    // False when the selection could not be copied (memory ran out: reported).
    bool Copy();
    void Paste();
    void SelectAll();
    void DeleteSelected();
    QMimeData* MimeDataFromSelection() const;
    static bool CanInsert(const QMimeData* source);
    void InsertFromMimeData(const QMimeData* source);
    // A selection is the X11 selection, where the platform has one.
    void SetXSelection() const;
    QMenu* StandardContextMenu();
    void ContextMenu(QContextMenuEvent* e);

    void InputMethod(QInputMethodEvent* e);
    // None for what the widget answers itself.
    std::optional<QVariant> InputMethodQuery(Qt::InputMethodQuery query) const;

    // Edits. The changes of an edit of the view are one group of the
    // document's and leave the caret alone; the edit sets it once it is done
    // (EndEdit), and the caret tells it when the group ends.
    class Edit {
    public:
        explicit Edit(TextControl& c);

    private:
        Caret::Edit edit_;
    };
    bool InEdit() const;
    void EndEdit(std::uint64_t caret, bool hadSelection);
    void ReplaceSelection(std::string_view bytes, doc::EditKind kind);
    void RemoveRange(std::uint64_t from, std::uint64_t to, doc::EditKind kind);
    // An edit that removes text and then inserts: what it found, so that if
    // the insert runs out of memory TakeBack brings the removed text, the
    // Modified flag and the caret back, leaving nothing of it to redo.
    struct Before {
        bool modified;
        std::uint64_t anchor, position;
    };
    Before Remember() const;
    void TakeBack(const Before& before);

private:
    bool RunShortcut(const KeyCommand& c, const QKeyEvent* e);
    bool RunMove(const KeyCommand& c);
    bool RunEdit(const KeyCommand& c);  // deleting and line breaks
    void DeleteEndOfLine();
    bool Type(const QKeyEvent* e);
    void TypeOver(const QString& text);
    void StepHistory(std::optional<doc::Range> (doc::Document::*step)());

    doc::Document& doc_;
    Caret& caret_;
    TextLayoutCache& layouts_;
    const CaretMoves& moves_;
    TextScroll& scroll_;
    const TextHooks& hooks_;
    bool readOnly_ = false;
    bool tabChangesFocus_ = false;
    bool overwrite_ = false;
};
