// The editor's caret, as a QTextCursor is QPlainTextEdit's, with no widget:
// the place and the anchor of the selection, the x that Up and Down aim at,
// the height PgUp and PgDn keep, the word or line a double or triple click
// chose, and the input method's pre-edit at the caret. It follows the
// document's changes, whoever makes them, and tells each move once: when
// the move is done, or when the document's group of changes ends.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTextLayout>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/document.h"

class Caret : public QObject {
    Q_OBJECT

public:
    // What a move told.
    struct News {
        enum Kind {
            Moved,     // set by the view (keys, mouse, setSelection)
            Followed,  // moved by a change the view did not make, at or before the caret
            Edited,    // set by an edit of the view when it was done
        };
        Kind kind = Moved;
        std::uint64_t oldPosition = 0, oldAnchor = 0;  // before the first change told here
        bool hadSelection = false;                     // Edited: the edit took a selection away
    };
    // The input method's text at the caret, not yet in the document: the
    // caret's place in it (hidden when the input method says so) and its
    // formats, counted from its start.
    struct Preedit {
        QString text;
        int cursor = 0;
        bool caretHidden = false;
        QList<QTextLayout::FormatRange> formats;
    };
    using Span = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

    explicit Caret(doc::Document& doc, QObject* parent = nullptr);
    ~Caret() override;

    std::uint64_t Position() const { return pos_; }
    std::uint64_t Anchor() const { return anchor_; }
    bool HasSelection() const { return pos_ != anchor_; }
    std::uint64_t SelectionStart() const { return std::min(pos_, anchor_); }
    std::uint64_t SelectionEnd() const { return std::max(pos_, anchor_); }
    // The place, for whoever reads it whenever it lays out the pre-edit.
    const std::uint64_t& PositionRef() const { return pos_; }

    // Setting the place tells nothing by itself: a Move (or an Edit) around
    // it tells.
    void SetPosition(std::uint64_t at) { pos_ = at; }
    void SetAnchor(std::uint64_t at) { anchor_ = at; }
    void Set(std::uint64_t anchor, std::uint64_t position) { anchor_ = anchor, pos_ = position; }
    // The remembered x for Up and Down; < 0: take it from the caret.
    qreal X() const { return x_; }
    void SetX(qreal x) { x_ = x; }
    // Consecutive PgUp and PgDn keep the caret at the height it had before
    // the first, in the viewport; any other caret move forgets it.
    const std::optional<qreal>& PageY() const { return pageY_; }
    void SetPageY(std::optional<qreal> y) { pageY_ = y; }
    Preedit& preedit() { return preedit_; }
    const Preedit& preedit() const { return preedit_; }
    // The word of the last double click and the line of the last triple
    // click (start, end): Shift+clicks and drags extend by words or lines
    // from them until a click elsewhere; changes move them as they move the
    // caret. Empty ones count as none.
    Span& ClickedWord() { return word_; }
    Span& ClickedLine() { return line_; }

    // A move of the view's: told once when the outermost is done (after the
    // document's group, when one is open).
    class Move {
    public:
        explicit Move(Caret& c);
        ~Move();
        Move(const Move&) = delete;
        Move& operator=(const Move&) = delete;

    private:
        Caret& c_;
    };
    // An edit of the view's: the document's changes within it are one group,
    // and they leave the caret alone (only within the text) until the edit
    // sets it (EditDone); it is told once the group ends.
    class Edit {
    public:
        explicit Edit(Caret& c);
        ~Edit();
        Edit(const Edit&) = delete;
        Edit& operator=(const Edit&) = delete;

    private:
        Caret& c_;
        doc::ChangeGroup group_;
    };
    bool InEdit() const { return edits_ > 0; }
    void EditDone(std::uint64_t at, bool hadSelection);

signals:
    void told(const Caret::News& news);

private:
    void Changed(const doc::Change& change);
    void Edge(doc::GroupEdge edge);
    void Tell(const News& news);

    doc::Document& doc_;
    int subscription_ = -1;
    std::uint64_t pos_ = 0, anchor_ = 0;
    qreal x_ = -1;
    std::optional<qreal> pageY_;
    Preedit preedit_;
    Span word_, line_;
    int moves_ = 0, edits_ = 0;
    std::uint64_t movedFrom_ = 0, movedAnchor_ = 0;  // of the outermost Move
    std::optional<News> pending_;                     // told when the document's group ends
};
