// The find bar under the editor: finds as the user types, from the caret;
// Enter and F3 find the next, Shift+Enter and Shift+F3 the previous, going
// on from the other end with a note; Esc gives the editor its focus back with
// the match selected. Finding only selects: the text, its undo history and
// the Modified flag stay as they are.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>

#include "core/progress.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class TextView;

// A bar of the window's client area, under the editor and hidden while
// closed: no toolbar, whose actions would join the window's, and not the
// window's status bar, which has a line of its own.
class FindBar : public QWidget {
    Q_OBJECT

public:
    // How the window runs a search: as one of its commands, a long one with
    // its progress. False when it would not run one now.
    using Runner = std::function<bool(const std::function<void(const core::Progress&)>& search)>;

    FindBar(TextView& view, Runner run, QWidget* parent = nullptr);

    // Ctrl+F: shows the bar, the field focused, holding the selection when
    // the selection is within one line.
    void Open();
    // F3 and Shift+F3 (Enter and Shift+Enter in the field). A closed bar
    // shows again, for its note, the focus left where it is.
    void FindNext(bool backward);
    // Esc, in the field or anywhere in the window while the bar shows: hides
    // the bar, the editor focused.
    void Close();

    QLineEdit* field() const { return field_; }
    QCheckBox* matchCase() const { return matchCase_; }
    QString note() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Selects the match found from `from`, or notes that there is none.
    void Find(std::uint64_t from, bool backward);
    void Highlight();

    TextView& view_;
    Runner run_;
    QLineEdit* field_;
    QCheckBox* matchCase_;
    QLabel* note_;
    // Where typing searches from: the caret when the bar opened, or the
    // match F3 last found.
    std::uint64_t origin_ = 0;
};
