// The document's parts alone: the loader holding back what the next bytes
// may change, and the tree's and the history's own checks finding what is
// wrong with a piece or a step.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/docload.h"
#include "core/history.h"
#include "core/piecetree.h"
#include "loadcases.h"

namespace {

using doc::detail::EditRecord;
using doc::detail::History;
using doc::detail::kMaxHeldBack;
using doc::detail::Loader;
using doc::detail::Piece;
using doc::detail::PieceTree;

std::string TextOf(const PieceTree& t) {
    std::string out;
    auto sink = [&out](std::string_view s) { out.append(s); };
    t.Spans(0, t.Size(), sink);
    return out;
}

PieceTree TreeOf(std::string_view text) {
    PieceTree t;
    Loader loader(t, 0);
    loader.FeedAll(text);
    if (!loader.Finish()) t.Install(loader.Take());
    return t;
}

// The text a row loads as: its saved bytes, each CR LF a break.
std::string TextOfRow(const LoadCase& c) {
    std::string text;
    for (std::size_t i = 0; i < c.saved.size(); ++i) {
        if (c.saved.compare(i, 2, "\r\n") == 0) ++i;
        text += c.saved[i] == '\r' ? '\n' : c.saved[i];
    }
    return text;
}

// Feeds staged bytes as a read loop does: what is not taken stays for the
// next read. Returns what stays.
std::string FeedStaged(Loader& loader, std::string stage, bool last) {
    std::size_t at = 0;
    while (at < stage.size()) {
        const std::size_t taken = loader.Feed(stage.data() + at, stage.size() - at, last);
        if (taken == 0) break;
        at += taken;
    }
    return stage.substr(at);
}

// Reads the bytes cut in two straight into the loader's buffer, then the
// end of the file.
void ReadDirect(Loader& loader, std::string_view first, std::string_view second) {
    for (const std::string_view part : {first, second}) {
        for (std::size_t at = 0; at < part.size();) {
            const auto [room, size] = loader.ReadRoom(part.size());
            const std::size_t got = std::min(size, part.size() - at);
            std::copy_n(part.data() + at, got, room);
            at += got;
            loader.TakeRead(got, false);
            loader.CheckInvariants();
        }
    }
    loader.ReadRoom(1);
    loader.TakeRead(0, true);
}

class LoaderCut : public testing::TestWithParam<LoadCase> {};

// Cut anywhere, even inside a CR LF or a character, the bytes load as in one
// piece: the loader holds back no more than the next bytes may change, and
// takes the rest. Against no text, the same text (only compared: no change)
// and a longer one (whose start the new text is).
TEST_P(LoaderCut, HoldsBackOnlyWhatTheNextBytesMayChange) {
    const LoadCase& c = GetParam();
    const std::string text = TextOfRow(c);
    const PieceTree empty, same = TreeOf(text), longer = TreeOf(text + "z");
    for (std::size_t k = 0; k <= c.bytes.size(); ++k) {
        SCOPED_TRACE("cut at " + std::to_string(k));
        for (const PieceTree* present : {&empty, &same, &longer}) {
            Loader loader(*present, 0);
            const std::string kept = FeedStaged(loader, c.bytes.substr(0, k), false);
            EXPECT_LE(kept.size(), kMaxHeldBack);
            EXPECT_EQ(FeedStaged(loader, kept + c.bytes.substr(k), true), "");
            loader.CheckInvariants();
            EXPECT_EQ(loader.Finish(), present == &same || (present == &empty && text.empty()));
            PieceTree loaded;
            loaded.Install(loader.Take());
            if (present != &same) {
                EXPECT_EQ(TextOf(loaded), text);
            }
            EXPECT_EQ(loader.Exact(), c.bytes == c.saved);
        }
        Loader direct(empty, 0);
        ReadDirect(direct, std::string_view(c.bytes).substr(0, k), std::string_view(c.bytes).substr(k));
        direct.Finish();
        PieceTree loaded;
        loaded.Install(direct.Take());
        loaded.CheckInvariants();
        EXPECT_EQ(TextOf(loaded), text);
    }
}

INSTANTIATE_TEST_SUITE_P(EditorRows, LoaderCut, testing::ValuesIn(EditorLoadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A piece of the text "ab\ncd\nef" (one buffer, breaks at 2 and 5) that the
// checks must refuse, and why.
struct BadPiece {
    const char* name;
    Piece piece;
    const char* what;
};

std::ostream& operator<<(std::ostream& out, const BadPiece& c) { return out << c.name; }

class PartChecks : public testing::TestWithParam<BadPiece> {};

TEST_P(PartChecks, RefuseAPieceThatDoesNotFit) {
    const BadPiece& c = GetParam();
    const PieceTree tree = TreeOf("ab\ncd\nef");
    tree.CheckInvariants();
    tree.CheckPiece({0, 3, 3, 1, 1});  // "cd\n" fits
    auto throwsSaying = [&c](const auto& check) {
        try {
            check();
        } catch (const std::logic_error& e) {
            return std::string(e.what()).find(c.what) != std::string::npos ? "" : std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(throwsSaying([&] { tree.CheckPiece(c.piece); }), "");
    // The history holds pieces too: a step that adds this piece is not well-formed.
    History history;
    EditRecord e;
    e.addedLength = c.piece.length;
    e.addedBreaks = c.piece.breaks;
    e.added = {c.piece};
    history.Record(std::move(e), doc::EditKind::Single, tree);
    EXPECT_EQ(throwsSaying([&] { history.CheckInvariants(tree); }), "");
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, PartChecks,
    testing::Values(BadPiece{"Empty", {0, 1, 0, 1, 0}, "empty piece"},
                    BadPiece{"OfAMissingBuffer", {1, 0, 1, 0, 0}, "missing buffer"},
                    BadPiece{"BeyondItsBuffer", {0, 6, 3, 2, 0}, "beyond its buffer"},
                    BadPiece{"WithABreakUncounted", {0, 0, 3, 0, 0}, "breaks miscounted"},
                    BadPiece{"WithTheWrongFirstBreak", {0, 3, 3, 0, 1}, "breaks miscounted"}),
    [](const auto& info) { return std::string(info.param.name); });

// An edit whose counts are not those of its pieces, or that changes nothing.
TEST(HistoryCheck, RefusesAStepWhoseCountsAreNotItsPieces) {
    const PieceTree tree = TreeOf("ab\ncd\nef");
    const Piece cd{0, 3, 3, 1, 1};
    struct Row {
        const char* name;
        std::uint64_t removedLength, addedLength, addedBreaks;
        bool withPiece;
        const char* what;
    };
    for (const Row& r : {Row{"well formed", 0, 3, 1, true, ""}, Row{"length", 0, 2, 1, true, "length"},
                         Row{"breaks", 0, 3, 0, true, "break count"}, Row{"removed", 1, 3, 1, true, "length"},
                         Row{"nothing", 0, 0, 0, false, "changes nothing"}}) {
        SCOPED_TRACE(r.name);
        History history;
        EditRecord e;
        e.removedLength = r.removedLength;
        e.addedLength = r.addedLength;
        e.addedBreaks = r.addedBreaks;
        if (r.withPiece) e.added = {cd};
        history.Record(std::move(e), doc::EditKind::Single, tree);
        std::string error;
        try {
            history.CheckInvariants(tree);
        } catch (const std::logic_error& ex) {
            error = ex.what();
        }
        if (*r.what == '\0') EXPECT_EQ(error, "");
        else EXPECT_NE(error.find(r.what), std::string::npos) << error;
    }
}

}  // namespace
