// The editor's document: the text the editor shows, as UTF-8 bytes with '\n'
// as the only line break, kept as a piece table (the loaded bytes and the
// bytes added since) whose pieces sit in a balanced tree. Each tree node
// counts the bytes and line breaks below it, so finding a line, the line of
// an offset, inserting and removing all take O(log n), and loading a file is
// one pass over its bytes. Free of the window toolkit; the view draws from it.
//
// Offsets and lengths are bytes of the text; lines ("blocks") are numbered
// from 0: line k runs from LineStart(k) for LineLength(k) bytes, and a text of
// n breaks has n + 1 blocks (the empty text has one empty block).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/progress.h"

namespace doc {

using SpanSink = std::function<void(std::string_view)>;

// What one change did, for a view: at `offset`, `removed` bytes holding
// `linesRemoved` breaks were replaced by `added` bytes holding `linesAdded`
// breaks. The added bytes are in the text; the removed ones can be read only
// through forEachRemoved, and only while the listeners are being called (a
// screen reader is told what went; nothing is copied unless it is asked for).
struct Change {
    std::uint64_t offset = 0, removed = 0, added = 0, linesRemoved = 0, linesAdded = 0;
    std::function<void(const SpanSink&)> forEachRemoved;
};

// Where a place of the text goes when the text changes, as a QTextCursor's:
// behind the change it moves with the text, within it to the change's start.
inline std::uint64_t PlaceAfter(std::uint64_t at, const Change& change) {
    if (at >= change.offset + change.removed) return at + change.added - change.removed;
    return at > change.offset ? change.offset : at;
}

// The edges of a group of changes, as its listeners hear them: every change
// comes between a Begin and an End (a change made outside any group is a
// group of its own), so that a listener may act once per group.
enum class GroupEdge { Begin, End };

// How an edit joins the undo history: Typing merges with the Typing edit just
// before it when it continues it (an insert right behind the previous typed
// insert, or a Backspace/Delete removal adjacent to the previous typed
// removal whose bytes were stored next to its bytes, typed in one run or
// loaded together, neither removing a line break) and no other edit, undo, redo, Load or SetModified(false) came
// between; Single is always a step of its own. Besides, as QTextDocument
// does, a Typing insert of one line joins the step on top when that step's
// last edit was the last to add bytes, inserted them right before this one's
// offset and does not end with '\n', and the text was not just saved: typing
// on after typing over a selection, after a paste, or after moving the caret
// away and back is one step. A Typing replacement of one line (a character
// typed over another) joins the step on top the same way when that step's
// last edit was a replacement and it goes on right behind its bytes: a run
// typed over the text is one step too.
enum class EditKind { Single, Typing };

struct Range {  // half-open, from <= to
    std::uint64_t from = 0, to = 0;
};

// Memory the document holds, for benchmarks and reports.
struct MemoryUse {
    std::uint64_t text = 0;     // the loaded and added bytes (capacity)
    std::uint64_t index = 0;    // line-break positions of the buffers
    std::uint64_t tree = 0;     // the pieces' tree
    std::uint64_t history = 0;  // undo and redo steps
    std::uint64_t Total() const { return text + index + tree + history; }
};

class Document {
public:
    Document();  // empty text, Modified false, no history
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;

    // --- loading: replaces the whole text with the editor text of a file's
    // bytes, in one pass:
    //  CR LF, lone CR and lone LF each become one '\n'; LF CR is two; every
    //  byte 0x1A, NUL, a BOM and every other valid character stays; each
    //  maximal ill-formed UTF-8 subsequence becomes one '?'.
    //  Forgets the undo history. When the resulting text equals the present
    //  one nothing happens at all (no change notification, Modified unchanged)
    //  and this is cheap when the document was loaded from the same bytes.
    //  Otherwise Modified becomes true (the caller clears it after "Открыть").
    void Load(std::string_view fileBytes);
    // The same from an open descriptor read to its end (never trusting a
    // reported size), for files larger than one wants twice in memory. A
    // regular file is not copied: its text is read where it lies (see
    // SourceIntact), unless it was written in the last 100 ms, when a later
    // write might not change its time: then it is read in if smaller than
    // 64 MiB, else waited for. What the text and its index would take past
    // the process's memory limit (core/memorylimit.h) throws std::bad_alloc
    // before the document changes. A failed read, or a file changed while it is read,
    // throws core::OsError{Read} naming the file as `name`; the document is
    // unchanged then.
    // progress hears of every MiB read, with the file's size as the total (0
    // when it is not a regular file); when it says stop, core::Cancelled is
    // thrown and the document is unchanged as well.
    void LoadFromDescriptor(int fd, const std::string& name, const core::Progress& progress = {});
    // Takes the whole text of `other` (built elsewhere, say a text rebuilt
    // from a recovery journal) in place of this one, as one change that the
    // listeners hear as a load; `other` gets the old text. Forgets the undo
    // history; Modified becomes true.
    void TakeText(Document& other);

