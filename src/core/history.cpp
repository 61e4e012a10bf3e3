// The undo history and its merge rules (see EditKind in document.h).
#include "core/history.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace doc::detail {

std::uint64_t History::DropRedo(const PieceTree& tree) {
    std::uint64_t from = tree.StorageEnd();
    for (std::size_t s = done_; s < steps_.size(); ++s)
        for (const EditRecord& e : steps_[s].edits)
            for (const Piece& p : e.added) from = std::min(from, tree.StoredAt(p));
    steps_.resize(done_);
    return from;
}

namespace {

// Room for `more` elements: what is then put in takes no memory, so that a
// record is filed whole or not at all.
template <typename T>
void Reserve(std::vector<T>& v, std::size_t more) {
    if (v.capacity() - v.size() < more) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

}  // namespace

void History::Push(EditRecord&& e) {
    Step step;
    step.edits.reserve(1);
    Reserve(steps_, 1);
    step.edits.push_back(std::move(e));
    steps_.push_back(std::move(step));
    ++done_;
}

// Out of memory (std::bad_alloc), the history and `e` are left as they were.
void History::Record(EditRecord&& e, EditKind kind, const PieceTree& tree) {
    if (done_ < steps_.size()) steps_.resize(done_);  // a new edit drops the redo history
    if (groupDepth_ > 0) {
        if (groupOpen_) {
            Reserve(steps_[done_ - 1].edits, 1);
            steps_[done_ - 1].edits.push_back(std::move(e));
        } else {
            Push(std::move(e));
            groupOpen_ = true;
        }
        typingOpen_ = false;
        return;
    }
    if (kind == EditKind::Typing && done_ > 0 && ContinuesInsert(steps_[done_ - 1].edits.back(), e, tree)) {
        EditRecord& prev = steps_[done_ - 1].edits.back();
        Reserve(prev.added, e.added.size());
        for (const Piece& p : e.added) PushPiece(prev.added, p);
        prev.addedLength += e.addedLength;
        prev.addedBreaks += e.addedBreaks;
        prev.serial = e.serial;
        typingOpen_ = true;
        return;
    }
    if (kind == EditKind::Typing && done_ > 0 && ContinuesOverwrite(steps_[done_ - 1].edits.back(), e, tree)) {
        EditRecord& prev = steps_[done_ - 1].edits.back();
        Reserve(prev.removed, e.removed.size());
        Reserve(prev.added, e.added.size());
        for (const Piece& p : e.removed) PushPiece(prev.removed, p);
        for (const Piece& p : e.added) PushPiece(prev.added, p);
        prev.removedLength += e.removedLength;
        prev.addedLength += e.addedLength;
        prev.removedBreaks += e.removedBreaks;
        prev.addedBreaks += e.addedBreaks;
        prev.serial = e.serial;
        typingOpen_ = true;
        return;
    }
    if (kind == EditKind::Typing && typingOpen_ && TryMerge(steps_[done_ - 1].edits.back(), e, tree)) {
        if (e.addedLength > 0) steps_[done_ - 1].edits.back().serial = e.serial;
        return;
    }
    Push(std::move(e));
    typingOpen_ = kind == EditKind::Typing;
}

// As QTextDocument merges inserts: a typed insert of one line joins the
// step on top when that step's last edit inserted the bytes added just
// before it and it goes on right behind them, whatever came between that
// added nothing (caret moves, an undone removal); not when the text was
// just saved, nor behind a line break (a typed Return stands alone).
bool History::ContinuesInsert(const EditRecord& prev, const EditRecord& e, const PieceTree& tree) const {
    if (savedClean_ || e.removedLength != 0 || e.addedBreaks != 0 || e.added.empty()) return false;
    if (prev.addedLength == 0 || prev.added.empty() || e.offset != prev.offset + prev.addedLength) return false;
    if (prev.serial + 1 != e.serial) return false;
    return tree.LastByteOf(prev.added.back()) != '\n';
}

// Typing over the text (overwrite mode): a typed replacement within a line
// right behind a replacement's bytes (what it takes followed what that one
// took) joins it, so that a run of typing over a field is one step, as a run of
// typed inserts is; on the same terms as ContinuesInsert.
bool History::ContinuesOverwrite(const EditRecord& prev, const EditRecord& e, const PieceTree& tree) const {
    if (savedClean_ || e.removedLength == 0 || e.added.empty() || e.addedBreaks != 0 || e.removedBreaks != 0) return false;
    if (prev.removedLength == 0 || prev.addedLength == 0 || prev.added.empty()) return false;
    if (e.offset != prev.offset + prev.addedLength || prev.serial + 1 != e.serial) return false;
    return tree.LastByteOf(prev.added.back()) != '\n';
}

// As QTextDocument merges removals: Backspace and Delete join only when
// the bytes they take were stored next to each other (typed in one run,
// or loaded together), and a removed line break is a step of its own.
bool History::TryMerge(EditRecord& prev, EditRecord& e, const PieceTree& tree) {
    if (e.removedLength == 0 && prev.addedLength > 0 && e.offset == prev.offset + prev.addedLength) {
        Reserve(prev.added, e.added.size());
        for (const Piece& p : e.added) PushPiece(prev.added, p);
        prev.addedLength += e.addedLength;
        prev.addedBreaks += e.addedBreaks;
        return true;
    }
    if (e.addedLength != 0 || prev.addedLength != 0 || prev.removedLength == 0) return false;
    if (e.removedBreaks != 0 || prev.removedBreaks != 0 || e.removed.empty() || prev.removed.empty()) return false;
    if (e.offset + e.removedLength == prev.offset && tree.StoredNext(e.removed.back(), prev.removed.front())) {
        // Backspace: the removal grows to the left
        Reserve(e.removed, prev.removed.size());
        for (const Piece& p : prev.removed) PushPiece(e.removed, p);
        prev.removed = std::move(e.removed);
        prev.offset = e.offset;
    } else if (e.offset == prev.offset && tree.StoredNext(prev.removed.back(), e.removed.front())) {
        Reserve(prev.removed, e.removed.size());
        for (const Piece& p : e.removed) PushPiece(prev.removed, p);  // Delete: to the right
    } else {
        return false;
    }
    prev.removedLength += e.removedLength;
    prev.removedBreaks += e.removedBreaks;
    return true;
}

const Step* History::TakeUndo() {
    if (done_ == 0) return nullptr;
    groupOpen_ = false;
    typingOpen_ = false;
    return &steps_[--done_];
}

const Step* History::TakeRedo() {
    if (done_ == steps_.size()) return nullptr;
    groupOpen_ = false;
    typingOpen_ = false;
    return &steps_[done_++];
}

void History::Clear() {
    steps_.clear();
    steps_.shrink_to_fit();
    done_ = 0;
    groupOpen_ = false;
    typingOpen_ = false;
}

void History::BeginGroup() {
    if (groupDepth_++ == 0) groupOpen_ = false;
    typingOpen_ = false;
}

void History::EndGroup() {
    if (groupDepth_ == 0) return;
    if (--groupDepth_ == 0) groupOpen_ = false;
    typingOpen_ = false;
}

void History::SetSaved(bool saved) {
    savedClean_ = saved;
    if (saved) typingOpen_ = false;
}

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::logic_error("doc::Document: history: " + what); }

