// The document's front: its three parts (piecetree.h, the text; history.h,
// undo and redo; docload.h, loading) and what ties them together: the
// listeners and their groups and the Modified flag.
#include "core/document.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/docload.h"
#include "core/files.h"
#include "core/history.h"
#include "core/memorylimit.h"
#include "core/piecetree.h"

namespace doc {
namespace {

using detail::EditRecord;
using detail::Piece;
using detail::Step;

// Callers pass plain offsets, and a range may end exactly at the text's end: with size 10, offset
// 10 and length 0 pass, while offset 8 with length 3 throws because only 2 bytes are left.
void CheckRange(std::uint64_t offset, std::uint64_t length, std::uint64_t size, const char* what) {
    // Compares length with what is left instead of adding offset and length, since that sum could
    // wrap round in 64 bits. The first test has to come first: it keeps size - offset from going
    // below zero.
    if (offset > size || length > size - offset) throw std::out_of_range(std::string("doc::Document::") + what);
}

// Widens r to cover what change c put in, mapping it through c.
void Cover(std::optional<Range>& r, const Change& c) {
    if (r) {
        auto map = [&c](std::uint64_t x, std::uint64_t inside) {
            if (x <= c.offset) return x;
            if (x >= c.offset + c.removed) return x - c.removed + c.added;
            // An end inside the bytes that went has no place of its own any more: from falls back
            // to the start of the change, to goes on to the end of what was put in.
            return inside;
        };
        r->from = std::min(map(r->from, c.offset), c.offset);
        r->to = std::max(map(r->to, c.offset + c.added), c.offset + c.added);
    } else {
        r = Range{c.offset, c.offset + c.added};
    }
}

}  // namespace

struct Document::Impl {
    detail::PieceTree tree;
    detail::History history;
    bool savesAsLoaded = false;  // see Document::SavesAsLoaded
    // The file the last load read where it lies, while the text is still
    // its text, unedited (see ForEachLoadedFileSpan).
    std::shared_ptr<const detail::MappedFile> loadedFile;
    bool modified = false;
    struct Subscriber {
        int id;
        Listener change;
        EdgeListener edges;
    };
    std::vector<Subscriber> listeners;
    int nextListener = 1;
    int groupDepth = 0;     // open groups of changes, of either kind
    int edgeListeners = 0;  // subscribers that hear the groups' edges