    // True while the text is what the last load made, unchanged since, and
    // a save of it writes the loaded bytes back as they were: every line end
    // in them was CR LF and every sequence valid UTF-8. The lines of the text
    // are then the file's lines, without reading it again.
    bool SavesAsLoaded() const;
    // A regular file's text is read where it lies (LoadFromDescriptor), not
    // copied. Whether that file still holds what it held at the load: false
    // once another program cut it short or wrote into it (a file replaced
    // by a rename is no change), since the text read from it is then no
    // longer the loaded one. Saving refuses such a text; the edits stay.
    // True for a text held in memory.
    bool SourceIntact() const;
    // While the text is the one the last load read where it lies, unedited,
    // and that file is intact: the file's own bytes, whatever its line ends
    // and sequences, as one span that stays as the text's spans do; returns
    // false and calls nothing otherwise. The sort takes the file's lines as
    // they stand: this spares it a copy of the file, and a span per line.
    bool ForEachLoadedFileSpan(const std::function<void(std::string_view)>& sink) const;

    // --- reading
    std::uint64_t Size() const;
    std::uint64_t BlockCount() const;  // blocks: breaks + 1
    std::uint64_t LineStart(std::uint64_t line) const;
    std::uint64_t LineLength(std::uint64_t line) const;  // without its '\n'
    std::uint64_t LineOf(std::uint64_t offset) const;    // the block holding offset (offset == Size(): the last)
    char ByteAt(std::uint64_t offset) const;
    // Calls sink with consecutive spans covering [from, to) in order; no span
    // is empty; no big copy is made. A span's bytes stay where they are and
    // as they are until the next load (Load, LoadFromDescriptor, TakeText)
    // or the document's end, whatever edits come between.
    void ForEachSpan(std::uint64_t from, std::uint64_t to,
                     const std::function<void(std::string_view)>& sink) const;
    // Calls sink with the offset of each break in [from, to), in order, from
    // the positions the document keeps: no byte of the text is read.
    void ForEachBreak(std::uint64_t from, std::uint64_t to, const std::function<void(std::uint64_t)>& sink) const;
    // The whole text for the save format (core/linelist.h): text() hears
    // consecutive spans as ForEachSpan gives them, except where the text is
    // the bytes of a file it was read from that saves as it is (every line
    // end CR LF, every sequence valid): saved() hears those file bytes, CR LF
    // and all, so that saving them copies nothing.
    void ForEachSpanOrSaved(const SpanSink& text, const SpanSink& saved) const;
    // Where bytes it gave as `saved` lie: the descriptor of the file the
    // text is read from and their offset in it, for a copy the system makes
    // without the bytes passing through the program. False for other bytes.
    bool SavedFrom(std::string_view bytes, int& fd, std::uint64_t& offset) const;
    // False only when no line is longer than n bytes, known without reading
    // the text (a text loaded from a file and not edited since): a view that
    // looks for long lines after a load need not read a file of gigabytes.
    bool MayHoldLineLongerThan(std::uint64_t n) const;
    std::string Text(std::uint64_t from, std::uint64_t to) const;  // convenience: the spans joined
    std::string Line(std::uint64_t line) const;                     // convenience: block's bytes, no '\n'

