#include "app/recovery.h"

#include <QGuiApplication>
#include <QCursor>
#include <QTimer>
#include <QWidget>
#include <unistd.h>

#include <ctime>
#include <new>
#include <utility>

#include "app/dialogs.h"
#include "app/memo.h"
#include "core/document.h"
#include "core/messages.h"

namespace {

std::int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

using Spans = std::vector<std::string_view>;

void AddSpans(const doc::Document& d, std::uint64_t from, std::uint64_t to, Spans& spans) {
    if (from < to) d.ForEachSpan(from, to, [&spans](std::string_view s) { spans.push_back(s); });
}

}  // namespace

// One change on its way to the writer.
struct RecoveryJournal::Pending {
    enum class Kind { Begin, Edit, Rebase };
    explicit Pending(Kind kind) : kind(kind) {}
    Kind kind;
    journal::Header header;  // Begin
    std::string file;        // Begin: the base's file
    core::FileStamp stamp;   // Begin
    std::uint64_t offset = 0, removed = 0;  // Edit
    Spans text;  // Begin: the base text; Edit: the added bytes; Rebase: the new text
};

RecoveryJournal::RecoveryJournal(MemoLines& text, std::string fileName, std::string folder,
                                 journal::Writer::Timing timing)
    : text_(text),
      doc_(text.Text()),
      file_(std::move(fileName)),
      folder_(std::move(folder)),
      writer_(folder_, [this](int err, const std::string& where) { Unprotected(err, where); }, timing) {
    subscription_ = doc_.Subscribe([this](const doc::Change& change) { Changed(change); });
    connect(&text_, &MemoLines::cleaned, this, &RecoveryJournal::Clean);
    cleanStamp_ = core::StampOf(file_);
    if (doc_.Modified()) {
        // Changed already: journaled as a text replaced whole, the one thing
        // known of it.
        Pending begin(Pending::Kind::Begin);
        begin.header = {file_, NowNs(), getpid()};
        pending_.push_back(std::move(begin));
        Pending all(Pending::Kind::Rebase);
        AddSpans(doc_, 0, doc_.Size(), all.text);
        pending_.push_back(std::move(all));
        active_ = true;
        ScheduleHandOff();
    }
}

RecoveryJournal::~RecoveryJournal() {
    doc_.Unsubscribe(subscription_);
    if (keep_) {
        // Killed by the user: everything goes in, made durable as the writer ends.
        HandOff();
    } else if (writing_) {
        // A normal end: nothing is left behind.
        pending_.clear();
        writer_.Discard();
    }
}

void RecoveryJournal::Changed(const doc::Change& change) {
    if (replacing_) return;
    // The whole text replaced (a load, a select-all and paste or delete):
    // what came before is of no use any more.
    const bool whole = change.offset == 0 && change.added == doc_.Size();
    if (!active_) {
        active_ = true;
        Pending begin(Pending::Kind::Begin);
        begin.header = {file_, NowNs(), getpid()};
        if (!whole) {
            // The text before this change: around it, and what it removed.
            begin.file = file_;
            begin.stamp = cleanStamp_;
            AddSpans(doc_, 0, change.offset, begin.text);
            change.forEachRemoved([&begin](std::string_view s) { begin.text.push_back(s); });
            AddSpans(doc_, change.offset + change.added, doc_.Size(), begin.text);
        }
        pending_.push_back(std::move(begin));
    } else if (whole) {
        // A load frees the text it replaces once this returns: the writer
        // must be done with its spans. (Seldom a wait: only while a large
        // paste is still being written.)
        writer_.ReleasePieces();
        // Only the begin stays, emptied: its spans may be of a text that is
        // going now.
        if (!pending_.empty() && pending_.front().kind == Pending::Kind::Begin) {
            pending_.erase(pending_.begin() + 1, pending_.end());
            pending_.front().file.clear();
            pending_.front().text.clear();
        } else {
            pending_.clear();
        }
    }
    // After a write that failed, the journal goes on from the whole text.
    if (whole || std::exchange(resync_, false)) {
        Pending rebase(Pending::Kind::Rebase);
        AddSpans(doc_, 0, doc_.Size(), rebase.text);
        pending_.push_back(std::move(rebase));
    } else {
        Pending edit(Pending::Kind::Edit);
        edit.offset = change.offset;
        edit.removed = change.removed;
        AddSpans(doc_, change.offset, change.offset + change.added, edit.text);
        pending_.push_back(std::move(edit));
    }
    ScheduleHandOff();
}

void RecoveryJournal::Clean() {
    pending_.clear();
    resync_ = false;
    cleanStamp_ = core::StampOf(file_);
    active_ = false;
    // A load that the command declares clean at once (Открыть) never
    // reached the writer: nothing to remove.
    if (!std::exchange(writing_, false)) return;
    writer_.Discard();
}

