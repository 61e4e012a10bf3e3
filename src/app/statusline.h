// The status line at the window's foot: where the caret stands, in the
// record rules' own unit (the byte of the line), the record field under it
// and what the sort would say of it, the selection's size in bytes, the
// overwrite mode; and F8 and Shift+F8, which go through the lines the sort
// would reject. It only observes the view: every caret move, whoever made
// it, and every change of the text make it read the caret again, once, when
// the events in hand are done; it never reads more of the text than the
// head of the caret's line.
#pragma once

#include <QStatusBar>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/progress.h"

class StatusText;
class TextView;
namespace doc {
class Document;
}
namespace records {
class RejectedLines;
}

class StatusLine : public QStatusBar {
    Q_OBJECT

public:
    // How the window runs work over the whole text: as one of its commands,
    // a long one under the busy cursor with its progress. False when it
    // would not run it now.
    using Runner = std::function<bool(const std::function<void(const core::Progress&)>& work)>;

    // The view shows `document`, which must outlive the status line.
    StatusLine(TextView& view, doc::Document& document, Runner run, QWidget* parent = nullptr);
    ~StatusLine() override;

    // What the line says, brought up to date first.
    QString text();
    // F8 (forward) and Shift+F8: the next (previous) line after (before) the
    // caret that the sort would reject, going on from the other end.
    void GoToRejected(bool backward);

    // While a large file opens, the view shows another document (its head)
    // and the line says `note` alone; empty: as before.
    void SetOpening(const QString& note);

public slots:
    // The view's overwrite mode: ЗАМ.
    void SetOverwrite(bool on);

private:
    // An update once the events in hand are done: many moves, one reading.
    void Schedule();
    void Update();
    // The caret's field and the sort's word on it, as " · "-joined parts.
    void AddField(QStringList& parts, std::uint64_t line, std::uint64_t column) const;

    TextView& view_;
    doc::Document& doc_;
    Runner run_;
    StatusText* shown_;
    QTimer update_;
    int subscription_ = -1;
    bool overwrite_ = false;
    bool off_ = false;  // PROJECT1_NO_STATUS_LINE: for benchmarks, it never reads
    // What the last F8 said; kept until the caret moves again.
    QString note_;
    QString opening_;
    // Made at the first F8: a user who never presses it pays nothing.
    std::unique_ptr<records::RejectedLines> rejected_;
};