    // --- editing (each sets Modified and notifies listeners once). An edit
    // that changes nothing (no bytes removed, none inserted) is no change.
    // Offsets and lengths outside the text throw std::out_of_range.
    void Insert(std::uint64_t offset, std::string_view bytes, EditKind kind = EditKind::Single);
    void Remove(std::uint64_t offset, std::uint64_t length, EditKind kind = EditKind::Single);
    // Inserts the bytes of the regular file fd as one edit, as Insert of them
    // would, but read where they lie rather than copied: for a file of the
    // program's own that nobody else writes (Выбор по маске's result). False,
    // and nothing done, for a file that cannot be so read or whose bytes the
    // load rule would not keep as they are (a CR, bytes that are not UTF-8):
    // the caller inserts its bytes then.
    bool InsertFileText(std::uint64_t offset, int fd);
    void Replace(std::uint64_t offset, std::uint64_t length, std::string_view bytes,
                 EditKind kind = EditKind::Single);
    // Every edit between the outermost BeginGroup and EndGroup is one undo
    // step (a paste over a selection, a drop that moves text, the program's
    // own bulk edits), and the listeners hear its changes as one group.
    // Nestable.
    void BeginGroup();
    void EndGroup();
    // The listeners hear the changes between the outermost BeginChanges and
    // EndChanges as one group; the undo history is not touched (each edit
    // stays the step it would be). Nestable, and with BeginGroup.
    void BeginChanges();
    void EndChanges();
    bool InGroup() const;  // of either kind

    // --- undo and redo: each undoes/redoes one step, sets Modified, notifies
    // per edit it replays, and returns the range the step's text now covers
    // (the view puts the caret at its end, as QPlainTextEdit does); nullopt
    // when there is nothing to undo/redo. A new edit after an undo drops the
    // redo history, and the memory of the bytes only it could reach is
    // given back or used again.
    bool CanUndo() const;
    bool CanRedo() const;
    std::optional<Range> Undo();
    std::optional<Range> Redo();
    void ClearHistory();
    // Forgets the steps that could be redone, as a new edit does: an action
    // that failed half-way and was undone leaves nothing of it to redo.
    void DropRedo();

    // --- Modified: a plain flag; every change of the text sets it (edits,
    // undo, redo, a Load that changes the text); only
    // SetModified clears it.
    bool Modified() const;
    void SetModified(bool modified);

    // --- listeners: called after each change, in the order they subscribed;
    // `edges` (when given) hears each group's Begin before its first change
    // and its End after its last, once the outermost group is done. A group
    // may hold no change at all (a load of the same text). Undo, redo, a
    // load and TakeText are a group each.
    using Listener = std::function<void(const Change&)>;
    using EdgeListener = std::function<void(GroupEdge)>;
    int Subscribe(Listener listener, EdgeListener edges = {});  // returns an id
    void Unsubscribe(int id);

    // --- for tests and benchmarks
    // Checks the tree's own bookkeeping (subtree counts, heap order of the
    // priorities, every piece inside its buffer with its breaks counted
    // right) and the history's (every step's edits as long and with as many
    // breaks as their pieces, which lie inside their buffers); throws
    // std::logic_error saying what is wrong.
    void CheckInvariants() const;
    MemoryUse Memory() const;
    std::uint64_t PieceCount() const;
    // Only for tests: the text is kept in buffers of at most this many bytes
    // (1 GiB unless set; at least 64 KiB), so that a small text takes
    // several, as one of many GiB does. Process-wide; 0 sets it back.
    static void SetLargestBufferForTest(std::uint64_t bytes);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Scopes for the groups above, ended however the scope is left.
class Group {
public:
    explicit Group(Document& doc) : doc_(doc) { doc_.BeginGroup(); }
    ~Group() { doc_.EndGroup(); }
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

private:
    Document& doc_;
};
class ChangeGroup {
public:
    explicit ChangeGroup(Document& doc) : doc_(doc) { doc_.BeginChanges(); }
    ~ChangeGroup() { doc_.EndChanges(); }
    ChangeGroup(const ChangeGroup&) = delete;
    ChangeGroup& operator=(const ChangeGroup&) = delete;

private:
    Document& doc_;
};

// The editor text of a file's bytes (the rule of Document::Load), as one
// string: for tests and for callers that need the text alone.
std::string DecodeForEditor(std::string_view fileBytes);

}  // namespace doc
