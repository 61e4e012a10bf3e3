// The recovery journal of the main window's text (core/journal.h): while the
// text has unsaved changes, each change goes to a journal in the state
// folder, written and made durable on a thread of its own; at start, the
// texts of programs that died with unsaved changes are offered back.
//
// The journal is begun by the first change after the text was last clean
// (loaded, saved, or empty at start) and removed when it is clean again, when
// another text replaces it, and at a normal end of the program; it stays when
// the program dies in any other way, "Cancel" in the error report included.
#pragma once

#include <QObject>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/journal.h"

class Dialogs;
class MemoLines;
class QWidget;
namespace doc {
class Document;
struct Change;
}  // namespace doc

// What the journal asks of the window whose text it keeps, filled in by the
// window: where its messages and questions show, its commands, the save
// prompt, and the text brought back.
struct RecoveryWindow {
    QWidget* widget = nullptr;  // the dialogs' parent, drawn before a journal is read
    Dialogs* dialogs = nullptr;
    // Runs work as one of the window's commands (an error is reported as any command's).
    std::function<void(const std::function<void()>&)> runAsCommand;
    // The program was told to end: the journals left wait for the next start.
    std::function<bool()> terminated;
    // The save prompt before another text replaces this one, as Открыть asks it.
    std::function<bool()> mayReplaceText;
    // A recovered text is in place: the file it named is the current file.
    std::function<void(const std::string&)> recovered;
};

class RecoveryJournal : public QObject {
    Q_OBJECT

public:
    // Journals the window's text (its document, told clean by `text`) in
    // `folder` from now on; `fileName`: the current file's.
    RecoveryJournal(MemoLines& text, std::string fileName, std::string folder, journal::Writer::Timing timing = {});
    ~RecoveryJournal() override;
    RecoveryJournal(const RecoveryJournal&) = delete;
    RecoveryJournal& operator=(const RecoveryJournal&) = delete;

    // The window: set before a write can fail or recovery is offered.
    void SetWindow(RecoveryWindow window) { window_ = std::move(window); }
    // The current file, whenever it changes (Открыть, Сохранить как).
    void SetFileName(std::string name) { file_ = std::move(name); }
    // The program ends as if killed (Cancel in the error report): the
    // journal stays.
    void KeepAtEnd() { keep_ = true; }

    // At start: for each journal that a program which died left in the
    // folder, newest first, asks whether to bring its text back; each as a
    // command of the window (an error is reported as any command's).
    void OfferRecovery();

    // For tests: waits until every change so far is written (and durable,
    // when asked); the journal being written, or empty.
    void Flush(bool durable);
    std::string Path();

    // A copy of the text the changes start from is kept in the journal when
    // it is no larger than this (or has no file), so that a file changed or
    // gone since does not lose them; a larger one is taken from its file.
    static constexpr std::uint64_t kCopyLimit = std::uint64_t{1} << 20;

private:
    struct Pending;
    void Changed(const doc::Change& change);
    void Clean();
    void ScheduleHandOff();
    // `all`: at once; else a large base is summed up a step at a time.
    void HandOff(bool all);
    void Offer(journal::Orphan& orphan);
    void Unprotected(int err, const std::string& folder);
    void Tell(const std::string& message);

    RecoveryWindow window_;
    MemoLines& text_;
    doc::Document& doc_;
    std::string file_;  // the current file's name
    const std::string folder_;
    int subscription_ = 0;
    bool active_ = false;     // a journal holds (or is about to hold) the unsaved changes
    bool writing_ = false;    // the writer was given some of them
    bool replacing_ = false;  // a recovered text is being put in place: no change of the user's
    bool keep_ = false;       // the program ends as if killed: the journal stays
    bool told_ = false;       // the user heard that the changes are not protected
    bool resync_ = false;     // a write failed: the next change sends the whole text
    bool handOffQueued_ = false;
    core::FileStamp cleanStamp_;  // the current file's when the text was last clean
    // Changes not handed to the writer yet, as ranges of the document's text
    // and spans of it (valid until its next load): a load that the command
    // ends by calling clean (Открыть) costs no copy at all.
    std::vector<Pending> pending_;
    journal::Writer writer_;  // last: its thread goes first
};