void RecoveryJournal::ScheduleHandOff() {
    if (handOffQueued_) return;
    handOffQueued_ = true;
    // Once the command or the key that made the change has returned.
    QTimer::singleShot(0, this, [this] { HandOff(); });
}

void RecoveryJournal::HandOff() {
    handOffQueued_ = false;
    if (!pending_.empty()) writing_ = true;
    // The writer reads the spans on its thread; they hold until the text's
    // next load, before which Changed waits for it.
    for (Pending& p : pending_) {
        switch (p.kind) {
        case Pending::Kind::Begin: {
            std::uint64_t size = 0;
            for (const std::string_view s : p.text) size += s.size();
            const bool copy = p.file.empty() || size <= kCopyLimit;
            writer_.Begin(std::move(p.header), {p.file, p.stamp, 0, 0, std::nullopt}, std::move(p.text), copy);
            break;
        }
        case Pending::Kind::Edit:
            writer_.Add(p.offset, p.removed, std::move(p.text));
            break;
        case Pending::Kind::Rebase:
            writer_.Rebase(std::move(p.text));
            break;
        }
    }
    pending_.clear();
}

void RecoveryJournal::Flush(bool durable) {
    HandOff();
    writer_.Flush(durable);
}

std::string RecoveryJournal::Path() { return writer_.Path(); }

void RecoveryJournal::Unprotected(int err, const std::string& folder) {
    // From the writer's thread: said once, in the window's own time.
    QMetaObject::invokeMethod(
        this,
        [this, err, folder] {
            // A journal that is there waits for the whole text (the next
            // change sends it): what it lost cannot be sent as edits.
            if (active_) resync_ = true;
            if (told_) return;
            told_ = true;
            Tell(journal::UnprotectedMessage(folder, err));
        },
        Qt::QueuedConnection);
}

void RecoveryJournal::Tell(const std::string& message) {
    if (window_.dialogs) window_.dialogs->ShowMessage(window_.widget, QString::fromStdString(message));
}

void RecoveryJournal::OfferRecovery() {
    // The window is drawn before a journal is read: a large one takes a while.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    if (window_.widget) window_.widget->repaint();
    int refused = 0;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    std::vector<journal::Orphan> orphans = journal::FindOrphans(folder_, &refused);
    QGuiApplication::restoreOverrideCursor();
    if (refused != 0 && !std::exchange(told_, true))
        Tell(journal::UnprotectedMessage(folder_, refused));
    for (journal::Orphan& orphan : orphans) {
        // Cancel in an error report ends the program: the rest wait for the next start.
        if (window_.terminated && window_.terminated()) break;
        if (window_.runAsCommand) window_.runAsCommand([&] { Offer(orphan); });
    }
    // Those left are let go here (their locks with them), for the next start.
}

void RecoveryJournal::Offer(journal::Orphan& orphan) {
    if (!window_.dialogs) return;
    Dialogs& dialogs = *window_.dialogs;
    if (orphan.unreadable) {
        Tell(core::messages::JournalUnreadable(orphan.path, orphan.contents.problem));
        return;
    }
    const std::string name = orphan.contents.header.currentFile;
    switch (dialogs.AskToRecover(window_.widget, QString::fromStdString(
                                               core::messages::RecoverQuestion(name, orphan.lastChangeNs)))) {
    case Dialogs::SaveAnswer::No:
        journal::Remove(orphan);
        return;
    case Dialogs::SaveAnswer::Cancel:
        return;
    case Dialogs::SaveAnswer::Yes:
        break;
    }
    doc::Document rebuilt;
    journal::Outcome outcome;
    try {
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        outcome = journal::Rebuild(orphan.fd.get(), orphan.contents, rebuilt);
        QGuiApplication::restoreOverrideCursor();
    } catch (const std::bad_alloc&) {
        // Kept for a start with more memory.
        QGuiApplication::restoreOverrideCursor();
        Tell(core::messages::JournalUnreadable(orphan.path, "для него не хватает памяти"));
        return;
    }
    if (outcome == journal::Outcome::FileChanged) {
        // Kept: the file may come back from a backup.
        Tell(core::messages::RecoveryRefused(name, orphan.path));
        return;
    }
    // The recovered text replaces this one as "Открыть" would.
    if (window_.mayReplaceText && !window_.mayReplaceText()) return;
    // The writer lets go of the spans of the text that goes.
    pending_.clear();
    writer_.Discard();
    writer_.ReleasePieces();
    replacing_ = true;
    doc_.TakeText(rebuilt);
    replacing_ = false;
    file_ = name;
    if (window_.recovered) window_.recovered(name);
    text_.SetModified(true);
    // Its changes go on in the journal they came from.
    active_ = true;
    writing_ = true;
    writer_.Adopt(std::move(orphan));
}
