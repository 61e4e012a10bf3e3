// The editor's text view: a scroll area over doc::Document that lays out only
// what is on screen. It behaves as QPlainTextEdit does for keys, mouse,
// clipboard, undo, input methods and accessibility, over a text of any size.
#pragma once

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QPoint>
#include <QString>
#include <QTextLayout>
#include <QUrl>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/caret.h"
#include "app/caretmoves.h"
#include "app/fieldpaint.h"
#include "app/textlayout.h"
#include "app/textaccessible.h"
#include "app/textcontrol.h"
#include "app/texthooks.h"
#include "app/textmouse.h"
#include "app/textscroll.h"
#include "core/document.h"

class QMenu;
class QPainter;
class QMimeData;

class TextView : public QAbstractScrollArea {
    Q_OBJECT
    Q_PROPERTY(bool tabChangesFocus READ tabChangesFocus WRITE setTabChangesFocus)
    Q_PROPERTY(bool readOnly READ isReadOnly WRITE setReadOnly)
    Q_PROPERTY(bool overwriteMode READ overwriteMode WRITE setOverwriteMode NOTIFY overwriteModeChanged)
    Q_PROPERTY(LineWrapMode lineWrapMode READ lineWrapMode WRITE setLineWrapMode)

public:
    enum LineWrapMode { NoWrap, WidgetWidth };
    Q_ENUM(LineWrapMode)

    // A long block is laid out in segments of about this many bytes.
    static constexpr std::uint64_t kSegment = TextLayoutCache::kSegment;

    explicit TextView(QWidget* parent = nullptr);
    ~TextView() override;

    // The document shown: the view's own until it is given one, which it
    // borrows, as QPlainTextEdit::setDocument: the document must outlive
    // the view, or be replaced first (nullptr gives the view a new one of
    // its own). The caret goes to the start.
    doc::Document& document() { return *doc_; }
    const doc::Document& document() const { return *doc_; }
    void setDocument(doc::Document* doc);

    // What the window's layout sets; the view always wraps at its width.
    bool tabChangesFocus() const { return tabChangesFocus_; }
    void setTabChangesFocus(bool on) {
        tabChangesFocus_ = on;
        r_->control.SetTabChangesFocus(on);
    }
    bool isReadOnly() const { return readOnly_; }
    void setReadOnly(bool on);
    // Overwrite mode, toggled by Insert: typing replaces the character at
    // the caret, drawn as a block over it. Off when the view is made.
    bool overwriteMode() const { return overwrite_; }
    void setOverwriteMode(bool on);
    LineWrapMode lineWrapMode() const { return WidgetWidth; }
    void setLineWrapMode(LineWrapMode) {}
    int maximumBlockCount() const { return 0; }  // no limit

    // Caret and selection, as byte offsets into the document's text.
    std::uint64_t cursorPosition() const { return r_->caret.Position(); }
    std::uint64_t anchorPosition() const { return r_->caret.Anchor(); }
    bool hasSelection() const { return r_->caret.HasSelection(); }
    std::uint64_t selectionStart() const { return r_->caret.SelectionStart(); }
    std::uint64_t selectionEnd() const { return r_->caret.SelectionEnd(); }
    void setSelection(std::uint64_t anchor, std::uint64_t position);
    void setCursorPosition(std::uint64_t position) { setSelection(position, position); }
    // Scrolls the caret's row to the middle of the view, as far as the
    // text's start and end let it (QPlainTextEdit::centerCursor).
    void centerCursor();
    std::string selectedBytes() const;
    // Puts bytes in place of the selection, as a paste does (one undo step).
    void replaceSelection(std::string_view bytes);
    // The selection as the clipboard gets it: every character as it is.
    QString selectedText() const;

