#include "app/statusline.h"

#include <QPainter>
#include <QStringList>
#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "app/textview.h"
#include "core/document.h"
#include "core/fieldmarks.h"
#include "core/records.h"
#include "core/rejectedlines.h"

namespace {
const QString kSeparator = QStringLiteral(" · ");
// The field under a caret further into its line than this is not looked
// for: only a key word that long could hold it, and the line is not read so
// far for every move.
constexpr std::uint64_t kFieldReach = 4096;
}  // namespace

// The line's text, painted and no more: a label would ask the window to lay
// out again whenever its text grew or shrank, on every key.
class StatusText : public QWidget {
public:
    explicit StatusText(QWidget* parent = nullptr) : QWidget(parent) {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setContentsMargins(3, 0, 3, 0);
    }
    const QString& text() const { return text_; }
    void setText(const QString& text) {
        text_ = text;
        update();
    }
    QSize sizeHint() const override { return {0, fontMetrics().height() + 2}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        const QRect r = contentsRect();
        painter.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         fontMetrics().elidedText(text_, Qt::ElideRight, r.width()));
    }

private:
    QString text_;
};

StatusLine::StatusLine(TextView& view, doc::Document& document, Runner run, QWidget* parent)
    : QStatusBar(parent), view_(view), doc_(document), run_(std::move(run)), shown_(new StatusText),
      off_(qEnvironmentVariableIsSet("PROJECT1_NO_STATUS_LINE")) {
    setObjectName(QStringLiteral("StatusLine"));
    setSizeGripEnabled(false);
    addWidget(shown_, 1);
    update_.setSingleShot(true);
    update_.setInterval(0);
    connect(&update_, &QTimer::timeout, this, &StatusLine::Update);
    // A move says so before the note of the F8 that made it is set.
    const auto moved = [this] {
        note_.clear();
        Schedule();
    };
    connect(&view_, &TextView::cursorPositionChanged, this, moved);
    connect(&view_, &TextView::selectionChanged, this, moved);
    // The line count changes also where the caret stays (an undo behind it).
    subscription_ = doc_.Subscribe([this](const doc::Change&) { Schedule(); });
    Update();
}

StatusLine::~StatusLine() { doc_.Unsubscribe(subscription_); }

QString StatusLine::text() {
    if (update_.isActive()) Update();
    return shown_->text();
}

void StatusLine::SetOverwrite(bool on) {
    overwrite_ = on;
    Schedule();
}

void StatusLine::Schedule() {
    if (!update_.isActive() && !off_) update_.start();
}

void StatusLine::SetOpening(const QString& note) {
    opening_ = note;
    Update();
}

void StatusLine::Update() {
    update_.stop();
    if (off_) return;
    if (!opening_.isEmpty()) {
        // The view's caret is in another document meanwhile.
        shown_->setText(opening_);
        setAccessibleName(opening_);
        return;
    }
    const std::uint64_t pos = view_.cursorPosition();
    const std::uint64_t line = doc_.LineOf(pos);
    const std::uint64_t column = pos - doc_.LineStart(line);
    QStringList parts{QStringLiteral("Строка %1 из %2, байт %3").arg(line + 1).arg(doc_.BlockCount()).arg(column + 1)};
    if (view_.fieldMarksShown()) AddField(parts, line, column);
    if (view_.hasSelection())
        parts << QStringLiteral("выделено: %1 байт").arg(view_.selectionEnd() - view_.selectionStart());
    if (overwrite_) parts << QStringLiteral("ЗАМ");
    if (!note_.isEmpty()) parts << note_;
    const QString text = parts.join(kSeparator);
    if (text == shown_->text()) return;
    shown_->setText(text);
    // A screen reader reads the bar by its name (and hears it change).
    setAccessibleName(text);
}

void StatusLine::AddField(QStringList& parts, std::uint64_t line, std::uint64_t column) const {
    if (column >= kFieldReach) return;
    const std::uint64_t start = doc_.LineStart(line);
    // Enough of the line to hold the caret's byte and every score.
    const std::uint64_t take =
        std::min(doc_.LineLength(line), std::max<std::uint64_t>(column + 1, records::kScorePositions[2]));
    const std::string head = doc_.Text(start, start + take);
    const records::FieldMarks marks = records::MarksOf(head);
    if (!marks.shown) return;
    if (column >= marks.keyBegin && column < marks.keyEnd) parts << QStringLiteral("ключевое слово");
    for (std::size_t i = 0; i < marks.scores.size(); ++i) {
        const records::ScoreMark& score = marks.scores[i];
        if (column != score.offset) continue;
        parts << QStringLiteral("оценка %1").arg(i + 1);
        // What the red wave's tooltip says, without the mouse.
        if (!score.valid) parts << QString::fromStdString(score.Message());
    }
}

void StatusLine::GoToRejected(bool backward) {
    run_([this, backward](const core::Progress& progress) {
        if (!rejected_) rejected_ = std::make_unique<records::RejectedLines>(doc_);
        records::RejectedLines& rejected = *rejected_;
        const std::uint64_t from = view_.selectionStart();
        const std::uint64_t line = doc_.LineOf(from);
        // The caret's own line counts when its rejected byte lies after
        // (before) the caret: the one F8 selected last is passed.
        std::optional<records::RejectedLines::Found> found;
        if (backward) {
            found = rejected.Next(line, progress);
            if (!found || found->line != line || found->from >= from) found = rejected.Previous(line, progress);
        } else {
            found = rejected.Next(line, progress);
            if (found && found->line == line && found->from <= from) found = rejected.Next(line + 1, progress);
        }
        QString wrapped;
        if (!found) {
            found = backward ? rejected.Previous(std::numeric_limits<std::uint64_t>::max(), progress)
                             : rejected.Next(0, progress);
            // The find bar's words for going on from the other end.
            if (found)
                wrapped = backward ? QStringLiteral("Поиск продолжен с конца") : QStringLiteral("Поиск продолжен с начала");
        }
        if (!found) {
            note_ = QStringLiteral("ошибок нет");
            Schedule();
            return;
        }
        const std::uint64_t count = rejected.Count(progress);
        // The caret on the rejected byte, which the bar then names; typing
        // replaces it.
        view_.setSelection(found->to, found->from);
        view_.centerCursor();
        view_.setFocus();
        note_ = QStringLiteral("ошибка %1 из %2: %3")
                    .arg(found->ordinal)
                    .arg(count)
                    .arg(QString::fromStdString(found->why.Message()));
        if (!wrapped.isEmpty()) note_ = wrapped + kSeparator + note_;
        Schedule();
    });
}
