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
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/journal.h"

class TForm1;
namespace doc {
class Document;
struct Change;
}  // namespace doc

class RecoveryJournal : public QObject {
    Q_OBJECT

public:
    // Journals the window's text in `folder` from now on.
    RecoveryJournal(TForm1& window, std::string folder, journal::Writer::Timing timing = {});
    ~RecoveryJournal() override;
    RecoveryJournal(const RecoveryJournal&) = delete;
    RecoveryJournal& operator=(const RecoveryJournal&) = delete;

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
    void HandOff();
    void Offer(journal::Orphan& orphan);
    void Unprotected(int err, const std::string& folder);

    TForm1& window_;
    doc::Document& doc_;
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
    // Changes not handed to the writer yet, as spans of the document's text
    // (valid until its next load): a load that the command ends by calling
    // clean (Открыть) costs no copy at all.
    std::vector<Pending> pending_;
    journal::Writer writer_;  // last: its thread goes first
};
