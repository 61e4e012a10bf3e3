// The document's undo and redo history: steps of edits, each edit kept as
// pieces of the never-changing buffers (what an edit removed is still in
// its buffer, so bringing it back copies no text), and the rules by which
// an edit joins the step before it. Part of the document (document.h); no
// one else includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/document.h"
#include "core/piecetree.h"

namespace doc::detail {

// One edit as the history keeps it: at `offset`, `removed` was replaced by
// `added`.
struct EditRecord {
    std::uint64_t offset = 0, removedLength = 0, addedLength = 0, removedBreaks = 0, addedBreaks = 0;
    std::uint64_t serial = 0;  // of the last edit that added bytes to it (History::NextSerial)
    std::vector<Piece> removed, added;
};

struct Step {
    std::vector<EditRecord> edits;
};

class History {
public:
    bool CanUndo() const { return done_ > 0; }
    bool CanRedo() const { return done_ < steps_.size(); }
    // Numbers the edits that add bytes, in turn.
    std::uint64_t NextSerial() { return ++addSerial_; }

    // Drops the steps that could be redone (a new edit comes); returns where
    // in the order of storing the bytes only they reached start (the tree's
    // StorageEnd() when there are none). A kept step takes bytes only while
    // it is the last one, so none of its bytes come later.
    std::uint64_t DropRedo(const PieceTree& tree);
    // Files an edit just made (after DropRedo) by the rules of EditKind;
    // out of memory, leaves the history and the edit as they were.
    void Record(EditRecord&& e, EditKind kind, const PieceTree& tree);
    // The step to undo or redo, nullptr when there is none; the history
    // moves past it, and nothing joins the step on top any more.
    const Step* TakeUndo();
    const Step* TakeRedo();
    // The step TakeUndo or TakeRedo would give, the history left as it is.
    const Step* Next(bool undo) const {
        if (undo) return done_ > 0 ? &steps_[done_ - 1] : nullptr;
        return done_ < steps_.size() ? &steps_[done_] : nullptr;
    }
    void Clear();

    void BeginGroup();
    void EndGroup();
    // Something else than a typed edit came: the next one starts a step.
    void BreakTyping() { typingOpen_ = false; }
    // The text changed (savedClean no more), or was saved (SetModified).
    void TextChanged() { savedClean_ = false; }
    void SetSaved(bool saved);

    // Steps not empty, each edit's lengths and break counts those of its
    // pieces, every piece inside its buffer; throws std::logic_error.
    void CheckInvariants(const PieceTree& tree) const;
    std::uint64_t MemoryBytes() const;

private:
    bool ContinuesInsert(const EditRecord& prev, const EditRecord& e, const PieceTree& tree) const;
    bool ContinuesOverwrite(const EditRecord& prev, const EditRecord& e, const PieceTree& tree) const;
    static bool TryMerge(EditRecord& prev, EditRecord& e, const PieceTree& tree);
    void Push(EditRecord&& e);

    std::vector<Step> steps_;
    std::size_t done_ = 0;  // steps applied; steps_[done_..] can be redone
    int groupDepth_ = 0;
    bool groupOpen_ = false;   // steps_[done_ - 1] is the open group's step
    bool typingOpen_ = false;  // steps_[done_ - 1] ends with a Typing edit a Typing edit may join
    bool savedClean_ = false;  // SetModified(false) and no change since
    std::uint64_t addSerial_ = 0;  // edits that added bytes, counted
};

}  // namespace doc::detail
