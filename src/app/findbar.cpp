#include "app/findbar.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <chrono>
#include <optional>
#include <string>

#include "app/displaytext.h"
#include "app/failures.h"
#include "app/textview.h"
#include "core/document.h"
#include "core/search.h"

namespace {
// A selection longer than this is no text to look for.
constexpr std::uint64_t kLongestTaken = 1000;
// "k из n" is counted only as far as is cheap: so many matches, or so long.
constexpr std::uint64_t kMostCounted = 10000;
constexpr std::chrono::milliseconds kLongestCounting{50};

QToolButton* ArrowButton(QStyle::StandardPixmap icon, const QString& name, const QString& key) {
    auto* button = new QToolButton;
    button->setIcon(button->style()->standardIcon(icon));
    button->setAutoRaise(true);
    button->setToolTip(QStringLiteral("%1 (%2)").arg(name, key));
    button->setAccessibleName(name);
    return button;
}

// The note as a notification, named by its text.
class NoteAccessible : public QAccessibleWidget {
public:
    explicit NoteAccessible(QWidget* note) : QAccessibleWidget(note, QAccessible::Notification) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return static_cast<const QLabel*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* MakeNoteAccessible(const QString& key, QObject* object) {
    if (key == QLatin1String("FindNote") && object && object->isWidgetType())
        return new NoteAccessible(static_cast<QWidget*>(object));
    return nullptr;
}
}  // namespace

FindBar::FindBar(TextView& view, Runner run, QWidget* parent)
    : QWidget(parent), view_(view), doc_(view.document()), run_(std::move(run)), field_(new QLineEdit),
      replacement_(new QLineEdit), matchCase_(new QCheckBox),
      previous_(ArrowButton(QStyle::SP_ArrowUp, QStringLiteral("Предыдущее совпадение"), QStringLiteral("Shift+F3"))),
      next_(ArrowButton(QStyle::SP_ArrowDown, QStringLiteral("Следующее совпадение"), QStringLiteral("F3"))),
      close_(ArrowButton(QStyle::SP_TitleBarCloseButton, QStringLiteral("Закрыть"), QStringLiteral("Esc"))),
      replaceOne_(new QPushButton(QStringLiteral("Заменить"))),
      replaceAll_(new QPushButton(QStringLiteral("Заменить все"))),
      replaceLabel_(new QLabel(QStringLiteral("Заменить на:"))), count_(new QLabel), note_(new FindNote) {
    static const bool noteRole = [] {
        QAccessible::installFactory(MakeNoteAccessible);
        return true;
    }();
    (void)noteRole;
    setObjectName(QStringLiteral("FindBar"));
    auto* grid = new QGridLayout(this);
    auto* label = new QLabel(QStringLiteral("Найти:"));
    label->setBuddy(field_);
    replaceLabel_->setBuddy(replacement_);
    field_->setMinimumWidth(300);
    replacement_->setMinimumWidth(300);
    field_->setAccessibleName(QStringLiteral("Найти"));
    replacement_->setAccessibleName(QStringLiteral("Заменить на"));
    matchCase_->setText(QStringLiteral("Учитывать регистр"));
    auto* findRow = new QHBoxLayout;
    findRow->addWidget(previous_);
    findRow->addWidget(next_);
    findRow->addWidget(matchCase_);
    findRow->addWidget(count_);
    findRow->addWidget(note_);
    findRow->addStretch(1);
    findRow->addWidget(close_);
    auto* replaceRow = new QHBoxLayout;
    replaceRow->addWidget(replaceOne_);
    replaceRow->addWidget(replaceAll_);
    replaceRow->addStretch(1);
    grid->addWidget(label, 0, 0);
    grid->addWidget(field_, 0, 1);
    grid->addLayout(findRow, 0, 2);
    grid->addWidget(replaceLabel_, 1, 0);
    grid->addWidget(replacement_, 1, 1);
    grid->addLayout(replaceRow, 1, 2);
    grid->setColumnStretch(2, 1);
    field_->installEventFilter(this);
    replacement_->installEventFilter(this);
    // A search that fails is reported, not thrown back into the line edit.
    connect(field_, &QLineEdit::textEdited, this, [this] { Guarded("search", [this] { Find(origin_, false); }); });
    connect(matchCase_, &QCheckBox::toggled, this, [this] { Guarded("search", [this] { Find(origin_, false); }); });
    connect(previous_, &QToolButton::clicked, this, [this] { Guarded("search", [this] { FindNext(true); }); });
    connect(next_, &QToolButton::clicked, this, [this] { Guarded("search", [this] { FindNext(false); }); });
    connect(close_, &QToolButton::clicked, this, [this] { Close(); });
    connect(replaceOne_, &QPushButton::clicked, this, [this] { Guarded("replace", [this] { ReplaceCurrent(); }); });
    connect(replaceAll_, &QPushButton::clicked, this, [this] { Guarded("replace", [this] { ReplaceAll(); }); });
    // Esc anywhere in the window: a shortcut of the bar's, so only while it shows.
    new QShortcut(QKeySequence(Qt::Key_Escape), this, [this] { Close(); }, Qt::WindowShortcut);
    // The origin moves with the text, as a caret does; a count of the text
    // before is no count of it now.
    subscription_ = doc_.Subscribe([this](const doc::Change& change) {
        origin_ = doc::PlaceAfter(origin_, change);
        if (!count_->text().isEmpty()) {
            count_->clear();
            field_->setAccessibleDescription(note_->text());
        }
    });
    // The fields first, then what acts on them, then the bar's own buttons.
    setTabOrder(field_, replacement_);
    setTabOrder(replacement_, replaceOne_);
    setTabOrder(replaceOne_, replaceAll_);
    setTabOrder(replaceAll_, matchCase_);
    setTabOrder(matchCase_, previous_);
    setTabOrder(previous_, next_);
    setTabOrder(next_, close_);
    Show(false);
    hide();
}

FindBar::~FindBar() { doc_.Unsubscribe(subscription_); }

QString FindBar::note() const { return note_->text(); }
QString FindBar::countText() const { return count_->text(); }
bool FindBar::replacing() const { return !replacement_->isHidden(); }

std::string FindBar::Needle() const { return ToDocumentBytes(field_->text()); }

void FindBar::Open() { Show(false); }
void FindBar::OpenReplace() { Show(true); }

void FindBar::Show(bool replacing) {
    if (view_.hasSelection() && view_.selectionEnd() - view_.selectionStart() <= kLongestTaken) {
        const std::string selected = view_.selectedBytes();
        if (selected.find('\n') == std::string::npos) field_->setText(QString::fromUtf8(selected));
    }
    for (QWidget* w : {static_cast<QWidget*>(replaceLabel_), static_cast<QWidget*>(replacement_),
                       static_cast<QWidget*>(replaceOne_), static_cast<QWidget*>(replaceAll_)})
        w->setVisible(replacing);
    // A view that may not be changed is not changed from here either.
    replaceOne_->setEnabled(!view_.isReadOnly());
    replaceAll_->setEnabled(!view_.isReadOnly());
    origin_ = view_.selectionStart();
    SetNote({});
    count_->clear();
    const bool wasHidden = isHidden();
    show();
    field_->setFocus(Qt::ShortcutFocusReason);
    field_->selectAll();
    Highlight();
    // The field's focus is told again once the bar is laid out and shown:
    // told only while it appears, a screen reader may miss it (a bar that
    // showed before is known to it by then).
    if (wasHidden && !announced_ && QAccessible::isActive()) {
        QTimer::singleShot(0, this, [this] {
            if (!field_->hasFocus()) return;
            announced_ = true;
            QAccessibleEvent focus(field_, QAccessible::Focus);
            QAccessible::updateAccessibility(&focus);
        });
    }
}

void FindBar::FindNext(bool backward) {
    if (field_->text().isEmpty()) return Open();
    // Shown before Find, since Highlight passes an empty needle while the bar is hidden.
    if (!isVisible()) show();
    Find(backward ? view_.selectionStart() : view_.selectionEnd(), backward);
    origin_ = view_.selectionStart();
}

void FindBar::Close() {
    hide();
    view_.setFindHighlight({}, true);
    view_.setFocus(Qt::OtherFocusReason);
}

void FindBar::Highlight() { view_.setFindHighlight(isVisible() ? Needle() : std::string(), matchCase_->isChecked()); }

void FindBar::SetNote(const QString& text) {
    note_->setText(text);
    // Hidden while empty: a notification showing with the bar is spoken, an
    // empty one as the bare word "notification".
    const bool told = !note_->isHidden();
    note_->setVisible(!text.isEmpty());
    TellNotes(note_, told);
}

void FindBar::TellNotes(QLabel* changed, bool showAgain) {
    // The field names the notes as its description, and a note is an alert
    // of its own: heard while the focus stays in the field. Orca 43 hears
    // neither under Qt 6.4 (whose description changes carry the object, not
    // the text, and whose alerts reach no reader): a note is also told as a
    // notification showing, which it speaks.
    QStringList notes;
    for (const QLabel* label : {static_cast<QLabel*>(note_), count_})
        if (!label->text().isEmpty()) notes << label->text();
    field_->setAccessibleDescription(notes.join(QStringLiteral(", ")));
    if (!changed->text().isEmpty() && QAccessible::isActive()) {
        QAccessibleEvent alert(changed, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
        // A note that comes into view is told by its showing; one already in
        // view shows once more.
        if (changed == note_ && showAgain && note_->isVisible()) {
            QAccessibleEvent shown(note_, QAccessible::ObjectShow);
            QAccessible::updateAccessibility(&shown);
        }
    }
}

void FindBar::Count(std::uint64_t matchAt) {
    const search::Count counted =
        search::CountMatches(doc_, Needle(), matchCase_->isChecked(), matchAt, kMostCounted,
                             std::chrono::steady_clock::now() + kLongestCounting);
    const QString total = QString::number(counted.total) + (counted.complete ? QString() : QStringLiteral("+"));
    count_->setText(QStringLiteral("%1 из %2").arg(counted.ordinal ? QString::number(*counted.ordinal)
                                                                    : QStringLiteral("?"),
                                                  total));
    TellNotes(count_);
}

void FindBar::Find(std::uint64_t from, bool backward) {
    Highlight();
    note_->clear();
    note_->hide();
    count_->clear();
    const std::string needle = Needle();
    if (needle.empty()) {
        SetNote({});
        view_.setCursorPosition(origin_);
        return;
    }
    const search::Options options{backward, matchCase_->isChecked(), true};
    std::optional<search::Match> match;
    bool finished = false;
    const bool ran = run_(QStringLiteral("Поиск"), [&](const core::Progress& progress) {
        match = search::Find(doc_, needle, from, options, progress);
        finished = true;
    });
    if (!ran || !finished) return SetNote({});  // not now, or stopped
    if (!match) {
        // Nothing of a text that is not there stays selected.
        view_.setCursorPosition(origin_);
        SetNote(QStringLiteral("Не найдено"));
        return;
    }
    // The selection first: a reader speaks it, then the note over it.
    view_.setSelection(match->offset, match->offset + needle.size());
    if (match->wrapped)
        SetNote(backward ? QStringLiteral("Поиск продолжен с конца") : QStringLiteral("Поиск продолжен с начала"));
    Count(match->offset);
}

void FindBar::ReplaceCurrent() {
    const std::string needle = Needle();
    if (needle.empty() || view_.isReadOnly()) return;
    if (!isVisible()) show();
    const std::uint64_t from = view_.selectionStart(), to = view_.selectionEnd();
    // Only a match is replaced: with none selected, this finds the next.
    if (to - from == needle.size()) {
        const std::string selected = view_.selectedBytes();
        const bool same = matchCase_->isChecked() ? selected == needle
                                                  : search::FoldCase(selected) == search::FoldCase(needle);
        if (same) view_.replaceSelection(ToDocumentBytes(replacement_->text()));
    }
    // With no match left the caret stays behind the last replacement.
    origin_ = view_.selectionEnd();
    Find(origin_, false);
    origin_ = view_.selectionStart();
}

void FindBar::ReplaceAll() {
    const std::string needle = Needle();
    if (needle.empty() || view_.isReadOnly()) return;
    if (!isVisible()) show();
    Highlight();
    note_->clear();
    note_->hide();
    count_->clear();
    const std::string replacement = ToDocumentBytes(replacement_->text());
    std::optional<search::Replacement> done;
    // The new text is built aside and put in place only when whole: a
    // Cancel meanwhile leaves the text, its history and Modified alone.
    // Put in place, it is one edit: one undo step, one change told.
    run_(QStringLiteral("Замена"), [&](const core::Progress& progress) {
        search::Replacement r = search::ReplaceAll(doc_, needle, replacement, matchCase_->isChecked(), progress);
        if (r.count > 0) {
            doc_.Replace(r.from, r.to - r.from, r.bytes);
            view_.setCursorPosition(r.from + r.bytes.size());
        }
        done = std::move(r);
    });
    if (!done) return SetNote({});  // not now, or stopped
    if (done->count == 0) return SetNote(QStringLiteral("Не найдено"));
    origin_ = view_.selectionStart();
    SetNote(QStringLiteral("Заменено: %1").arg(done->count));
}

bool FindBar::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == field_ || watched == replacement_) && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            if (watched == replacement_) Guarded("replace", [&] { ReplaceCurrent(); });
            else Guarded("search", [&] { FindNext(key->modifiers() & Qt::ShiftModifier); });
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            Close();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