    // Where the caret is drawn, in viewport coordinates.
    QRect cursorRect() const;
    QWidget* textViewport() const { return viewport(); }
    QRect cursorRect(std::uint64_t offset) const;
    // The byte offset a point of the viewport stands for.
    std::uint64_t offsetAt(QPoint point) const;
    // The first block shown and the visual row within it that is at the top.
    std::uint64_t firstVisibleBlock() const { return r_->scroll.Current().block; }
    // Visual rows of a block's layout, when it is laid out (on screen).
    std::optional<int> visualRows(std::uint64_t block) const;
    bool cursorVisibleNow() const { return caretOn_; }
    // Whether the record fields are marked: the text looked like a record
    // file when it was loaded.
    bool fieldMarksShown() const { return r_->fields.On(); }
    // The message of the field mark at a point of the viewport, if any.
    std::optional<QString> fieldTipAt(QPoint point) const;
    // Highlights every occurrence of needle (bytes of the text) on screen;
    // an empty one highlights nothing.
    void setFindHighlight(std::string needle, bool matchCase);
    const std::string& findHighlight() const { return r_->matches.Needle(); }
    // Pieces laid out since the last change of the text or width (for tests
    // that check nothing off screen is laid out).
    std::size_t laidOutPieces() const { return r_->layouts.LaidOutCount(); }

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    QMenu* createStandardContextMenu(QPoint position);
    QMimeData* createMimeDataFromSelection() const;
    bool canInsertFromMimeData(const QMimeData* source) const;
    void insertFromMimeData(const QMimeData* source);
    // What a drop does with its text at `at`, in one undo step: inserts it,
    // and for a move within the view (the dropped text is the selection)
    // removes the selection too. False when there is nothing to do.
    bool dropText(std::uint64_t at, std::string_view bytes, bool moveSelection);


    // For the accessibility interface: characters are UTF-16 units.
    std::uint64_t unitsBefore(std::uint64_t offset) const { return r_->access.UnitsBefore(offset); }
    std::uint64_t offsetOfUnit(std::uint64_t unit) const { return r_->access.OffsetOfUnit(unit); }

public slots:
    void undo();
    void redo();
    void cut();
    void copy();
    void paste();
    void selectAll();
    void deleteSelected();

signals:
    void cursorPositionChanged();
    void selectionChanged();
    void overwriteModeChanged(bool on);
    // Local files were dropped on the view: they are for the window to open,
    // not text to insert.
    void filesDropped(const QList<QUrl>& files);

protected:
    bool event(QEvent* e) override;
    bool viewportEvent(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void changeEvent(QEvent* e) override;
    void timerEvent(QTimerEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;
    void inputMethodEvent(QInputMethodEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dragLeaveEvent(QDragLeaveEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    using Laid = TextLayoutCache::Laid;

    // event() and viewportEvent() inside the catch of everything they throw.
    bool Event(QEvent* e);
    bool ViewportEvent(QEvent* e);

    void OnChange(const doc::Change& change);
    // Rows (y, height) of each piece on screen, from the top.
    template <typename F>
    void ForEachShown(F&& f) const;

    void PaintMarks(QPainter& painter, const Laid& l, qreal y) const;
    FieldPaint::Preedit PreeditIn(const Laid& l) const;
    void RestartBlink();
    // The caret's news, whoever moved it: brings it into view, restarts the
    // blink, repaints, tells assistive technology and input methods, and
    // emits the public signals.
    void CaretTold(const Caret::News& news);


    // The rooms over one document, built again when the view is given
    // another.
    struct Rooms {
        Rooms(doc::Document& doc, TextView& view);
        // The caret, the selection and the pre-edit.
        Caret caret;
        // The layouts of what is shown, where the caret goes in them, and
        // which of them is at the top.
        TextLayoutCache layouts;
        CaretMoves moves;
        TextScroll scroll;
        // The record fields marked on the lines shown.
        FieldPaint fields;
        MatchPaint matches;
        // What assistive technology hears of the text, the caret and the
        // selection.
        AccessibleText access;
        // What the rooms below ask of the widget.
        TextHooks hooks;
        // Keys, edit commands and input methods.
        TextControl control;
        // Mouse selections, and drag and drop.
        TextMouse mouse;
    };
    void Attach(doc::Document& doc);

    std::unique_ptr<doc::Document> own_;  // the document of its own, until it is given one
    doc::Document* doc_ = nullptr;
    int subscription_ = -1;
    bool readOnly_ = false;
    bool tabChangesFocus_ = false;
    bool overwrite_ = false;
    QBasicTimer blink_;
    bool caretOn_ = false;
    std::unique_ptr<Rooms> r_;

    // The last selection converted for the clipboard, until the text or the
    // selection changes.
    struct SelectionText {
        std::uint64_t from = 0, to = 0;
        QString text;
    };
    mutable std::optional<SelectionText> selectionText_;

    // Where a drag would drop its text, while one is over the view.
    std::optional<std::uint64_t> dropCaret_;
};