    // An edge listener's failure (a view out of memory), kept for the call
    // that opened or closed the group to throw once the change is complete:
    // a group may close in a destructor, and every listener must hear it.
    std::exception_ptr edgeFailed;
    void Edge(GroupEdge edge) noexcept {
        if (edgeListeners == 0) return;
        try {
            const auto copy = listeners;  // a listener may unsubscribe
            for (const Subscriber& s : copy) {
                if (!s.edges) continue;
                try {
                    s.edges(edge);
                } catch (...) {
                    if (!edgeFailed) edgeFailed = std::current_exception();
                }
            }
        } catch (...) {
            if (!edgeFailed) edgeFailed = std::current_exception();
        }
    }
    // Throws the first failure of a listener, of a change's or of an edge's.
    void Rethrow(std::exception_ptr failed) {
        if (!failed) failed = std::exchange(edgeFailed, nullptr);
        edgeFailed = nullptr;
        if (failed) std::rethrow_exception(failed);
    }
    void Open() {
        // What an edge listener failed at in an earlier group was for that
        // group's caller; a group that ends in a scope's destructor drops it.
        if (groupDepth == 0) edgeFailed = nullptr;
        if (groupDepth++ == 0) Edge(GroupEdge::Begin);
    }
    void Close() {
        if (groupDepth > 0 && --groupDepth == 0) Edge(GroupEdge::End);
    }
    // A group around what a call changes, unless one is open already.
    struct Scope {
        explicit Scope(Impl& impl) : i(impl) { i.Open(); }
        ~Scope() { i.Close(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        Impl& i;
    };

    // `told`: the listeners as they were before the change was made (a copy
    // made after it could fail for memory, and the change go unheard); the
    // ones still subscribed hear it. Each hears it even when one before it
    // fails (a view out of memory): a recovery journal must not miss a
    // change the text has. The first failure is returned, for the caller to
    // throw once the change is complete.
    [[nodiscard]] std::exception_ptr Notify(const Change& c, const std::vector<Subscriber>& told) {
        modified = true;
        history.TextChanged();
        savesAsLoaded = false;
        loadedFile.reset();
        if (told.empty()) return {};
        const Scope scope(*this);
        std::exception_ptr failed;
        for (const Subscriber& t : told) {
            if (std::none_of(listeners.begin(), listeners.end(), [&t](const Subscriber& l) { return l.id == t.id; }))
                continue;
            try {
                t.change(c);
            } catch (...) {
                if (!failed) failed = std::current_exception();
            }
        }
        return failed;
    }

    void Edit(std::uint64_t offset, std::uint64_t length, std::string_view bytes, EditKind kind) {
        EditWith(offset, length, bytes.size(), kind, [&] { return tree.AddBytes(bytes); });
    }

    // An edit whose `added` bytes store() puts in place and hands out as
    // pieces.
    template <typename Store>
    void EditWith(std::uint64_t offset, std::uint64_t length, std::uint64_t added, EditKind kind, Store&& store) {
        CheckRange(offset, length, tree.Size(), "edit");
        if (length == 0 && added == 0) return;
        const auto told = listeners;
        // Before the new bytes are stored: they may take the room of what
        // only the dropped steps reached.
        if (history.CanRedo()) tree.ForgetStoredFrom(history.DropRedo(tree));
        EditRecord e;
        e.offset = offset;
        e.removedLength = length;
        e.addedLength = added;
        e.added = store();
        if (added > 0) e.serial = history.NextSerial();
        e.addedBreaks = detail::SumBreaks(e.added);
        // Out of memory, the edit is not made: the text and the history stay
        // as they were (bytes stored for it are merely not reached).
        tree.ReplaceRange(offset, length, e.added, &e.removed);
        e.removedBreaks = detail::SumBreaks(e.removed);
        // The history may merge the record away: the removed pieces are kept
        // for the listeners (they stay in their buffers either way).
        std::vector<Piece> removed;
        Change c{offset, length, e.addedLength, e.removedBreaks, e.addedBreaks, {}};
        try {
            if (!listeners.empty()) removed = e.removed;
            c.forEachRemoved = [this, &removed](const SpanSink& sink) { tree.PieceSpans(removed, sink); };
            history.Record(std::move(e), kind, tree);
        } catch (...) {
            tree.ReplaceBack(offset, e.addedLength, e.removed);
            throw;
        }
        Rethrow(Notify(c, told));
    }

    std::optional<Range> Replay(bool undo) {
        const Step* next = history.Next(undo);
        if (!next) return std::nullopt;
        const auto told = listeners;
        // The memory of the whole step first: out of it, nothing is undone.
        std::size_t nodes = 0;
        for (const EditRecord& e : next->edits) nodes += (undo ? e.removed.size() : e.added.size()) + 4;
        tree.ReserveNodes(nodes);
        const Step* step = undo ? history.TakeUndo() : history.TakeRedo();
        std::optional<Range> range;
        std::exception_ptr failed;  // a listener's: the whole step is replayed first
        {
            const Scope scope(*this);  // the step's edits: one group
            const std::size_t n = step->edits.size();
            for (std::size_t i = 0; i < n; ++i) {
                const EditRecord& e = step->edits[undo ? n - 1 - i : i];
                Change c;
                if (undo) {
                    tree.ReplaceBack(e.offset, e.addedLength, e.removed);
                    c = {e.offset, e.addedLength, e.removedLength, e.addedBreaks, e.removedBreaks, {}};
                } else {
                    tree.ReplaceBack(e.offset, e.removedLength, e.added);
                    c = {e.offset, e.removedLength, e.addedLength, e.removedBreaks, e.addedBreaks, {}};
                }
                const std::vector<Piece>& gone = undo ? e.added : e.removed;
                c.forEachRemoved = [this, &gone](const SpanSink& sink) { tree.PieceSpans(gone, sink); };
                Cover(range, c);
                if (std::exception_ptr e = Notify(c, told); e && !failed) failed = e;
            }
        }
        Rethrow(failed);
        return range;
    }

    // Puts a freshly loaded text in place of everything.
    void Install(std::vector<detail::Buffer>&& loaded) {
        const auto told = listeners;
        // The old text stays until the listeners have heard what went.
        const detail::PieceTree old = tree.Install(std::move(loaded));
        Change c{0, old.Size(), tree.Size(), old.BreakCount(), tree.BreakCount(), {}};
        c.forEachRemoved = [&old](const SpanSink& sink) { old.Spans(0, old.Size(), sink); };
        history.Clear();
        Rethrow(Notify(c, told));
    }

    // Puts in place what the loader made, unless it gave the present text.
    void FinishLoad(detail::Loader& loader) {
        // When the bytes gave the present text, the tree, the undo steps and Modified stay as they
        // are and no listener is called.
        if (!loader.Finish()) Install(loader.Take());
        // Has to follow Install, whose Notify clears the flag. It is set for an equal text too: a
        // file with lone LF line ends can give the text already shown, yet saving would write CR
        // LF.
        savesAsLoaded = loader.Exact();
    }
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

void Document::Load(std::string_view fileBytes) {
    impl_->history.BreakTyping();
    impl_->loadedFile.reset();
    // The usual case of a file read again: the bytes the text was saved as.
    if (impl_->tree.SourcesIntact() && impl_->tree.SavesAs(fileBytes)) {
        impl_->savesAsLoaded = true;
        return;
    }
    detail::Loader loader(impl_->tree, fileBytes.size());
    loader.FeedAll(fileBytes);
    impl_->FinishLoad(loader);
}

void Document::LoadFromDescriptor(int fd, const std::string& name, const core::Progress& progress) {
    impl_->history.BreakTyping();
    struct stat st {};
    const std::uint64_t hint =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // A regular file is read where it lies; anything else is read in.
    if (const auto file = detail::MapFile(fd)) {
        bool exact = true;
        std::vector<detail::Buffer> buffers = detail::IndexFile(file, progress, exact);
        // Changed while it was read: what was read may be neither text.
        if (!file->Intact()) throw core::OsError{core::OsError::Stage::Read, EIO, name};
        // The same text kept only while it is still read right: read from
        // a file changed since, it takes the new file's.
        if (!impl_->tree.SourcesIntact() || !detail::SameText(impl_->tree, buffers)) impl_->Install(std::move(buffers));
        impl_->savesAsLoaded = exact;
        // Kept even when the text kept is another file's: the sort takes
        // this file's bytes as they stand.
        impl_->loadedFile = file;
        return;
    }
    // Read in, the text takes about the file's size and its index an
    // eighth more: a file that cannot fit fails before a byte is read.
    core::ReserveOrThrow(hint + hint / 8);
    impl_->loadedFile.reset();
    detail::Loader loader(impl_->tree, hint);
    loader.ReadAll(fd, name, progress);
    impl_->FinishLoad(loader);
}

void Document::TakeText(Document& other) {
    if (&other == this) return;
    const auto told = impl_->listeners;
    // The texts change places with everything that belongs to them; the
    // listeners stay.
    std::swap(impl_->listeners, other.impl_->listeners);
    std::swap(impl_->nextListener, other.impl_->nextListener);
    std::swap(impl_->groupDepth, other.impl_->groupDepth);
    std::swap(impl_->edgeListeners, other.impl_->edgeListeners);
    std::swap(impl_, other.impl_);
    Impl& now = *impl_;
    const Impl& old = *other.impl_;
    now.history.Clear();
    now.savesAsLoaded = false;
    now.loadedFile.reset();
    Change c{0, old.tree.Size(), now.tree.Size(), old.tree.BreakCount(), now.tree.BreakCount(), {}};
    c.forEachRemoved = [&old](const SpanSink& sink) { old.tree.Spans(0, old.tree.Size(), sink); };
    now.Rethrow(now.Notify(c, told));
}

std::uint64_t Document::Size() const { return impl_->tree.Size(); }
std::uint64_t Document::BlockCount() const { return impl_->tree.BreakCount() + 1; }
std::uint64_t Document::LineStart(std::uint64_t line) const { return impl_->tree.LineStart(line); }

std::uint64_t Document::LineLength(std::uint64_t line) const {
    const std::uint64_t start = impl_->tree.LineStart(line);
    const std::uint64_t end = line + 1 < BlockCount() ? impl_->tree.LineStart(line + 1) - 1 : Size();
    return end - start;
}

std::uint64_t Document::LineOf(std::uint64_t offset) const {
    if (offset > Size()) throw std::out_of_range("doc::Document::LineOf");
    return impl_->tree.BreaksBeforeOffset(offset);
}

char Document::ByteAt(std::uint64_t offset) const {
    if (offset >= Size()) throw std::out_of_range("doc::Document::ByteAt");
    char c = 0;
    auto sink = [&c](std::string_view s) { c = s[0]; };
    impl_->tree.Spans(offset, offset + 1, sink);
    return c;
}

void Document::ForEachSpan(std::uint64_t from, std::uint64_t to,
                           const std::function<void(std::string_view)>& sink) const {
    // Must precede the subtraction below, which would wrap round for a reversed range.
    if (from > to) throw std::out_of_range("doc::Document::ForEachSpan");
    CheckRange(from, to - from, Size(), "ForEachSpan");
    if (from < to) impl_->tree.Spans(from, to, sink);
}

void Document::ForEachBreak(std::uint64_t from, std::uint64_t to,
                            const std::function<void(std::uint64_t)>& sink) const {
    if (from > to) throw std::out_of_range("doc::Document::ForEachBreak");
    CheckRange(from, to - from, Size(), "ForEachBreak");
    if (from < to) impl_->tree.ForEachBreak(from, to, sink);
}

std::string Document::Text(std::uint64_t from, std::uint64_t to) const {
    if (from > to) throw std::out_of_range("doc::Document::Text");
    CheckRange(from, to - from, Size(), "Text");
    core::ReserveIfLarge(to - from);
    std::string out;
    out.reserve(to - from);
    auto sink = [&out](std::string_view s) { out.append(s); };
    impl_->tree.Spans(from, to, sink);
    return out;
}

std::string Document::Line(std::uint64_t line) const {
    const std::uint64_t start = LineStart(line);
    return Text(start, start + LineLength(line));
}

void Document::Insert(std::uint64_t offset, std::string_view bytes, EditKind kind) {
    impl_->Edit(offset, 0, bytes, kind);
}
bool Document::InsertFileText(std::uint64_t offset, int fd) {
    CheckRange(offset, 0, Size(), "InsertFileText");
    const auto file = detail::MapFile(fd, true);
    if (!file) return false;
    bool exact = true;
    std::vector<detail::Buffer> buffers = detail::IndexFile(file, {}, exact);
    std::uint64_t size = 0;
    for (const detail::Buffer& b : buffers) {
        // Only bytes the load rule keeps as they are: else the text would
        // not be the file's bytes that an insert of them gives.
        if (b.layout != detail::Buffer::Layout::Verbatim) return false;
        size += b.size;
    }
    if (!file->Intact() || size != file->size) return false;
    impl_->history.BreakTyping();
    impl_->EditWith(offset, 0, size, EditKind::Single, [&] { return impl_->tree.AddFile(std::move(buffers)); });
    return true;
}

void Document::Remove(std::uint64_t offset, std::uint64_t length, EditKind kind) {
    impl_->Edit(offset, length, {}, kind);
}
void Document::Replace(std::uint64_t offset, std::uint64_t length, std::string_view bytes, EditKind kind) {
    impl_->Edit(offset, length, bytes, kind);
}

void Document::BeginGroup() {
    impl_->history.BeginGroup();
    impl_->Open();
}
void Document::EndGroup() {
    impl_->history.EndGroup();
    impl_->Close();
}
void Document::BeginChanges() { impl_->Open(); }
void Document::EndChanges() { impl_->Close(); }
bool Document::InGroup() const { return impl_->groupDepth > 0; }

bool Document::SavesAsLoaded() const { return impl_->savesAsLoaded && impl_->tree.SourcesIntact(); }
bool Document::SourceIntact() const { return impl_->tree.SourcesIntact(); }

bool Document::ForEachLoadedFileSpan(const std::function<void(std::string_view)>& sink) const {
    const detail::MappedFile* const file = impl_->loadedFile.get();
    if (!file || !file->Intact()) return false;
    sink({reinterpret_cast<const char*>(file->bytes), file->size});
    return true;
}

bool Document::CanUndo() const { return impl_->history.CanUndo(); }
bool Document::CanRedo() const { return impl_->history.CanRedo(); }
std::optional<Range> Document::Undo() { return impl_->Replay(true); }
std::optional<Range> Document::Redo() { return impl_->Replay(false); }
void Document::ClearHistory() { impl_->history.Clear(); }
void Document::DropRedo() {
    if (impl_->history.CanRedo()) impl_->tree.ForgetStoredFrom(impl_->history.DropRedo(impl_->tree));
}

bool Document::Modified() const { return impl_->modified; }
void Document::SetModified(bool modified) {
    impl_->modified = modified;
    // The history needs the saved point too, because a typed insert does not join the step on top
    // right after a save.
    impl_->history.SetSaved(!modified);
}

int Document::Subscribe(Listener listener, EdgeListener edges) {
    const int id = impl_->nextListener++;
    if (edges) ++impl_->edgeListeners;
    impl_->listeners.push_back({id, std::move(listener), std::move(edges)});
    return id;
}
void Document::Unsubscribe(int id) {
    std::erase_if(impl_->listeners, [this, id](const auto& entry) {
        if (entry.id != id) return false;
        if (entry.edges) --impl_->edgeListeners;
        return true;
    });
}

void Document::ForEachSpanOrSaved(const SpanSink& text, const SpanSink& saved) const {
    impl_->tree.SaveSpans(text, saved);
}

bool Document::MayHoldLineLongerThan(std::uint64_t n) const { return impl_->tree.MayHoldLineLongerThan(n); }

bool Document::SavedFrom(std::string_view bytes, int& fd, std::uint64_t& offset) const {
    const detail::MappedFile* const file = impl_->tree.FileOf(bytes, offset);
    if (!file || file->fd < 0) return false;
    fd = file->fd;
    return true;
}

void Document::CheckInvariants() const {
    impl_->tree.CheckInvariants();
    impl_->history.CheckInvariants(impl_->tree);
}

MemoryUse Document::Memory() const {
    MemoryUse m;
    impl_->tree.AddMemory(m);
    m.history = impl_->history.MemoryBytes();
    return m;
}

std::uint64_t Document::PieceCount() const { return impl_->tree.PieceCount(); }

void Document::SetLargestBufferForTest(std::uint64_t bytes) { detail::SetLargestBuffer(bytes); }

}  // namespace doc
