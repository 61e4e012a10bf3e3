#include "app/findbar.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <optional>
#include <string>

#include "app/displaytext.h"
#include "app/failures.h"
#include "app/textview.h"
#include "core/search.h"

namespace {
// A selection longer than this is no text to look for.
constexpr std::uint64_t kLongestTaken = 1000;
}  // namespace

FindBar::FindBar(TextView& view, Runner run, QWidget* parent)
    : QWidget(parent), view_(view), run_(std::move(run)), field_(new QLineEdit), matchCase_(new QCheckBox),
      note_(new QLabel) {
    setObjectName(QStringLiteral("FindBar"));
    auto* row = new QHBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("Найти:"));
    label->setBuddy(field_);
    row->addWidget(label);
    field_->setMinimumWidth(300);
    row->addWidget(field_);
    matchCase_->setText(QStringLiteral("Учитывать регистр"));
    row->addWidget(matchCase_);
    row->addWidget(note_, 1);
    field_->installEventFilter(this);
    // A search that fails is reported, not thrown back into the line edit.
    connect(field_, &QLineEdit::textEdited, this, [this] { Guarded("search", [this] { Find(origin_, false); }); });
    connect(matchCase_, &QCheckBox::toggled, this, [this] { Guarded("search", [this] { Find(origin_, false); }); });
    // Esc anywhere in the window: a shortcut of the bar's, so only while it shows.
    new QShortcut(QKeySequence(Qt::Key_Escape), this, [this] { Close(); }, Qt::WindowShortcut);
    hide();
}

QString FindBar::note() const { return note_->text(); }

void FindBar::Open() {
    if (view_.hasSelection() && view_.selectionEnd() - view_.selectionStart() <= kLongestTaken) {
        const std::string selected = view_.selectedBytes();
        if (selected.find('\n') == std::string::npos) field_->setText(QString::fromUtf8(selected));
    }
    origin_ = view_.selectionStart();
    note_->clear();
    show();
    field_->setFocus(Qt::ShortcutFocusReason);
    field_->selectAll();
    Highlight();
}

void FindBar::FindNext(bool backward) {
    if (field_->text().isEmpty()) return Open();
    if (!isVisible()) show();
    Find(backward ? view_.selectionStart() : view_.selectionEnd(), backward);
    origin_ = view_.selectionStart();
}

void FindBar::Close() {
    hide();
    view_.setFindHighlight({}, true);
    view_.setFocus(Qt::OtherFocusReason);
}

void FindBar::Highlight() {
    view_.setFindHighlight(isVisible() ? ToDocumentBytes(field_->text()) : std::string(),
                           matchCase_->isChecked());
}

void FindBar::Find(std::uint64_t from, bool backward) {
    Highlight();
    note_->clear();
    const std::string needle = ToDocumentBytes(field_->text());
    if (needle.empty()) {
        view_.setCursorPosition(origin_);
        return;
    }
    const search::Options options{backward, matchCase_->isChecked(), true};
    std::optional<search::Match> match;
    bool finished = false;
    const bool ran = run_([&](const core::Progress& progress) {
        match = search::Find(view_.document(), needle, from, options, progress);
        finished = true;
    });
    if (!ran || !finished) return;  // not now, or stopped
    if (!match) {
        // Nothing of a text that is not there stays selected.
        view_.setCursorPosition(origin_);
        note_->setText(QStringLiteral("Не найдено"));
        return;
    }
    if (match->wrapped)
        note_->setText(backward ? QStringLiteral("Поиск продолжен с конца") : QStringLiteral("Поиск продолжен с начала"));
    view_.setSelection(match->offset, match->offset + needle.size());
}

bool FindBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            Guarded("search", [&] { FindNext(key->modifiers() & Qt::ShiftModifier); });
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            Close();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
