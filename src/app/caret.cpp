#include "app/caret.h"

#include <algorithm>

Caret::Caret(doc::Document& doc, QObject* parent) : QObject(parent), doc_(doc) {
    subscription_ = doc_.Subscribe([this](const doc::Change& c) { Changed(c); },
                                   [this](doc::GroupEdge e) { Edge(e); });
}

Caret::~Caret() { doc_.Unsubscribe(subscription_); }

void Caret::Changed(const doc::Change& change) {
    const bool whole = change.offset == 0 && change.added == doc_.Size();
    for (Span* kept : {&word_, &line_}) {
        if (!*kept) continue;
        if (whole) kept->reset();
        else **kept = {doc::PlaceAfter((*kept)->first, change), doc::PlaceAfter((*kept)->second, change)};
    }
    const std::uint64_t oldPos = pos_, oldAnchor = anchor_;
    if (whole) {
        if (!InEdit()) pos_ = anchor_ = 0;
        // A fresh QTextCursor's: Up and Down aim at the left edge until the
        // caret moves (in a right-to-left line, not where the caret is).
        x_ = 0;
    } else if (!InEdit()) {
        pos_ = doc::PlaceAfter(pos_, change);
        anchor_ = doc::PlaceAfter(anchor_, change);
    }
    // Within an edit of the view the caret only stays within the text until
    // the edit sets it.
    pos_ = std::min(pos_, doc_.Size());
    anchor_ = std::min(anchor_, doc_.Size());
    // As a QTextCursor: a change at or before the caret is a move of it,
    // even where it leaves the number as it was.
    if (!InEdit() && oldPos >= change.offset) Tell({News::Followed, oldPos, oldAnchor, false});
}

void Caret::Edge(doc::GroupEdge edge) {
    if (edge == doc::GroupEdge::End && pending_) emit told(*std::exchange(pending_, std::nullopt));
}

void Caret::Tell(const News& news) {
    if (!doc_.InGroup()) {
        emit told(news);
        return;
    }
    // One news a group: from where the caret stood first, of the kind that
    // says most.
    if (!pending_) {
        pending_ = news;
        return;
    }
    pending_->kind = std::max(pending_->kind, news.kind);
    pending_->hadSelection = pending_->hadSelection || news.hadSelection;
}

void Caret::EditDone(std::uint64_t at, bool hadSelection) {
    pos_ = anchor_ = at;
    x_ = -1;
    Tell({News::Edited, at, at, hadSelection});
}

Caret::Move::Move(Caret& c) : c_(c) {
    if (c_.moves_++ == 0) c_.movedFrom_ = c_.pos_, c_.movedAnchor_ = c_.anchor_;
}

Caret::Move::~Move() {
    if (--c_.moves_ == 0) c_.Tell({News::Moved, c_.movedFrom_, c_.movedAnchor_, false});
}

Caret::Edit::Edit(Caret& c) : c_(c), group_(c.doc_) { ++c_.edits_; }

Caret::Edit::~Edit() { --c_.edits_; }
