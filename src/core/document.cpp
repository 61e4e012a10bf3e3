// The document's front: its three parts (piecetree.h, the text; history.h,
// undo and redo; docload.h, loading) and what ties them together: the
// listeners, the Modified flag, the line list and the save format.
#include "core/document.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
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

void CheckRange(std::uint64_t offset, std::uint64_t length, std::uint64_t size, const char* what) {
    if (offset > size || length > size - offset) throw std::out_of_range(std::string("doc::Document::") + what);
}

// Widens r to cover what change c put in, mapping it through c.
void Cover(std::optional<Range>& r, const Change& c) {
    if (r) {
        auto map = [&c](std::uint64_t x, std::uint64_t inside) {
            if (x <= c.offset) return x;
            if (x >= c.offset + c.removed) return x - c.removed + c.added;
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
    bool modified = false;
    std::vector<std::pair<int, Listener>> listeners;
    int nextListener = 1;

    void Notify(const Change& c) {
        modified = true;
        history.TextChanged();
        savesAsLoaded = false;
        if (listeners.empty()) return;
        const auto copy = listeners;  // a listener may unsubscribe
        for (const auto& entry : copy) entry.second(c);
    }

    void Edit(std::uint64_t offset, std::uint64_t length, std::string_view bytes, EditKind kind) {
        CheckRange(offset, length, tree.Size(), "edit");
        if (length == 0 && bytes.empty()) return;
        // Before the new bytes are stored: they may take the room of what
        // only the dropped steps reached.
        if (history.CanRedo()) tree.ForgetStoredFrom(history.DropRedo(tree));
        EditRecord e;
        e.offset = offset;
        e.removedLength = length;
        e.addedLength = bytes.size();
        e.added = tree.AddBytes(bytes);
        if (!bytes.empty()) e.serial = history.NextSerial();
        e.addedBreaks = detail::SumBreaks(e.added);
        tree.ReplaceRange(offset, length, e.added, &e.removed);
        e.removedBreaks = detail::SumBreaks(e.removed);
        // The history may merge the record away: the removed pieces are kept
        // for the listeners (they stay in their buffers either way).
        const std::vector<Piece> removed = listeners.empty() ? std::vector<Piece>{} : e.removed;
        Change c{offset, length, e.addedLength, e.removedBreaks, e.addedBreaks, {}};
        c.forEachRemoved = [this, &removed](const SpanSink& sink) { tree.PieceSpans(removed, sink); };
        history.Record(std::move(e), kind, tree);
        Notify(c);
    }

    std::optional<Range> Replay(bool undo) {
        const Step* step = undo ? history.TakeUndo() : history.TakeRedo();
        if (!step) return std::nullopt;
        std::optional<Range> range;
        const std::size_t n = step->edits.size();
        for (std::size_t i = 0; i < n; ++i) {
            const EditRecord& e = step->edits[undo ? n - 1 - i : i];
            Change c;
            if (undo) {
                tree.ReplaceRange(e.offset, e.addedLength, e.removed, nullptr);
                c = {e.offset, e.addedLength, e.removedLength, e.addedBreaks, e.removedBreaks, {}};
            } else {
                tree.ReplaceRange(e.offset, e.removedLength, e.added, nullptr);
                c = {e.offset, e.removedLength, e.addedLength, e.removedBreaks, e.addedBreaks, {}};
            }
            const std::vector<Piece>& gone = undo ? e.added : e.removed;
            c.forEachRemoved = [this, &gone](const SpanSink& sink) { tree.PieceSpans(gone, sink); };
            Cover(range, c);
            Notify(c);
        }
        return range;
    }

    // Puts a freshly loaded text in place of everything.
    void Install(std::vector<detail::Buffer>&& loaded) {
        // The old text stays until the listeners have heard what went.
        const detail::PieceTree old = tree.Install(std::move(loaded));
        Change c{0, old.Size(), tree.Size(), old.BreakCount(), tree.BreakCount(), {}};
        c.forEachRemoved = [&old](const SpanSink& sink) { old.Spans(0, old.Size(), sink); };
        history.Clear();
        Notify(c);
    }

    // Puts in place what the loader made, unless it gave the present text.
    void FinishLoad(detail::Loader& loader) {
        if (!loader.Finish()) Install(loader.Take());
        savesAsLoaded = loader.Exact();
    }
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

void Document::Load(std::string_view fileBytes) {
    impl_->history.BreakTyping();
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
        return;
    }
    // Read in, the text takes about the file's size and its index an
    // eighth more: a file that cannot fit fails before a byte is read.
    core::ReserveOrThrow(hint + hint / 8);
    detail::Loader loader(impl_->tree, hint);
    loader.ReadAll(fd, name, progress);
    impl_->FinishLoad(loader);
}

void Document::TakeText(Document& other) {
    if (&other == this) return;
    // The texts change places with everything that belongs to them; the
    // listeners stay.
    std::swap(impl_->listeners, other.impl_->listeners);
    std::swap(impl_->nextListener, other.impl_->nextListener);
    std::swap(impl_, other.impl_);
    Impl& now = *impl_;
    const Impl& old = *other.impl_;
    now.history.Clear();
    now.savesAsLoaded = false;
    Change c{0, old.tree.Size(), now.tree.Size(), old.tree.BreakCount(), now.tree.BreakCount(), {}};
    c.forEachRemoved = [&old](const SpanSink& sink) { old.tree.Spans(0, old.tree.Size(), sink); };
    now.Notify(c);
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
void Document::Remove(std::uint64_t offset, std::uint64_t length, EditKind kind) {
    impl_->Edit(offset, length, {}, kind);
}
void Document::Replace(std::uint64_t offset, std::uint64_t length, std::string_view bytes, EditKind kind) {
    impl_->Edit(offset, length, bytes, kind);
}

void Document::BeginGroup() { impl_->history.BeginGroup(); }
void Document::EndGroup() { impl_->history.EndGroup(); }

bool Document::SavesAsLoaded() const { return impl_->savesAsLoaded && impl_->tree.SourcesIntact(); }
bool Document::SourceIntact() const { return impl_->tree.SourcesIntact(); }

bool Document::ForEachLoadedFileSpan(const std::function<void(std::string_view)>& sink) const {
    if (!SavesAsLoaded()) return false;
    const std::string_view bytes = impl_->tree.WholeFile();
    if (bytes.empty()) return false;
    sink(bytes);
    return true;
}

bool Document::CanUndo() const { return impl_->history.CanUndo(); }
bool Document::CanRedo() const { return impl_->history.CanRedo(); }
std::optional<Range> Document::Undo() { return impl_->Replay(true); }
std::optional<Range> Document::Redo() { return impl_->Replay(false); }
void Document::ClearHistory() { impl_->history.Clear(); }

bool Document::Modified() const { return impl_->modified; }
void Document::SetModified(bool modified) {
    impl_->modified = modified;
    impl_->history.SetSaved(!modified);
}

int Document::Subscribe(Listener listener) {
    const int id = impl_->nextListener++;
    impl_->listeners.emplace_back(id, std::move(listener));
    return id;
}
void Document::Unsubscribe(int id) {
    std::erase_if(impl_->listeners, [id](const auto& entry) { return entry.first == id; });
}

std::uint64_t Document::LinesCount() const {
    const std::uint64_t blocks = BlockCount();
    return impl_->tree.EndsWithBreakOrEmpty() ? blocks - 1 : blocks;
}

std::string Document::LinesGet(std::uint64_t i) const {
    if (i >= LinesCount()) throw std::out_of_range("doc::Document::LinesGet");
    return Line(i);
}

std::uint64_t Document::LinesAdd(std::string_view line) {
    const std::uint64_t before = LinesCount();
    LinesAddAll(std::span<const std::string_view>(&line, 1));
    return before;
}

void Document::LinesAddAll(std::span<const std::string_view> lines) {
    if (lines.empty()) return;
    std::string text = impl_->tree.EndsWithBreakOrEmpty() ? "" : "\n";
    std::size_t total = text.size();
    for (const std::string_view line : lines) total += line.size() + 1;
    text.reserve(total + detail::kSlack);
    for (const std::string_view line : lines) {
        detail::AppendDecoded(line, text);
        text += '\n';
    }
    impl_->Edit(Size(), 0, text, EditKind::Single);
}

void Document::LinesDelete(std::uint64_t i) {
    if (i >= LinesCount()) throw std::out_of_range("doc::Document::LinesDelete");
    const std::uint64_t start = LineStart(i);
    const std::uint64_t end = i + 1 < BlockCount() ? LineStart(i + 1) : Size();
    impl_->Edit(start, end - start, {}, EditKind::Single);
}

void Document::LinesClear() {
    if (Size() > 0) impl_->Edit(0, Size(), {}, EditKind::Single);
}

void Document::ForEachSaveSpan(const std::function<void(std::string_view)>& sink) const {
    // Lines are short: gather them with their CR LF into blocks rather than
    // handing the writer two tiny spans per line; long runs go out as they are.
    constexpr std::size_t kBlock = 256 * 1024;
    std::string block;
    block.reserve(kBlock + 2);
    auto flush = [&] {
        if (!block.empty()) sink(block);
        block.clear();
    };
    auto put = [&](std::string_view s) {
        if (s.size() >= kBlock / 4) {
            flush();
            sink(s);
            return;
        }
        if (block.size() + s.size() > kBlock) flush();
        block.append(s);
    };
    auto span = [&](std::string_view s) {
        for (;;) {
            const void* hit = std::memchr(s.data(), '\n', s.size());
            if (!hit) {
                if (!s.empty()) put(s);
                return;
            }
            const auto k = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
            if (k > 0) put(s.substr(0, k));
            if (block.size() + 2 > kBlock) flush();
            block.append("\r\n");
            s.remove_prefix(k + 1);
        }
    };
    // Pieces of a file that saves as it is go out as the file's own bytes.
    impl_->tree.SaveSpans(span, put);
    flush();
}

std::string Document::SaveBytes() const {
    std::string out;
    out.reserve(Size() + BlockCount());
    ForEachSaveSpan([&out](std::string_view s) { out.append(s); });
    return out;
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
