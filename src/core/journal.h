// The recovery journal: what rebuilds the editor's text after the program
// died with unsaved changes (killed, crashed, the machine lost power).
//
// While the text has unsaved changes, one journal file in the state folder
// holds the text the changes started from (its base) and every change since,
// appended as it happens. The base is the file the text was loaded from or
// saved to, known by its name, its stamp and the size and hash of the text it
// gives; a copy of that text itself is kept too when it is small, so that a
// file changed or gone since does not lose the changes. A text replaced as a
// whole (a select-all and paste, "Выбор по маске" clearing the editor) starts
// a new base inside the same journal, holding the new text.
//
// On disk: a line that names the format, then records, each
//   length (LEB128) | payload | check (4 bytes, little-endian)
// where the check is the low half of Hash(length and payload) seeded with the
// hash of the record before, so that a record holds only in its own place
// (not as bytes of an older record left behind a cut). A record cut short or
// failing its check ends the journal there: a torn write (the machine died
// mid-write) loses that record and nothing before it, and no byte behind it
// is trusted. The first record is the header; a base comes before any edit.
//
// A journal belongs to the program that holds an exclusive flock on it; the
// lock goes with the process however it ends, so a journal nobody holds was
// left by a program that died. Free of the window toolkit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/files.h"

namespace doc {
class Document;
}

