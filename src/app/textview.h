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

#include "app/caretmoves.h"
#include "app/fieldpaint.h"
#include "app/textlayout.h"
#include "app/textaccessible.h"
#include "app/textcontrol.h"
#include "app/textmouse.h"
#include "core/document.h"

class QMenu;
class QPainter;
class QMimeData;

class TextView : public QAbstractScrollArea {
    Q_OBJECT
    Q_PROPERTY(bool tabChangesFocus READ tabChangesFocus WRITE setTabChangesFocus)
    Q_PROPERTY(bool readOnly READ isReadOnly WRITE setReadOnly)
    Q_PROPERTY(LineWrapMode lineWrapMode READ lineWrapMode WRITE setLineWrapMode)

public:
    enum LineWrapMode { NoWrap, WidgetWidth };
    Q_ENUM(LineWrapMode)

    // A long block is laid out in segments of about this many bytes.
    static constexpr std::uint64_t kSegment = TextLayoutCache::kSegment;

    explicit TextView(QWidget* parent = nullptr);
    ~TextView() override;

    doc::Document& document() { return doc_; }
    const doc::Document& document() const { return doc_; }

    // What the window's layout sets; the view always wraps at its width.
    bool tabChangesFocus() const { return tabChangesFocus_; }
    void setTabChangesFocus(bool on) { tabChangesFocus_ = on; }
    bool isReadOnly() const { return readOnly_; }
    void setReadOnly(bool on);
    LineWrapMode lineWrapMode() const { return WidgetWidth; }
    void setLineWrapMode(LineWrapMode) {}
    int maximumBlockCount() const { return 0; }  // no limit

    // Caret and selection, as byte offsets into the document's text.
    std::uint64_t cursorPosition() const { return pos_; }
    std::uint64_t anchorPosition() const { return anchor_; }
    bool hasSelection() const { return pos_ != anchor_; }
    std::uint64_t selectionStart() const { return std::min(pos_, anchor_); }
    std::uint64_t selectionEnd() const { return std::max(pos_, anchor_); }
    void setSelection(std::uint64_t anchor, std::uint64_t position);
    void setCursorPosition(std::uint64_t position) { setSelection(position, position); }
    std::string selectedBytes() const;
    // Puts bytes in place of the selection, as a paste does (one undo step).
    void replaceSelection(std::string_view bytes);
    // The selection as the clipboard gets it: every character as it is.
    QString selectedText() const;

    // Where the caret is drawn, in viewport coordinates.
    QRect cursorRect() const;
    QRect cursorRect(std::uint64_t offset) const;
    // The byte offset a point of the viewport stands for.
    std::uint64_t offsetAt(QPoint point) const;
    // The first block shown and the visual row within it that is at the top.
    std::uint64_t firstVisibleBlock() const { return top_.block; }
    // Visual rows of a block's layout, when it is laid out (on screen).
    std::optional<int> visualRows(std::uint64_t block) const;
    bool cursorVisibleNow() const { return caretOn_; }
    // Whether the record fields are marked: the text looked like a record
    // file when it was loaded.
    bool fieldMarksShown() const { return fields_.On(); }
    // The message of the field mark at a point of the viewport, if any.
    std::optional<QString> fieldTipAt(QPoint point) const;
    // Highlights every occurrence of needle (bytes of the text) on screen;
    // an empty one highlights nothing.
    void setFindHighlight(std::string needle, bool matchCase);
    const std::string& findHighlight() const { return matches_.Needle(); }
    // Pieces laid out since the last change of the text or width (for tests
    // that check nothing off screen is laid out).
    std::size_t laidOutPieces() const { return layouts_.LaidOutCount(); }

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    QMenu* createStandardContextMenu(QPoint position);
    QMimeData* createMimeDataFromSelection() const;
    bool canInsertFromMimeData(const QMimeData* source) const;
    void insertFromMimeData(const QMimeData* source);
    // What a drop does with its text at `at`, in one undo step: inserts it,
    // and for a move within the view (the dropped text is the selection)
    // removes the selection too. False when there is nothing to do.
    bool dropText(std::uint64_t at, std::string_view bytes, bool moveSelection);

    // The display form of a block's bytes: marks for what Qt would hide.
    static QString DisplayText(std::string_view utf8);
    // Bytes for the document from text of a clipboard or a key: every CR LF,
    // CR and LF one break; a lone surrogate '?'.
    static std::string ToDocumentBytes(QStringView text);

    // For the accessibility interface: characters are UTF-16 units.
    std::uint64_t unitsBefore(std::uint64_t offset) const { return access_.UnitsBefore(offset); }
    std::uint64_t offsetOfUnit(std::uint64_t unit) const { return access_.OffsetOfUnit(unit); }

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
    using Piece = TextLayoutCache::Piece;
    using Laid = TextLayoutCache::Laid;
    struct Top {
        std::uint64_t block = 0, seg = 0;
        int row = 0;
        bool operator==(const Top& o) const { return block == o.block && seg == o.seg && row == o.row; }
    };
    using Move = CaretMoves::Move;

