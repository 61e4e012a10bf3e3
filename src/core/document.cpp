// First version: the text in one string, whole-text snapshots for undo. Slow
// on large files but with the document's full behaviour, so that the view
// can be built against it while the piece tree is written.
#include "document.h"

#include <algorithm>
#include <stdexcept>

#include "doctext.h"
#include "files.h"

namespace doc {

std::string DecodeForEditor(std::string_view fileBytes) {
    const std::u16string text = doctext::DecodeForEditor(fileBytes);
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const auto brk = text.find(u'\n', start);
        const auto end = brk == std::u16string::npos ? text.size() : brk;
        doctext::EncodeLine(std::u16string_view(text).substr(start, end - start), out);
        if (brk == std::u16string::npos) break;
        out += '\n';
        start = brk + 1;
    }
    return out;
}

struct Document::Impl {
    std::string text;
    bool modified = false;
    std::vector<std::string> undo, redo;
    int groupDepth = 0;
    bool groupSnapshotTaken = false;
    std::optional<std::uint64_t> typingEnd;
    std::vector<std::pair<int, Listener>> listeners;
    int nextId = 1;

    void Notify(const Change& c) {
        modified = true;
        auto copy = listeners;
        for (auto& [id, l] : copy) l(c);
    }
    void Snapshot() {
        redo.clear();
        if (groupDepth > 0) {
            if (groupSnapshotTaken) return;
            groupSnapshotTaken = true;
        }
        undo.push_back(text);
    }
    static std::uint64_t Breaks(std::string_view s) { return std::count(s.begin(), s.end(), '\n'); }
    void Apply(std::uint64_t offset, std::uint64_t length, std::string_view bytes) {
        if (offset > text.size() || length > text.size() - offset) throw std::out_of_range("doc::Document edit");
        if (length == 0 && bytes.empty()) return;
        Snapshot();
        Change c{offset, length, bytes.size(), Breaks(std::string_view(text).substr(offset, length)),
                 Breaks(bytes)};
        text.replace(offset, length, bytes);
        Notify(c);
    }
    void ReplaceAll(std::string next) {
        Change c{0, text.size(), next.size(), Breaks(text), Breaks(next)};
        text = std::move(next);
        Notify(c);
    }
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

void Document::Load(std::string_view fileBytes) {
    std::string next = DecodeForEditor(fileBytes);
    impl_->undo.clear();
    impl_->redo.clear();
    impl_->typingEnd.reset();
    if (next == impl_->text) return;
    impl_->ReplaceAll(std::move(next));
}

void Document::LoadFromDescriptor(int fd) {
    std::string bytes;
    char buf[65536];
    for (;;) {
        const long n = core::ReadSome(fd, buf, sizeof buf);
        if (n < 0) throw core::OsError{core::OsError::Stage::Open, errno};
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    Load(bytes);
}

std::uint64_t Document::Size() const { return impl_->text.size(); }
std::uint64_t Document::LineCount() const { return Impl::Breaks(impl_->text) + 1; }
std::uint64_t Document::LineStart(std::uint64_t line) const {
    std::uint64_t pos = 0;
    for (std::uint64_t k = 0; k < line; ++k) pos = impl_->text.find('\n', pos) + 1;
    return pos;
}
std::uint64_t Document::LineLength(std::uint64_t line) const {
    const auto start = LineStart(line);
    const auto brk = impl_->text.find('\n', start);
    return (brk == std::string::npos ? impl_->text.size() : brk) - start;
}
std::uint64_t Document::LineOf(std::uint64_t offset) const {
    return Impl::Breaks(std::string_view(impl_->text).substr(0, offset));
}
char Document::ByteAt(std::uint64_t offset) const { return impl_->text.at(offset); }
void Document::ForEachSpan(std::uint64_t from, std::uint64_t to,
                           const std::function<void(std::string_view)>& sink) const {
    if (from < to) sink(std::string_view(impl_->text).substr(from, to - from));
}
std::string Document::Text(std::uint64_t from, std::uint64_t to) const { return impl_->text.substr(from, to - from); }
std::string Document::Line(std::uint64_t line) const { return impl_->text.substr(LineStart(line), LineLength(line)); }

void Document::Insert(std::uint64_t offset, std::string_view bytes, EditKind kind) {
    Replace(offset, 0, bytes, kind);
}
void Document::Remove(std::uint64_t offset, std::uint64_t length, EditKind kind) {
    Replace(offset, length, {}, kind);
}
void Document::Replace(std::uint64_t offset, std::uint64_t length, std::string_view bytes, EditKind) {
    impl_->Apply(offset, length, bytes);
}
void Document::BeginGroup() {
    if (impl_->groupDepth++ == 0) impl_->groupSnapshotTaken = false;
}
void Document::EndGroup() {
    if (impl_->groupDepth > 0) --impl_->groupDepth;
}

bool Document::CanUndo() const { return !impl_->undo.empty(); }
bool Document::CanRedo() const { return !impl_->redo.empty(); }
std::optional<Range> Document::Undo() {
    if (impl_->undo.empty()) return std::nullopt;
    impl_->redo.push_back(impl_->text);
    std::string prev = std::move(impl_->undo.back());
    impl_->undo.pop_back();
    impl_->ReplaceAll(std::move(prev));
    return Range{0, impl_->text.size()};
}
std::optional<Range> Document::Redo() {
    if (impl_->redo.empty()) return std::nullopt;
    impl_->undo.push_back(impl_->text);
    std::string next = std::move(impl_->redo.back());
    impl_->redo.pop_back();
    impl_->ReplaceAll(std::move(next));
    return Range{0, impl_->text.size()};
}
void Document::ClearHistory() {
    impl_->undo.clear();
    impl_->redo.clear();
}

bool Document::Modified() const { return impl_->modified; }
void Document::SetModified(bool modified) { impl_->modified = modified; }

int Document::Subscribe(Listener listener) {
    const int id = impl_->nextId++;
    impl_->listeners.emplace_back(id, std::move(listener));
    return id;
}
void Document::Unsubscribe(int id) {
    std::erase_if(impl_->listeners, [id](const auto& l) { return l.first == id; });
}

std::uint64_t Document::LinesCount() const {
    const auto blocks = LineCount();
    return (impl_->text.empty() || impl_->text.back() == '\n') ? blocks - 1 : blocks;
}
std::string Document::LinesGet(std::uint64_t i) const { return Line(i); }
std::uint64_t Document::LinesAdd(std::string_view line) {
    const std::string_view one[] = {line};
    const auto before = LinesCount();
    LinesAddAll(one);
    return before;
}
void Document::LinesAddAll(std::span<const std::string_view> lines) {
    if (lines.empty()) return;
    std::string add = (impl_->text.empty() || impl_->text.back() == '\n') ? "" : "\n";
    for (auto l : lines) add += DecodeForEditor(l) + '\n';
    Insert(Size(), add);
}
void Document::LinesDelete(std::uint64_t i) {
    const auto start = LineStart(i);
    const auto end = i + 1 < LineCount() ? LineStart(i + 1) : Size();
    Remove(start, end - start);
}
void Document::LinesClear() {
    if (Size() > 0) Remove(0, Size());
}

void Document::ForEachSaveSpan(const std::function<void(std::string_view)>& sink) const {
    const std::string bytes = SaveBytes();
    if (!bytes.empty()) sink(bytes);
}
std::string Document::SaveBytes() const {
    std::string out;
    for (char c : impl_->text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

void Document::CheckInvariants() const {}
MemoryUse Document::Memory() const { return {impl_->text.capacity(), 0, 0, 0}; }
std::uint64_t Document::PieceCount() const { return 1; }

}  // namespace doc
