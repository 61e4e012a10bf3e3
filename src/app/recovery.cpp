#include "app/recovery.h"

#include <QGuiApplication>
#include <QCursor>
#include <QTimer>
#include <QWidget>
#include <unistd.h>

#include <algorithm>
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

// A text of the document's kept as where its bytes are, not as a view per
// span (a CR LF file's text has one a line, 16 bytes each): ranges of the
// present text, moved along by each change since, and the views of what a
// change took out of them (as many as the change had, and valid as spans are).
struct Part {
    bool live = true;
    std::uint64_t from = 0, to = 0;  // live: the range in the present text
    Spans removed;                   // else: the bytes
};
using Parts = std::vector<Part>;

void AddRange(Parts& parts, std::uint64_t from, std::uint64_t to) {
    if (from < to) parts.push_back({true, from, to, {}});
}

// Views of the bytes [a, b) of what the change removed.
Spans RemovedBytes(const doc::Change& change, std::uint64_t a, std::uint64_t b) {
    Spans spans;
    std::uint64_t at = 0;
    change.forEachRemoved([&](std::string_view s) {
        const std::uint64_t start = at, end = at + s.size();
        at = end;
        const std::uint64_t x = std::max(a, start), y = std::min(b, end);
        if (x < y) spans.push_back(s.substr(x - start, y - x));
    });
    return spans;
}

// The parts after a change of the present text: the ranges behind it move,
// what it removed of them is kept as views, what it added is not theirs.
void Follow(Parts& parts, const doc::Change& change) {
    const std::uint64_t o = change.offset, end = change.offset + change.removed;
    Parts out;
    out.reserve(parts.size() + 2);
    for (Part& p : parts) {
        if (!p.live || p.to <= o || p.from == p.to) {  // (an empty one: hashed already)
            out.push_back(std::move(p));
        } else if (p.from >= end) {
            out.push_back({true, p.from + change.added - change.removed, p.to + change.added - change.removed, {}});
        } else {
            AddRange(out, p.from, std::min(p.to, o));
            const std::uint64_t a = std::max(p.from, o), b = std::min(p.to, end);
            if (a < b) out.push_back({false, 0, 0, RemovedBytes(change, a - o, b - o)});
            if (p.to > end) AddRange(out, o + change.added, p.to + change.added - change.removed);
        }
    }
    parts = std::move(out);
}

// Calls sink with the parts' bytes in order, up to `most` bytes of them
// (the rest stays in `parts`); returns the bytes given.
template <typename Sink>
std::uint64_t Drain(const doc::Document& d, Parts& parts, std::size_t& next, std::uint64_t most, Sink&& sink) {
    std::uint64_t given = 0;
    while (next < parts.size() && given < most) {
        Part& p = parts[next];
        if (p.live) {
            const std::uint64_t to = p.from + std::min(p.to - p.from, most - given);
            d.ForEachSpan(p.from, to, sink);
            given += to - p.from;
            p.from = to;
            if (p.from < p.to) break;
        } else {
            for (const std::string_view s : p.removed) {
                sink(s);
                given += s.size();
            }
            p.removed = {};
        }
        ++next;
    }
    return given;
}

// The parts' bytes as spans, for the writer to read.
Spans Resolve(const doc::Document& d, Parts& parts) {
    Spans spans;
    std::size_t next = 0;
    Drain(d, parts, next, UINT64_MAX, [&spans](std::string_view s) { spans.push_back(s); });
    return spans;
}

// Bytes of a large base hashed at a time in the window's idle time.
constexpr std::uint64_t kHashStep = std::uint64_t{8} << 20;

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
    Spans added;  // Edit: the added bytes
    // Begin: the base text; Rebase: the new text. Turned into spans only
    // when the writer gets a copy; a base that is only summed up (a large
    // text read from its file) is hashed a step at a time in the window's
    // idle time, never held as spans.
    Parts text;
    std::uint64_t size = 0;  // Begin: the base's bytes
    std::size_t next = 0;    // Begin: the first part not hashed yet
    std::uint64_t hashed = 0;
    journal::Hasher hasher;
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
        AddRange(all.text, 0, doc_.Size());
        pending_.push_back(std::move(all));
        active_ = true;
        ScheduleHandOff();
    }
}

RecoveryJournal::~RecoveryJournal() {
    doc_.Unsubscribe(subscription_);
    if (keep_) {
        // Killed by the user: everything goes in, made durable as the writer ends.
        HandOff(true);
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
            AddRange(begin.text, 0, change.offset);
            if (change.removed > 0) begin.text.push_back({false, 0, 0, RemovedBytes(change, 0, change.removed)});
            AddRange(begin.text, change.offset + change.added, doc_.Size());
            begin.size = doc_.Size() - change.added + change.removed;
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
            Pending& begin = pending_.front();
            begin.file.clear();
            begin.text.clear();
            begin.size = begin.hashed = 0;
            begin.next = 0;
            begin.hasher = journal::Hasher();
        } else {
            pending_.clear();
        }
    } else {
        // The texts still waiting for the writer are where they were before it.
        for (Pending& p : pending_)
            if (p.kind != Pending::Kind::Edit) Follow(p.text, change);
    }
    // After a write that failed, the journal goes on from the whole text.
    if (whole || std::exchange(resync_, false)) {
        Pending rebase(Pending::Kind::Rebase);
        AddRange(rebase.text, 0, doc_.Size());
        pending_.push_back(std::move(rebase));
    } else {
        Pending edit(Pending::Kind::Edit);
        edit.offset = change.offset;
        edit.removed = change.removed;
        AddSpans(doc_, change.offset, change.offset + change.added, edit.added);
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
    QTimer::singleShot(0, this, [this] { HandOff(false); });
}

void RecoveryJournal::HandOff(bool all) {
    handOffQueued_ = false;
    // The writer reads the spans on its thread; they hold until the text's
    // next load, before which Changed waits for it.
    std::size_t handed = 0;
    for (; handed < pending_.size(); ++handed) {
        Pending& p = pending_[handed];
        switch (p.kind) {
        case Pending::Kind::Begin:
            if (p.file.empty() || p.size <= kCopyLimit) {
                writer_.Begin(std::move(p.header), {p.file, p.stamp, 0, 0, std::nullopt}, Resolve(doc_, p.text), true);
                break;
            }
            // A step at a time, so that typing goes on meanwhile; what
            // comes after the base waits for it.
            p.hashed += Drain(doc_, p.text, p.next, all ? UINT64_MAX : kHashStep,
                              [&p](std::string_view s) { p.hasher.Add(s); });
            if (p.next < p.text.size()) {
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(handed));
                if (handed > 0) writing_ = true;
                ScheduleHandOff();
                return;
            }
            writer_.Begin(std::move(p.header), {p.file, p.stamp, p.hashed, p.hasher.Digest(), std::nullopt});
            break;
        case Pending::Kind::Edit:
            writer_.Add(p.offset, p.removed, std::move(p.added));
            break;
        case Pending::Kind::Rebase:
            writer_.Rebase(Resolve(doc_, p.text));
            break;
        }
    }
    if (handed > 0) writing_ = true;
    pending_.clear();
}

void RecoveryJournal::Flush(bool durable) {
    HandOff(true);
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