namespace journal {

// A fast 64-bit hash of four independent multiply-rotate lanes, fed in
// pieces of any size (a document's spans); for checks, not for security.
class Hasher {
public:
    explicit Hasher(std::uint64_t seed = 0);
    void Add(std::string_view bytes);
    std::uint64_t Digest() const;

private:
    void Stripe(const unsigned char* p);
    std::uint64_t seed_;
    std::uint64_t lanes_[4];
    std::uint64_t total_ = 0;
    unsigned char pending_[32];
    std::size_t have_ = 0;
};
std::uint64_t Hash(std::string_view bytes, std::uint64_t seed = 0);

// Who wrote the journal, for the question at start.
struct Header {
    std::string currentFile;  // the window's current file, raw bytes; empty: none
    std::int64_t startedNs = 0;  // when the journal was begun, wall clock
    std::int64_t pid = 0;
    bool operator==(const Header&) const = default;
};

// The text the edits that follow start from.
struct Base {
    std::string file;        // the file it was loaded from or saved to, raw bytes; empty: none
    core::FileStamp stamp;   // that file's, when it held this text
    std::uint64_t size = 0;  // the text's size in bytes
    std::uint64_t hash = 0;  // Hash of the text
    std::optional<std::string> text;  // the text itself, when the journal keeps a copy
    bool operator==(const Base&) const = default;
};

// At `offset`, `removed` bytes were replaced by `added`.
struct Edit {
    std::uint64_t offset = 0, removed = 0;
    std::string added;
    bool operator==(const Edit&) const = default;
};

// The line a journal file starts with.
inline constexpr std::string_view kMagic = "project1 recovery journal 1\n";

// Bytes of a text in pieces (a document's spans), not copied.
using Pieces = std::vector<std::string_view>;
// Their bytes, counted.
inline std::uint64_t SizeOf(const Pieces& pieces) {
    std::uint64_t size = 0;
    for (const std::string_view p : pieces) size += p.size();
    return size;
}

// One record's bytes: head and body are hashed and written in turn, with
// the check behind them; a large body is never copied.
struct EncodedRecord {
    std::string head;  // length and the payload's fields
    Pieces body;       // the payload's bytes (text) that follow
    std::string check;
    std::uint64_t chain = 0;  // what the next record's check is seeded with
};
// `chain`: the chain of the record before (the header starts the journal).
EncodedRecord EncodeHeader(const Header& header);
EncodedRecord EncodeBase(const Base& base, std::uint64_t chain);  // body: the copy of the text, if any
EncodedRecord EncodeEdit(const Edit& edit, std::uint64_t chain);  // body: the added bytes
// The same with the text in pieces: the base's copy (base.text is not
// looked at; `copy` says whether there is one) and the added bytes.
EncodedRecord EncodeBase(const Base& base, const Pieces* copy, std::uint64_t chain);
EncodedRecord EncodeEdit(std::uint64_t offset, std::uint64_t removed, const Pieces& added, std::uint64_t chain);
// The three parts joined: for tests and small records.
std::string Joined(const EncodedRecord& record);

// Every complete record in order, for tests and the fuzz target: calls one
// of the three for each, and returns the length of the complete prefix (0
// when the first line or the header is wrong).
struct RecordSink {
    std::function<void(const Header&)> header;
    std::function<void(const Base&)> base;
    std::function<void(const Edit&)> edit;
};
std::uint64_t ReadRecords(std::string_view bytes, const RecordSink& sink);

// What a journal's bytes hold, up to the last complete record.
struct Contents {
    bool readable = false;  // the first line and a whole header
    std::string problem;    // why not, when not
    Header header;
    Base base;                // the last base
    std::vector<Edit> edits;  // the edits behind it
    // Changes the journal holds: the edits and every base after the first
    // (a text replaced as a whole). None: nothing unsaved.
    std::uint64_t changes = 0;
    std::uint64_t validLength = 0;  // bytes up to the end of the last complete record
    std::uint64_t chain = 0;        // the last complete record's, for records appended behind it
    std::uint64_t size = 0;
    // Where the last base begins, and the chain of the record before it:
    // where a text is rebuilt from.
    std::uint64_t baseAt = 0, baseChain = 0;
    bool texts = false;  // base.text and the edits' bytes are here (read from memory)
    bool Torn() const { return validLength < size; }
};
Contents Read(std::string_view bytes);
// The same from an open journal of `size` bytes, read in pieces and kept
// in none: the header, the last base's fields, the counts and lengths,
// without the texts. `err`: the errno of a read that failed, or 0 (the
// records before it count, as before a cut).
Contents Scan(int fd, std::uint64_t size, int& err);
// Reads an open journal's records again from its last base up to the end
// of its complete records (as Scan found them), each with its bytes, one
// record in memory at a time. Returns where the complete ones ended.
std::uint64_t ReadFromBase(int fd, const Contents& contents, const RecordSink& sink);

// Bytes read in order, from memory or from a file in pieces, for the walk
// over a journal's records.
class Input {
public:
    static constexpr std::size_t kStep = std::size_t{1} << 20;
    explicit Input(std::string_view bytes);
    // The file's bytes from `from` up to `to`.
    Input(int fd, std::uint64_t from, std::uint64_t to);
    // Up to n of the next bytes, not taken yet: valid until the next call.
    std::string_view Peek(std::size_t n);
    void Skip(std::size_t n);
    std::uint64_t Position() const;
    std::uint64_t Remaining() const { return end_ - Position(); }
    int Error() const { return error_; }

private:
    bool Fill(std::size_t n);
    int fd_;
    const char* data_ = nullptr;
    std::size_t used_ = 0, have_ = 0;  // of data_
    std::uint64_t at_ = 0;             // the file's offset behind what was read
    std::uint64_t end_;
    std::string buffer_;
    int error_ = 0;
};


// The size and hash of a text, from its spans.
struct TextSum {
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
};
TextSum SumOf(const doc::Document& text);

// Rebuilds the text a journal describes into `text` (an empty document):
// the base (its copy, or else its file, when that still gives the same text),
// then the edits in order.
enum class Outcome {
    Rebuilt,      // all edits applied
    StoppedEarly, // an edit did not fit the text: those before it applied
    FileChanged,  // the base file is changed or gone and no copy was kept
};
Outcome Rebuild(const Contents& contents, doc::Document& text);
// The same from the journal's file (contents as Scan gave them), its texts
// read back one record at a time. Throws std::bad_alloc when the text or a
// record does not fit in memory; `text` is of no use then.
Outcome Rebuild(int fd, const Contents& contents, doc::Document& text);

// $XDG_STATE_HOME/project1 (an absolute XDG_STATE_HOME only), else
// $HOME/.local/state/project1; empty when neither is set.
std::string DefaultFolder();

// The state folder holds what the user typed: it is used only when it is
// the user's own folder (not a symbolic link) that nobody else may write,
// as checked on the opened folder itself. One of the user's that others may
// look into is made private (0700). A folder refused by these rules gives
// one of these, beside the errno of a folder that cannot be used at all.
enum FolderRefusal : int {
    kForeignFolder = -1,  // another user's
    kSharedFolder = -2,   // others may write it, and it cannot be made private
    kLinkedFolder = -3,   // a symbolic link
};
struct Folder {
    core::Fd fd;  // open, when it may be used
    int err = 0;  // else an errno or a FolderRefusal
};
// Opens the folder; `create`: makes it (and those above it) when missing.
Folder OpenFolder(const std::string& folder, bool create);
// What the user is told once when no journal can be kept (errno or a
// FolderRefusal): that unsaved changes are not protected, and why.
std::string UnprotectedMessage(const std::string& folder, int err);

// A journal left by a program that died, held (locked) by us while it is
// looked at, so that no other program offers or takes it meanwhile.
struct Orphan {
    std::string path;  // for the user to read
    std::string name;  // in the folder
    core::Fd folder;   // the folder it was found in, as opened then
    core::Fd fd;  // open for reading and writing where the folder allows, locked
    std::int64_t lastChangeNs = 0;  // the file's modification time
    Contents contents;  // as Scan read it: without the texts
    bool unreadable = false;  // not read: contents.problem says why
};
// Every journal (*.journal) in folder that no living program holds, newest
// first. Journals that hold no change are removed on the way. Only the
// user's own regular files that nobody else may read or write are read; the
// others are listed as unreadable (and left as they are). A folder refused
// gives none, its FolderRefusal in `refused` (0 otherwise).
std::vector<Orphan> FindOrphans(const std::string& folder, int* refused = nullptr);
// Deletes an orphan's file (the lock is held until it is gone). Errno, or 0.
int Remove(Orphan& orphan);

// Appends to this process's journal from a thread of its own, so that the
// window never waits on the disk. Each call only queues its work; the
// thread writes what is queued at once and makes it durable (fdatasync)
// once nothing new came for `quiet`, or `most` after the first write not yet
// made durable, whichever is first.
class Writer {
public:
    struct Timing {
        std::chrono::milliseconds quiet{250};
        std::chrono::milliseconds most{1000};
    };
    // Called on the writer's thread when the journal cannot be created or
    // written (errno or a FolderRefusal, and the folder). A journal that
    // could not be created is dropped: edits are not kept until the next
    // Begin or Adopt. One that exists keeps every record written whole
    // before the failure and takes no edit until a Rebase (a whole text)
    // has been written.
    using OnFailure = std::function<void(int err, const std::string& folder)>;