void CheckEdit(const EditRecord& e, const PieceTree& tree) {
    std::uint64_t removed = 0, added = 0;
    for (const Piece& p : e.removed) tree.CheckPiece(p), removed += p.length;
    for (const Piece& p : e.added) tree.CheckPiece(p), added += p.length;
    if (removed != e.removedLength || added != e.addedLength) Fail("an edit's length is not its pieces'");
    if (SumBreaks(e.removed) != e.removedBreaks || SumBreaks(e.added) != e.addedBreaks)
        Fail("an edit's break count is not its pieces'");
    if (removed == 0 && added == 0) Fail("an edit that changes nothing");
}

}  // namespace

void History::CheckInvariants(const PieceTree& tree) const {
    if (done_ > steps_.size()) Fail("undo position beyond the history");
    if ((groupOpen_ || typingOpen_) && done_ == 0) Fail("a step open for joining, with none done");
    if (groupDepth_ < 0) Fail("groups closed more often than opened");
    for (const Step& s : steps_) {
        if (s.edits.empty()) Fail("an empty step");
        for (const EditRecord& e : s.edits) CheckEdit(e, tree);
    }
}

std::uint64_t History::MemoryBytes() const {
    std::uint64_t bytes = steps_.capacity() * sizeof(Step);
    for (const Step& s : steps_) {
        bytes += s.edits.capacity() * sizeof(EditRecord);
        for (const EditRecord& e : s.edits) bytes += (e.removed.capacity() + e.added.capacity()) * sizeof(Piece);
    }
    return bytes;
}

}  // namespace doc::detail