    // Pieces, layouts and caret moves, under the names the view uses.
    Piece MakePiece(std::uint64_t block, std::uint64_t seg) const { return layouts_.MakePiece(block, seg); }
    Piece PieceAt(std::uint64_t offset) const { return layouts_.PieceAt(offset); }
    std::optional<Piece> Next(const Piece& p) const { return layouts_.Next(p); }
    std::optional<Piece> Prev(const Piece& p) const { return layouts_.Prev(p); }
    std::uint64_t SegmentCount(std::uint64_t block) const { return layouts_.SegmentCount(block); }
    Laid& Layout(const Piece& p) const { return layouts_.Layout(p); }
    qreal PieceHeight(const Piece& p) const { return layouts_.PieceHeight(p); }
    int RowCursor(const Laid& l, const QTextLine& line, qreal x) const { return layouts_.RowCursor(l, line, x); }
    Qt::LayoutDirection BlockDirection(std::uint64_t block, bool isolates) const {
        return layouts_.BlockDirection(block, isolates);
    }
    void DropLayouts() { layouts_.DropLayouts(); }
    // Up and Down aim at the remembered x, when there is one.
    std::uint64_t Moved(std::uint64_t from, Move move) const { return moves_.Moved(from, move, x_); }
    std::uint64_t NextCursor(std::uint64_t from, QTextLayout::CursorMode mode) const { return moves_.NextCursor(from, mode); }
    std::uint64_t PrevCursor(std::uint64_t from, QTextLayout::CursorMode mode) const { return moves_.PrevCursor(from, mode); }
    std::pair<std::uint64_t, std::uint64_t> WordAt(std::uint64_t offset) const { return moves_.WordAt(offset); }
    qreal CaretX(std::uint64_t offset) const { return moves_.CaretX(offset); }
    void MoveCaret(std::uint64_t to, bool keepAnchor, bool keepX = false);

    void OnChange(const doc::Change& change);

    // Scrolling.
    void UpdateScrollBar();
    std::uint64_t UnitOfTop(const Top& t) const;
    Top TopOfUnit(std::uint64_t unit) const;
    std::uint64_t ValueOfTop(const Top& t) const;  // the scroll bar's value for a top
    Top TopOfValue(std::uint64_t value) const;
    void SetTop(Top t);
    // Where the text stands above the viewport's top edge: the rows of the
    // top piece above the top row (less the top margin at the text's start),
    // for a top and for the current one with its fraction of a pixel.
    qreal RowOffset(const Top& t) const;
    qreal VerticalOffset() const { return RowOffset(top_) + fracture_; }
    // The y of piece `to` from the top of piece `from`, measured as far as two
    // screens; beyond that an estimate.
    qreal PieceY(const Piece& from, const Piece& to) const;
    // The top has moved from `from` to top_: keep the fraction of a pixel the
    // scroll left over.
    void TopMoved(const Top& from);
    void ScrollRows(int rows);
    bool ScrollRowDown(Top& t) const;
    bool ScrollRowUp(Top& t) const;
    void ClampTop();
    // Measures the scroll range again: the largest top, maxTop_.
    void AdjustRange();
    // After a change, or after the last change of an edit: measures the
    // range again when the rows changed in number, and keeps the top in it.
    void SettleRange();
    // Before a change reaches the layouts: whether it may change the rows in
    // number, and the rows of the block it changes, for CheckRows.
    void NoteRowsChange(const doc::Change& change, bool whole);
    void CheckRows();
    bool RangeKnown() const { return rangeValid_ && maxTop_.block < lines_; }
    void EnsureVisible(std::uint64_t offset);
    // The top of the caret's row at `offset`, measured as EnsureVisible does.
    qreal CaretTop(std::uint64_t offset) const;
    void PageUpDown(bool down, bool keepAnchor);
    // The scroll of a PgDn or PgUp; caretY, the caret's height on screen to
    // aim at, becomes the view's bottom or top at the text's end or start.
    void ScrollPageDown(qreal& caretY);
    void ScrollPageUp(qreal& caretY);
    // Rows (y, height) of each piece on screen, from the top.
    template <typename F>
    void ForEachShown(F&& f) const;

    void PaintMarks(QPainter& painter, const Laid& l, qreal y) const;
    FieldPaint::Preedit PreeditIn(const Laid& l) const;
    void RestartBlink();
    void EmitCursorChange(std::uint64_t oldPos, std::uint64_t oldAnchor);

    doc::Document doc_;
    int subscription_ = -1;
    std::uint64_t lines_ = 1;  // the document's blocks, kept from its changes
    std::uint64_t pos_ = 0, anchor_ = 0;
    qreal x_ = -1;  // the caret's remembered x for Up/Down; < 0: take it from the caret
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
    // Consecutive PgUp and PgDn keep the caret at the height it had before
    // the first, in the viewport; any other caret move forgets it.
    std::optional<qreal> pageY_;
    bool tabChangesFocus_ = false;
    bool readOnly_ = false;
    bool settingScroll_ = false;
    std::size_t barPieces_ = 0;  // laid-out pieces when the scroll bar was last set

    // The layouts of what is shown, and where the caret goes in them.
    TextLayoutCache layouts_;
    CaretMoves moves_;
    // The record fields marked on the lines shown.
    FieldPaint fields_{doc_};
    MatchPaint matches_{doc_};

    QBasicTimer blink_;
    bool caretOn_ = false;
    // The input method's pre-edit text at the caret, the caret's place in it
    // (hidden when the input method says so) and its formats, counted from
    // its start.
    QString preedit_;
    int preeditCursor_ = 0;
    bool preeditCaretHidden_ = false;
    QList<QTextLayout::FormatRange> preeditFormats_;

    // What assistive technology hears of the text, the caret and the selection.
    AccessibleText access_{this, doc_};
    // Keys, edit commands and input methods.
    friend class TextControl;
    TextControl control_{*this};
    // Mouse selections, and drag and drop.
    friend class TextMouse;
    TextMouse mouse_{*this, control_};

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