    Writer(std::string folder, OnFailure onFailure, Timing timing);
    Writer(std::string folder, OnFailure onFailure) : Writer(std::move(folder), std::move(onFailure), Timing{}) {}
    // Makes everything durable and closes the journal, leaving it: whoever
    // wants it gone says Discard first.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // A new journal for a text with unsaved changes from now on (the one
    // before, if any, is removed).
    void Begin(Header header, Base base);
    // An edit of the text; a typed insert or Backspace right at the end of
    // the edit queued before joins it.
    void Add(Edit edit);
    // The text was replaced as a whole.
    void Rebase(Base base);

    // The same with the text in pieces that the writer reads on its thread,
    // sparing the window a copy of a large paste: the caller keeps them as
    // they are until Flush has returned. Begin sums the text up (base.size,
    // base.hash) and keeps a copy of it when `copy`.
    void Begin(Header header, Base base, Pieces text, bool copy);
    void Add(std::uint64_t offset, std::uint64_t removed, Pieces added);
    void Rebase(Pieces text);
    // The text has no unsaved change any more: the journal is removed before
    // this returns, and what is still queued is dropped.
    void Discard();
    // Takes over an orphan's journal for the text rebuilt from it: what
    // follows its last complete record is cut off, and edits append to it.
    void Adopt(Orphan orphan);
    // Waits until everything queued so far is written (and durable, when
    // `durable`). For tests and the end of the program.
    void Flush(bool durable);
    // Waits until the writer has let go of every piece it was given (not
    // for a sync under way): the caller may free them then.
    void ReleasePieces();
    // The journal being written now; empty when none. For tests.
    std::string Path();

private:
    struct Command;
    void Queue(Command command);
    void Run();
    void Process(std::deque<Command>& batch);
    void Handle(Command& c);
    bool Stale(const Command& c);
    void BeginJournal(Command& c);
    void WriteBase(Command& c);
    void AdoptJournal(Orphan& o);
    static bool Join(Command& last, Command& next);
    void Create(const Header& header, const Base& base, const Pieces* copy, std::uint64_t generation);
    void WriteRecord(const EncodedRecord& record);
    void Written(std::size_t bytes);
    void FlushBuffer();
    void Sync();
    void Drop(bool unlinkIt);
    void Fail(int err);

    const std::string folder_;
    const OnFailure onFailure_;
    const Timing timing_;

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<Command> queue_;
    std::uint64_t queued_ = 0, finished_ = 0;  // commands queued and processed, counted
    std::uint64_t borrowing_ = 0;              // commands with pieces not written yet
    bool stop_ = false;
    std::thread thread_;  // started with the first command
    std::uint64_t generation_ = 0;  // Discards so far
    // The journal the thread writes, under mutex_ (Discard removes it from
    // the window's thread): its folder as opened, its name there, both.
    core::Fd dir_;
    std::string name_, path_;

    // The thread's own.
    core::Fd fd_;
    std::string buffer_;
    bool failed_ = false;  // the command under way could not write
    bool named_ = false;   // the journal has its name: a failure keeps it
    bool behind_ = false;  // a failed write lost changes: edits wait for a whole text
    bool unsynced_ = false;
    std::uint64_t chain_ = 0;
    // Bytes written to the file; where the last record handed to the file
    // ends and its chain; the same for the last one wholly written.
    std::uint64_t pos_ = 0, lastEnd_ = 0, lastChain_ = 0, committed_ = 0, committedChain_ = 0;
    std::chrono::steady_clock::time_point firstUnsynced_, lastWrite_;
};

}  // namespace journal
