// The find bar under the editor: finds as the user types, from the caret;
// Enter and F3 find the next, Shift+Enter and Shift+F3 the previous, going
// on from the other end with a note; Esc gives the editor its focus back with
// the match selected. Finding only selects: the text, its undo history and
// the Modified flag stay as they are. Ctrl+H opens it with a second field
// for what replaces the match: one at a time, or all at once as one edit.
#pragma once

#include <QLabel>
#include <QWidget>
#include <cstdint>
#include <functional>

#include "core/progress.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QToolButton;
class TextView;

namespace doc {
class Document;
}

// A note of the bar ("Не найдено", "Поиск продолжен с начала"): to a screen
// reader a notification, which Orca speaks whenever one shows, wherever the
// focus is. A class of its own, so that its accessible role can be its own.
class FindNote : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;
};

// A bar of the window's client area, under the editor and hidden while
// closed: no toolbar, whose actions would join the window's, and not the
// window's status bar, which has a line of its own.
class FindBar : public QWidget {
    Q_OBJECT

public:
    // How the window runs a search or a replacement: as one of its commands,
    // a long one with its progress under the label. False when it would not
    // run one now.
    using Runner =
        std::function<bool(const QString& label, const std::function<void(const core::Progress&)>& work)>;

    // Works on the view's document as it is now (the bar follows its edits),
    // which must outlive the bar.
    FindBar(TextView& view, Runner run, QWidget* parent = nullptr);
    ~FindBar() override;

    // Ctrl+F: shows the bar, the field focused, holding the selection when
    // the selection is within one line; the replacement's row is hidden.
    void Open();
    // Ctrl+H: the same with the replacement's row.
    void OpenReplace();
    // F3 and Shift+F3 (Enter and Shift+Enter in the field, the arrows'
    // buttons). A closed bar shows again, for its note, the focus left where
    // it is.
    void FindNext(bool backward);
    // Esc, in the field or anywhere in the window while the bar shows, and
    // the close button: hides the bar, the editor focused.
    void Close();
    // Заменить: the match selected is replaced and the next one found (with
    // no match selected, only the next one is found).
    void ReplaceCurrent();
    // Заменить все: every match at once, one undo step and one change; the
    // note says how many.
    void ReplaceAll();

    QLineEdit* field() const { return field_; }
    QLineEdit* replacementField() const { return replacement_; }
    QCheckBox* matchCase() const { return matchCase_; }
    QToolButton* previousButton() const { return previous_; }
    QToolButton* nextButton() const { return next_; }
    QToolButton* closeButton() const { return close_; }
    QPushButton* replaceButton() const { return replaceOne_; }
    QPushButton* replaceAllButton() const { return replaceAll_; }
    QString note() const;
    // "k из n" while a match is selected, else empty.
    QString countText() const;
    // Whether the replacement's row shows.
    bool replacing() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Show(bool replacing);
    // Selects the match found from `from`, or notes that there is none.
    void Find(std::uint64_t from, bool backward);
    void Highlight();
    // The note and the count, also told to a screen reader.
    void SetNote(const QString& text);
    void Count(std::uint64_t matchAt);
    // showAgain: the note was in view already, and is told as showing again.
    void TellNotes(QLabel* changed, bool showAgain = false);
    std::string Needle() const;

    TextView& view_;
    doc::Document& doc_;
    int subscription_;
    Runner run_;
    QLineEdit* field_;
    QLineEdit* replacement_;
    QCheckBox* matchCase_;
    QToolButton *previous_, *next_, *close_;
    QPushButton *replaceOne_, *replaceAll_;
    QLabel* replaceLabel_;
    QLabel* count_;
    FindNote* note_;
    // Where typing searches from: the caret when the bar opened, or the
    // match F3 last found; it moves with the text when text is inserted or
    // removed before it.
    std::uint64_t origin_ = 0;
    bool announced_ = false;
};
