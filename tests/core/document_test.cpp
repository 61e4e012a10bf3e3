#include "core/document.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "loadcases.h"
#include "testfiles.h"
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <random>
#include <thread>
#include <vector>

#include "core/docload.h"
#include "core/files.h"
#include "core/linelist.h"

namespace documentmodel {
// fuzz/fuzz_document.cpp: the document against a plain model, driven by bytes.
std::string RunOperations(const std::uint8_t* data, std::size_t size);
}  // namespace documentmodel

namespace {

using doc::Document;
using doc::EditKind;

std::vector<std::string> LinesOf(const Document& d) {
    std::vector<std::string> lines;
    for (std::uint64_t i = 0; i < doc::LinesCount(d); ++i) lines.push_back(doc::LinesGet(d, i));
    return lines;
}

std::string AllText(const Document& d) { return d.Text(0, d.Size()); }

// Random runs of every operation against the plain model; each seed is one
// run, so a failure names the seed that shows it.
TEST(DocumentModel, RandomOperationsAgreeWithThePlainModel) {
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        std::mt19937 rng(seed);
        std::vector<std::uint8_t> input(1000 + rng() % 3000);
        for (auto& b : input) b = static_cast<std::uint8_t>(rng());
        const std::string failure = documentmodel::RunOperations(input.data(), input.size());
        ASSERT_EQ(failure, "") << "seed " << seed;
    }
}

// The load and save rows of the editor's text rules (loadcases.h),
// unchanged, against the document.

class Load : public testing::TestWithParam<LoadCase> {};

using testfiles::MemoryFile;

void LoadFile(Document& d, std::string_view bytes) {
    const MemoryFile file(bytes);
    d.LoadFromDescriptor(file.fd(), "file");
}

TEST_P(Load, GivesLinesAndSavesBack) {
    const LoadCase& c = GetParam();
    for (const bool whereItLies : {false, true}) {
        SCOPED_TRACE(whereItLies ? "read from the file" : "bytes");
        Document d;
        if (whereItLies)
            LoadFile(d, c.bytes);
        else
            d.Load(c.bytes);
        EXPECT_EQ(LinesOf(d), c.lines);
        EXPECT_EQ(doc::SaveBytes(d), c.saved);
        d.CheckInvariants();
    }
}

// A text read from its file where it lies is read from the nearest point
// the reader noted, every few KiB of the file and at every buffer's start:
// a CR LF, a character or an ill-formed sequence across such a point, at
// every offset, reads, breaks and saves as the decoded bytes do, before and
// after edits around it.
TEST(LoadWhereItLies, SequencesAcrossTheReadersStepsReadAsDecoded) {
    Document::SetLargestBufferForTest(64 * 1024);
    const std::vector<std::string> tricky = {"\r\n", "\r", "\n\r", "\xD0\xAF", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                             "\xE2\x82", "\xC2", "\x80", std::string("\0", 1), "\xE2\x80\xA8"};
    std::mt19937 rng(3);
    for (const std::size_t edge : {std::size_t{4096}, std::size_t{64 * 1024}, std::size_t{3 * 4096}}) {
        for (const std::string& seq : tricky) {
            for (std::size_t cut = 0; cut <= seq.size() + 4; ++cut) {
                std::string bytes(edge - cut, 'a');
                for (std::size_t i = 0; i < bytes.size(); i += 37) bytes[i] = '\n';
                bytes += seq + seq + "tail\r\n";
                while (bytes.size() < 2 * edge + 100) bytes += "Person          Volkov        1  2  3\r\n";
                const std::string expected = doc::DecodeForEditor(bytes);
                Document d;
                LoadFile(d, bytes);
                ASSERT_EQ(AllText(d), expected) << "edge " << edge << " cut " << cut << " " << testing::PrintToString(seq);
                d.CheckInvariants();
                for (int i = 0; i < 20; ++i) {
                    const std::uint64_t from = edge - 8 + rng() % 16, to = from + rng() % 40;
                    ASSERT_EQ(d.Text(from, to), expected.substr(from, to - from));
                    ASSERT_EQ(d.ByteAt(from), expected[from]);
                    ASSERT_EQ(d.LineOf(from), static_cast<std::uint64_t>(std::count(expected.begin(), expected.begin() + from, '\n')));
                }
                Document decoded;
                decoded.Load(bytes);
                ASSERT_EQ(doc::SaveBytes(d), doc::SaveBytes(decoded));
                ASSERT_EQ(d.SavesAsLoaded(), decoded.SavesAsLoaded());
                d.Insert(edge - 1, "x\r");
                d.Remove(edge + 2, 3);
                decoded.Insert(edge - 1, "x\r");
                decoded.Remove(edge + 2, 3);
                ASSERT_EQ(AllText(d), AllText(decoded));
                ASSERT_EQ(doc::SaveBytes(d), doc::SaveBytes(decoded));
                for (std::uint64_t k = 0; k < d.BlockCount(); k += 7) ASSERT_EQ(d.LineStart(k), decoded.LineStart(k));
                d.Undo();
                d.Undo();
                ASSERT_EQ(AllText(d), expected);
                d.CheckInvariants();
            }
        }
    }
    Document::SetLargestBufferForTest(0);
}

// A file read where it lies keeps a count of breaks a KiB of the file, and
// finds the breaks inside one by reading it: every line start, the line of
// every offset near a block's edge and the breaks of a range across one are
// the decoded text's, in each layout (the file's bytes as they are, CR LF,
// mixed), over several buffers, and after edits at an edge.
TEST(LoadWhereItLies, TheLineIndexFindsBreaksInsideItsBlocks) {
    constexpr std::size_t kBlock = 1024;  // the index's step through the file
    auto pad = [](std::string s, std::size_t to, const char* filler) {
        while (s.size() < to) s += filler;
        return s.substr(0, to);
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::string rec = "Person          Volkov        1  2  3";
    const std::vector<Case> cases = {
        {"CrLfSplitByAnEdge", pad("", kBlock - 1, "a") + "\r\n" + pad("", 3 * kBlock + 1, "b") + "\r\n" + rec + "\r\n"},
        {"LoneCrAtAnEdge", pad("", kBlock - 1, "a") + "\r" + pad("", kBlock, "b\r") + "\r" + rec},
        {"LfAtAnEdge", pad("", kBlock - 1, "a") + "\n" + pad("", kBlock, "c\n") + "\n"},
        {"BlocksWithoutABreak", "x\n" + std::string(5 * kBlock + 17, 'q') + "\ny\n" + std::string(3 * kBlock, 'r')},
        {"ALineLongerThanManyBlocks", rec + "\r\n" + pad("", 40 * kBlock + 3, "\xD0\xAF") + "\r\n" + rec + "\r\n"},
        {"BreaksOnly", std::string(3 * kBlock + 5, '\n')},
        {"CrLfOnly", pad("", 3 * kBlock + 6, "\r\n")},
        {"MixedWithCutSequences", pad("", 4 * kBlock, "ab\xE2\x82\r\n\xC2\r\x80z\n\xF0\x9F\x98\x80\r")},
        {"RecordsOverSeveralBuffers", pad("", 200 * kBlock, (rec + "\r\n").c_str())},
        {"LfRecordsOverSeveralBuffers", pad("", 200 * kBlock + 7, (rec + "\n").c_str())},
    };
    Document::SetLargestBufferForTest(64 * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Document d;
        LoadFile(d, c.bytes);
        ASSERT_EQ(d.Memory().text, 0u);  // read where it lies
        std::string text = doc::DecodeForEditor(c.bytes);
        ASSERT_EQ(AllText(d), text);
        d.CheckInvariants();
        auto starts = [&text] {
            std::vector<std::uint64_t> s{0};
            for (std::size_t i = 0; i < text.size(); ++i)
                if (text[i] == '\n') s.push_back(i + 1);
            return s;
        };
        auto agree = [&](const char* when) {
            SCOPED_TRACE(when);
            const std::vector<std::uint64_t> expected = starts();
            ASSERT_EQ(d.BlockCount(), expected.size());
            for (std::uint64_t k = 0; k < expected.size(); ++k) ASSERT_EQ(d.LineStart(k), expected[k]) << "line " << k;
            for (std::uint64_t edge = 0; edge <= text.size() + kBlock; edge += kBlock) {
                for (std::uint64_t at = edge > 3 ? edge - 3 : 0; at <= std::min<std::uint64_t>(edge + 3, text.size()); ++at) {
                    const auto line = static_cast<std::uint64_t>(std::upper_bound(expected.begin(), expected.end(), at) - expected.begin() - 1);
                    ASSERT_EQ(d.LineOf(at), line) << "offset " << at;
                }
                const std::uint64_t from = std::min<std::uint64_t>(edge > 5 ? edge - 5 : 0, text.size());
                const std::uint64_t to = std::min<std::uint64_t>(from + kBlock + 9, text.size());
                std::vector<std::uint64_t> breaks, want;
                d.ForEachBreak(from, to, [&breaks](std::uint64_t b) { breaks.push_back(b); });
                for (std::uint64_t i = from; i < to; ++i)
                    if (text[i] == '\n') want.push_back(i);
                ASSERT_EQ(breaks, want) << "[" << from << ", " << to << ")";
            }
        };
        agree("loaded");
        // An edit at an edge cuts a piece there: both halves count their breaks.
        const std::uint64_t at = std::min<std::uint64_t>(2 * kBlock - 1, text.size());
        d.Insert(at, "x\ny");
        text.insert(at, "x\ny");
        d.Remove(kBlock / 2, kBlock);
        text.erase(kBlock / 2, kBlock);
        ASSERT_EQ(AllText(d), text);
        agree("edited");
        d.CheckInvariants();
    }
    Document::SetLargestBufferForTest(0);
}

// The blocks of breaks read last are kept for the next questions: two texts
// asked in turns, and a text read again after its file changed, each give
// their own breaks, never those read of the other.
TEST(LoadWhereItLies, TextsAskedInTurnsEachGiveTheirOwnBreaks) {
    std::string a, b;
    while (a.size() < 8192) a += "Person          Volkov        1  2  3\r\n";
    while (b.size() < 8192) b += "Volkov        1  2\r\n";
    b.resize(a.size());
    auto startsOf = [](const std::string& bytes) {
        std::vector<std::uint64_t> s{0};
        const std::string text = doc::DecodeForEditor(bytes);
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') s.push_back(i + 1);
        return s;
    };
    Document da, db;
    LoadFile(da, a);
    LoadFile(db, b);
    const std::vector<std::uint64_t> sa = startsOf(a), sb = startsOf(b);
    for (std::uint64_t k = 0; k < std::max(sa.size(), sb.size()); ++k) {
        if (k < sa.size()) {
            ASSERT_EQ(da.LineStart(k), sa[k]) << "a, line " << k;
        }
        if (k < sb.size()) {
            ASSERT_EQ(db.LineStart(k), sb[k]) << "b, line " << k;
        }
        if (k < sa.size()) {
            ASSERT_EQ(da.LineOf(sa[k]), k);
        }
    }
    LoadFile(da, b);  // the same place of another file's text
    ASSERT_EQ(da.BlockCount(), sb.size());
    for (std::uint64_t k = 0; k < sb.size(); ++k) ASSERT_EQ(da.LineStart(k), sb[k]) << "a read again, line " << k;
}

// Every answer the line index gives agrees with every other, whatever bytes
// the file holds under it: line starts ascend, the line of each start and of
// the byte before it, each line's length and the breaks listed.
::testing::AssertionResult IndexAgrees(const Document& d) {
    const std::uint64_t lines = d.BlockCount();
    std::vector<std::uint64_t> breaks;
    d.ForEachBreak(0, d.Size(), [&breaks](std::uint64_t b) { breaks.push_back(b); });
    if (breaks.size() + 1 != lines) return ::testing::AssertionFailure() << breaks.size() << " breaks listed, " << lines << " lines";
    if (d.Text(0, d.Size()).size() != d.Size()) return ::testing::AssertionFailure() << "the text reads shorter or longer";
    for (std::uint64_t k = 0; k < lines; ++k) {
        const std::uint64_t s = d.LineStart(k);
        const std::uint64_t next = k + 1 < lines ? d.LineStart(k + 1) : d.Size() + 1;
        if ((k == 0 && s != 0) || (k > 0 && s != breaks[k - 1] + 1) || next <= s)
            return ::testing::AssertionFailure() << "line " << k << " starts at " << s;
        if (d.LineOf(s) != k || (k > 0 && d.LineOf(s - 1) != k - 1) || d.LineLength(k) != next - s - 1)
            return ::testing::AssertionFailure() << "line " << k << " at " << s << " is found as line " << d.LineOf(s);
    }
    return ::testing::AssertionSuccess();
}

// Another program writes over the file while its text is read where it lies
// and edited (pieces cut inside the index's blocks): with the breaks somewhere
// else, more, fewer, none, or the file cut short. The bytes shown may be the
// new ones, but the line index stays whole through more edits, undo and redo,
// the edits stay, and the change is noticed even when the file's stamp is
// put back as it was (a block's breaks no longer where its hash says).
TEST(LoadWhereItLies, AFileWrittenOverWhileEditedKeepsItsLineIndexWhole) {
    const std::string rec = "Person          Volkov        1  2  3";
    std::string crlf, lf, mixed;
    for (int i = 0; crlf.size() < 300 * 1024; ++i) {
        const std::string r = rec.substr(0, 20 + i % 17);
        crlf += r + "\r\n";
        lf += r + "\n";
        mixed += r + (i % 5 == 0 ? "\xD0\xAF\r" : i % 7 == 0 ? "\xE2\x82\n" : "\r\n");
    }
    struct Rewrite {
        const char* name;
        std::function<std::string(const std::string&)> bytes;  // the file's new bytes
    };
    const std::vector<Rewrite> rewrites = {
        {"BreaksElsewhere", [](const std::string& b) { return b.substr(7) + b.substr(0, 7); }},
        // As many in every block: one, in the middle of one, a byte before
        // where it was.
        {"OneBreakAByteEarlier", [](std::string b) {
             for (std::size_t i = 100 * 1024 + 512; i < b.size(); ++i) {
                 if (b[i] != '\n') continue;
                 const std::size_t from = b[i - 1] == '\r' ? i - 2 : i - 1;  // the byte before the break
                 if (b[from] < ' ' || static_cast<unsigned char>(b[from]) >= 0x80) continue;
                 std::rotate(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from) + 1,
                             b.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                 break;
             }
             return b;
         }},
        {"MoreBreaks", [](std::string b) { for (std::size_t i = 0; i < b.size(); i += 3) b[i] = '\n'; return b; }},
        {"FewerBreaks", [](std::string b) { for (std::size_t i = 0; i < b.size(); i += 2) if (b[i] == '\n' || b[i] == '\r') b[i] = 'x'; return b; }},
        {"NoBreaks", [](const std::string& b) { return std::string(b.size(), 'Z'); }},
        {"CrLfEverywhere", [](std::string b) { for (std::size_t i = 0; i + 1 < b.size(); i += 2) b[i] = '\r', b[i + 1] = '\n'; return b; }},
        {"IllFormedEverywhere", [](const std::string& b) { return std::string(b.size(), '\xFF'); }},
        {"CutShort", [](const std::string& b) { return b.substr(0, b.size() / 3); }},
        {"CutToNothing", [](const std::string&) { return std::string(); }},
    };
    Document::SetLargestBufferForTest(64 * 1024);
    for (const auto& [layout, bytes] : {std::pair{"CR LF", crlf}, std::pair{"LF", lf}, std::pair{"mixed", mixed}}) {
        for (const Rewrite& w : rewrites) {
            SCOPED_TRACE(std::string(layout) + ", " + w.name);
            const MemoryFile file(bytes);
            Document d;
            d.LoadFromDescriptor(file.fd(), "file");
            ASSERT_EQ(d.Memory().text, 0u);  // read where it lies
            const std::uint64_t lines = d.BlockCount();
            // Cuts inside blocks: typed text with a break, a removal across
            // blocks and breaks; the blocks around read (and kept per thread).
            std::vector<std::pair<std::uint64_t, std::string>> typed;
            for (const std::uint64_t at : {std::uint64_t{1500}, std::uint64_t{70000}, std::uint64_t{150333}}) {
                d.Insert(at, "ab\ncd");
                typed.emplace_back(at, "ab\ncd");
            }
            d.Remove(5000, 3000);
            for (auto& [at, s] : typed)
                if (at > 5000) at -= 3000;
            ASSERT_TRUE(IndexAgrees(d));
            const std::uint64_t editedLines = d.BlockCount();

            const std::string now = w.bytes(bytes);
            ASSERT_EQ(ftruncate(file.fd(), static_cast<off_t>(now.size())), 0);
            ASSERT_EQ(pwrite(file.fd(), now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
            const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
            futimens(file.fd(), past);  // a stamp as before: only the bytes tell

            ASSERT_TRUE(IndexAgrees(d));
            d.CheckInvariants();
            EXPECT_EQ(d.BlockCount(), editedLines);  // counted at load, whatever the file holds now
            EXPECT_FALSE(d.SourceIntact());
            for (const auto& [at, s] : typed) EXPECT_EQ(d.Text(at, at + s.size()), s);
            // More edits, in blocks that changed and in blocks edited before.
            d.Insert(3000, "\n\n");
            d.Remove(69990, 40);
            d.Insert(d.Size() / 2, "x\ny");
            d.Remove(d.Size() - 10, 10);
            ASSERT_TRUE(IndexAgrees(d));
            d.CheckInvariants();
            int undone = 0;
            while (d.CanUndo()) {
                d.Undo();
                ++undone;
                ASSERT_TRUE(IndexAgrees(d)) << "undo " << undone;
            }
            EXPECT_EQ(d.BlockCount(), lines);
            d.CheckInvariants();
            while (d.CanRedo()) {
                d.Redo();
                ASSERT_TRUE(IndexAgrees(d));
            }
            d.CheckInvariants();
            EXPECT_EQ(d.Text(3000, 3002), "\n\n");
            EXPECT_FALSE(d.SourceIntact());
        }
    }
    Document::SetLargestBufferForTest(0);
}

// The same from seeded random files (CR, LF and CR LF mixes, ill-formed
// sequences, NUL), random edits, undo and redo, and random bytes written
// over random parts of the file (or the file cut) at random moments, more
// than once: the index agrees with itself after every step.
TEST(LoadWhereItLies, RandomEditsAndRewritesKeepTheIndexWhole) {
    static const char* const kParts[] = {"\r\n", "\n", "\r", "abc", "Person  ", "\xD0\xAF", "\xE2\x82", "\xFF", "0123456789"};
    Document::SetLargestBufferForTest(64 * 1024);
    for (std::uint64_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        auto pick = [&rng](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
        auto randomBytes = [&](std::size_t n) {
            std::string s;
            const std::size_t kinds = 1 + pick(std::size(kParts));  // some files of fewer kinds
            while (s.size() < n) s += pick(4) == 0 ? std::string(1, '\0') : std::string(kParts[pick(kinds)]);
            s.resize(n);
            return s;
        };
        const std::string bytes = randomBytes(20 * 1024 + pick(150 * 1024));
        const MemoryFile file(bytes);
        Document d;
        d.LoadFromDescriptor(file.fd(), "file");
        ASSERT_EQ(d.Memory().text, 0u);
        for (int step = 0; step < 300; ++step) {
            const std::uint64_t op = pick(12);
            if (op < 4) {
                d.Insert(pick(d.Size() + 1), pick(3) ? "x\ny" : "typed");
            } else if (op < 7 && d.Size() > 0) {
                const std::uint64_t at = pick(d.Size());
                d.Remove(at, 1 + pick(std::min<std::uint64_t>(d.Size() - at, 3000)));
            } else if (op < 9) {
                if (d.CanUndo()) d.Undo();
            } else if (op < 11) {
                if (d.CanRedo()) d.Redo();
            } else if (pick(4) == 0) {
                // Another program: new bytes somewhere, or the file cut.
                if (pick(3) == 0) {
                    ASSERT_EQ(ftruncate(file.fd(), static_cast<off_t>(pick(bytes.size()))), 0);
                } else {
                    const std::string over = randomBytes(1 + pick(8 * 1024));
                    ASSERT_GE(pwrite(file.fd(), over.data(), over.size(), static_cast<off_t>(pick(bytes.size()))), 0);
                }
            }
            if (step % 20 == 0 || op == 11) {
                ASSERT_TRUE(IndexAgrees(d)) << "step " << step;
            }
        }
        d.CheckInvariants();
        while (d.CanUndo()) d.Undo();
        ASSERT_TRUE(IndexAgrees(d));
        d.CheckInvariants();
        EXPECT_EQ(d.Size(), doc::DecodeForEditor(bytes).size());  // back to the loaded text's length, whatever its bytes
    }
    Document::SetLargestBufferForTest(0);
}

// Whether a line longer than n bytes may be in the text, known from the
// load without reading the text: exactly so for a text as loaded, wherever
// the long line lies (the first, the last, across the cut of two buffers or
// two ranges of the index pass), and "may be" once the text is edited.
TEST(LoadWhereItLies, KnowsItsLongestLineWithoutReadingIt) {
    const std::string shortLine = "Person          Volkov        1  2  3";
    auto lines = [&](std::size_t count, const std::string& end) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += shortLine + end;
        return out;
    };
    const std::string longLine(9000, 'x');
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"short lines, CR LF", lines(5000, "\r\n")},
        {"short lines, LF, no break at the end", lines(5000, "\n") + shortLine},
        {"a long line first", longLine + "\r\n" + lines(5000, "\r\n")},
        {"a long line in the middle", lines(2500, "\n") + longLine + "\n" + lines(2500, "\n")},
        {"a long line last", lines(5000, "\r\n") + longLine},
        {"a long line of bytes that are not UTF-8", lines(100, "\n") + std::string(5000, '\xC3') + "\n"},
        {"no break at all", std::string(3000, 'y')},
    };
    auto longest = [](const std::string& text) {
        std::size_t best = 0, run = 0;
        for (const char c : text) {
            run = c == '\n' ? 0 : run + 1;
            best = std::max(best, run);
        }
        return best;
    };
    for (const std::uint64_t buffer : {std::uint64_t{0}, std::uint64_t{70000}}) {
        for (const std::uint64_t range : {std::uint64_t{0}, std::uint64_t{50000}}) {
            Document::SetLargestBufferForTest(buffer);
            doc::detail::SetIndexSpread(range, range ? 3 : 0);
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + ", buffers of " + std::to_string(buffer) + ", ranges of " +
                             std::to_string(range));
                Document d;
                LoadFile(d, c.bytes);
                const std::uint64_t most = longest(d.Text(0, d.Size()));
                for (const std::uint64_t n : {most - 1, most, most + 1, std::uint64_t{4096}})
                    EXPECT_EQ(d.MayHoldLineLongerThan(n), most > n) << n;
                d.Insert(1, "z");
                EXPECT_TRUE(d.MayHoldLineLongerThan(most + 1));
            }
        }
    }
    Document::SetLargestBufferForTest(0);
    doc::detail::SetIndexSpread(0, 0);
}

// The text of a file read where it lies is not held in memory: what the
// document keeps is its line index and the reader's points, a small part of
// the file; the same file read again is no change; the text of a pipe is
// read in as before.
TEST(LoadWhereItLies, HoldsOnlyTheIndexAndEditsInMemory) {
    std::string bytes;
    while (bytes.size() < (8u << 20)) bytes += "Person          Volkov        1  2  3\r\n";
    Document d;
    int changes = 0;
    d.Subscribe([&changes](const doc::Change&) { ++changes; });
    LoadFile(d, bytes);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(d.SavesAsLoaded());
    EXPECT_EQ(d.Memory().text, 0u);
    EXPECT_LT(d.Memory().Total(), bytes.size() / 8);
    // Its line index counts breaks a KiB (and hashes where they are: 16
    // bytes), not a position a line (some 10% of records of this length).
    EXPECT_LT(d.Memory().index, bytes.size() / 60);
    EXPECT_EQ(doc::SaveBytes(d), bytes);
    auto loadedBytes = [&d] {
        std::string out;
        if (!d.ForEachLoadedFileSpan([&out](std::string_view s) { out.append(s); })) return std::string("none");
        return out;
    };
    EXPECT_TRUE(loadedBytes() == bytes);  // the file's own bytes, CR LF and all
    d.SetModified(false);
    std::string unix = bytes;
    std::erase(unix, '\r');
    LoadFile(d, unix);  // the same text, from a file that does not save as it is
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(d.SavesAsLoaded());
    // The text kept is the first file's; the bytes given are this file's.
    EXPECT_TRUE(loadedBytes() == unix);
    LoadFile(d, bytes);  // the same text, from another file
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(d.Modified());
    // The first file's text was kept, which saves as its bytes, the same.
    EXPECT_TRUE(loadedBytes() == bytes);
    d.Insert(5, "typed");
    EXPECT_EQ(loadedBytes(), "none");
    d.Undo();  // the text as loaded again, but no longer known to be
    EXPECT_EQ(loadedBytes(), "none");
    d.Redo();
    EXPECT_LT(d.Memory().text, 1u << 20);
    std::string expected = bytes;
    expected.insert(5, "typed");
    EXPECT_EQ(doc::SaveBytes(d), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Load,
    testing::ValuesIn(EditorLoadCases()),
    [](const testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

TEST(Load, ValidUtf8WithCrLfRoundTripsByteForByte) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        const std::string bytes = RandomCrLfText(rng);
        Document d;
        d.Load(bytes);
        EXPECT_EQ(doc::SaveBytes(d), bytes) << testing::PrintToString(bytes);
    }
}

// Saving hands long runs to the writer as they are and gathers short lines
// into blocks: both must give the same bytes.
TEST(Save, LongAndShortLinesSaveByteForByte) {
    const std::string bytes = std::string(300000, 'a') + "\r\n" + std::string(70000, 'b') + "\r\nc\r\n\r\n" +
                              std::string(65535, 'd');
    Document d;
    d.Load(bytes);
    d.Insert(150000, "\n");  // a break inside the long run: its two halves are pieces of one buffer
    std::string expected = bytes;
    expected.insert(150000, "\r\n");
    EXPECT_EQ(doc::SaveBytes(d), expected);
    std::size_t spans = 0;
    doc::ForEachSaveSpan(d, [&spans](std::string_view s) { spans += !s.empty(); });
    EXPECT_LT(spans, 20u);
}

// The breaks come from the positions kept for each buffer; after edits a
// range crosses pieces of the loaded text and of typed text, and may start or
// end inside a piece or right on a break.
TEST(Read, BreaksOfARangeAreThoseOfTheText) {
    Document d;
    d.Load("ab\r\ncd\r\n\r\nef\r\ngh");
    d.Insert(4, "x\ny\n");
    d.Remove(1, 2);
    d.Insert(d.Size(), "\n\n");
    const std::string text = AllText(d);
    for (std::uint64_t from = 0; from <= text.size(); ++from) {
        for (std::uint64_t to = from; to <= text.size(); ++to) {
            std::vector<std::uint64_t> breaks, expected;
            d.ForEachBreak(from, to, [&breaks](std::uint64_t at) { breaks.push_back(at); });
            for (std::uint64_t at = from; at < to; ++at)
                if (text[at] == '\n') expected.push_back(at);
            ASSERT_EQ(breaks, expected) << "[" << from << ", " << to << ") of " << testing::PrintToString(text);
        }
    }
    EXPECT_THROW(d.ForEachBreak(2, 1, [](std::uint64_t) {}), std::out_of_range);
    EXPECT_THROW(d.ForEachBreak(0, text.size() + 1, [](std::uint64_t) {}), std::out_of_range);
}

// A text of several MiB lives in memory of its own (huge pages), its line
// index too: the same reading, editing and saving as a small one.
TEST(Load, ALargeTextReadsEditsAndSavesAsASmallOne) {
    std::string bytes;
    for (int i = 0; i < 1500000; ++i) bytes += i % 1000 == 0 ? "Волков\r\n" : "ab\r\n";
    Document d;
    d.Load(bytes);
    EXPECT_EQ(d.BlockCount(), 1500001u);
    EXPECT_EQ(d.LineStart(1499999), d.Size() - 3);
    EXPECT_EQ(d.Line(1000), "Волков");
    EXPECT_EQ(d.LineOf(d.Size() - 1), 1499999u);
    doc::LinesDelete(d, 0);
    d.Insert(d.LineStart(500000), "x\n");
    EXPECT_EQ(doc::LinesGet(d, 500000), "x");
    d.Undo();
    d.Undo();
    EXPECT_EQ(doc::SaveBytes(d), bytes);
    d.CheckInvariants();
}

// The line-list rows (loadcases.h) against the document, and one row of its own.
class LineListEdit : public testing::TestWithParam<EditCase> {};

TEST_P(LineListEdit, ChangesTheTextAsTheLineListSays) {
    const EditCase& c = GetParam();
    Document d;
    d.Load(c.start);
    if (c.op == EditCase::Add) {
        const std::uint64_t before = doc::LinesCount(d);
        EXPECT_EQ(doc::LinesAdd(d, c.arg), before);
    } else {
        doc::LinesDelete(d, c.index);
    }
    EXPECT_EQ(doc::SaveBytes(d), c.saved);
    EXPECT_EQ(doc::LinesCount(d), c.count);
}

std::vector<EditCase> DocumentEditCases() {
    std::vector<EditCase> cases = LineListEditCases();
    // A file line's bytes: ill-formed UTF-8 becomes '?', a CR inside a break.
    cases.push_back({"AddTakesBytesAsAFileLine", "a\r\n", EditCase::Add, "\xC2x\ry", 0, "a\r\n?x\r\ny\r\n", 3});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Lines, LineListEdit, testing::ValuesIn(DocumentEditCases()),
                         [](const testing::TestParamInfo<EditCase>& info) { return info.param.name; });

TEST(LineList, ClearEmptiesTheTextAndOnEmptyTextIsNoChange) {
    Document d;
    d.Load("a\r\nb");
    doc::LinesClear(d);
    EXPECT_EQ(doc::LinesCount(d), 0u);
    EXPECT_EQ(doc::SaveBytes(d), "");
    d.SetModified(false);
    doc::LinesClear(d);
    EXPECT_FALSE(d.Modified());
}

TEST(LineList, AddAllIsOneUndoStep) {
    Document d;
    d.Load("a");
    const std::vector<std::string_view> lines = {"x", "y", "z"};
    doc::LinesAddAll(d, lines);
    EXPECT_EQ(AllText(d), "a\nx\ny\nz\n");
    d.Undo();
    EXPECT_EQ(AllText(d), "a");
}

// Lines gathered in a file, or in memory when there is none, make the edit
// that LinesAddAll makes of them, one undo step, and can be gathered again.
TEST(LineList, SpooledLinesAddWhatAddAllAdds) {
    std::string many;  // past the bytes gathered before a write
    std::vector<std::string_view> manyLines;
    for (int i = 0; many.size() < (3u << 20); ++i) many += "line " + std::to_string(i) + " \xFF\xC3\n";
    for (std::size_t at = 0, end; (end = many.find('\n', at)) != std::string::npos; at = end + 1)
        manyLines.emplace_back(many.data() + at, end - at);
    struct Case {
        const char* name;
        std::string before;  // the text loaded first
        std::vector<std::string_view> lines;
    };
    const Case cases[] = {
        {"into an empty text", "", {"x", "", "y\xFF"}},
        {"behind a text without a final break", "a", {"x", "y"}},
        {"behind a final break", "a\r\n", {"\xE2\x82", "z"}},
        {"none", "a", {}},
        {"megabytes of them", "", manyLines},
        {"megabytes behind a text without a final break", "a\r\nb", manyLines},
    };
    for (const bool onDisk : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (onDisk ? ", on disk" : ", in memory"));
            Document want, got;
            want.Load(c.before);
            got.Load(c.before);
            doc::LinesAddAll(want, c.lines);
            doc::SpooledLines spooled(onDisk ? core::Fd(open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) : core::Fd(),
                                      ".");
            for (int round = 0; round < 2; ++round) {
                for (const std::string_view line : c.lines) spooled.Add(line);
                EXPECT_EQ(spooled.Empty(), c.lines.empty());
                spooled.AddTo(got);
                EXPECT_TRUE(spooled.Empty());
                EXPECT_EQ(AllText(got), AllText(want));
                got.CheckInvariants();
                // A file's lines are read where they lie, not copied.
                if (onDisk && c.lines.size() > 1000) {
                    EXPECT_LT(got.Memory().text, 1u << 20);
                }
                if (round == 0) {
                    got.Undo();
                    got.Redo();
                    EXPECT_EQ(AllText(got), AllText(want));
                    got.Undo();
                }
            }
            got.Undo();
            EXPECT_EQ(AllText(got), c.before == "a\r\n" ? "a\n" : c.before == "a\r\nb" ? "a\nb" : c.before);
        }
    }
}

// Hand-written cases for the undo rules a reader should see.
TEST(Undo, ATypedRunUndoesInOneStep) {
    Document d;
    d.Load("ab");
    const char* typed = "xyz";
    for (int i = 0; i < 3; ++i) d.Insert(1 + i, std::string(1, typed[i]), EditKind::Typing);
    d.Remove(3, 1, EditKind::Typing);  // Backspace: a removal is a run of its own
    d.Remove(2, 1, EditKind::Typing);
    EXPECT_EQ(AllText(d), "axb");
    const auto range = d.Undo();  // both Backspaces
    EXPECT_EQ(AllText(d), "axyzb");
    ASSERT_TRUE(range);
    EXPECT_EQ(range->from, 2u);
    EXPECT_EQ(range->to, 4u);
    d.Undo();  // the three typed characters at once
    EXPECT_EQ(AllText(d), "ab");
    EXPECT_FALSE(d.CanUndo());
    d.Redo();
    EXPECT_EQ(AllText(d), "axyzb");
}

// As QTextDocument: Backspaces and Deletes join into one step only over bytes
// that were stored next to each other (loaded together, or typed in one
// run); a removed line break stands alone.
TEST(Undo, RemovalsJoinOverBytesStoredTogether) {
    struct Case {
        const char* name;
        const char* loaded;
        std::uint64_t typeAt;  // where "XY" is typed first, or none
        std::vector<std::pair<std::uint64_t, bool>> removals;  // caret, Backspace (else Delete)
        std::vector<std::string> afterEachUndo;
    };
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    const Case cases[] = {
        {"Backspaces over loaded bytes", "abcd", kNone, {{4, true}, {3, true}, {2, true}}, {"abcd"}},
        {"Deletes over loaded bytes", "abcd", kNone, {{1, false}, {1, false}}, {"abcd"}},
        {"Backspace from typed into loaded bytes", "abcd", 2, {{4, true}, {3, true}, {2, true}},
         {"abcd", "abXYcd"}},
        {"Delete from typed into loaded bytes", "abcd", 2, {{2, false}, {2, false}, {2, false}},
         {"abcd", "abXYcd"}},
        {"Backspace over a line break", "ab\ncd", kNone, {{4, true}, {3, true}, {2, true}},
         {"abd", "ab\nd", "ab\ncd"}},
        {"Delete over a line break", "ab\ncd", kNone, {{1, false}, {1, false}, {1, false}},
         {"acd", "a\ncd", "ab\ncd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Document d;
        d.Load(c.loaded);
        d.ClearHistory();
        if (c.typeAt != kNone) {
            d.Insert(c.typeAt, "X", EditKind::Typing);
            d.Insert(c.typeAt + 1, "Y", EditKind::Typing);
        }
        for (const auto& [at, backspace] : c.removals) d.Remove(backspace ? at - 1 : at, 1, EditKind::Typing);
        for (const std::string& expected : c.afterEachUndo) {
            ASSERT_TRUE(d.Undo());
            EXPECT_EQ(AllText(d), expected);
        }
        if (c.typeAt != kNone) d.Undo();  // the typed run
        EXPECT_FALSE(d.CanUndo());
    }
}

// Typing over the text, a character replaced by each key: a run is one
// step, going on at the line's end as inserts; not across a line break,
// after saving, or when the run is left (a replacement elsewhere).
TEST(Undo, TypingOverTheTextIsOneStepARun) {
    struct Replacement {
        std::uint64_t at, length;
        const char* typed;
    };
    struct Case {
        const char* name;
        std::vector<Replacement> typed;
        bool saveAfterFirst;
        std::vector<std::string> undos;  // the text after each undo
    };
    const Case cases[] = {
        {"a run", {{0, 1, "x"}, {1, 1, "y"}, {2, 1, "z"}}, false, {"abc\nde"}},
        {"on past the line's end", {{1, 1, "x"}, {2, 1, "y"}, {3, 0, "z"}}, false, {"abc\nde"}},
        {"elsewhere", {{0, 1, "x"}, {2, 1, "y"}}, false, {"xbc\nde", "abc\nde"}},
        {"after saving", {{0, 1, "x"}, {1, 1, "y"}}, true, {"xbc\nde", "abc\nde"}},
        {"over a break", {{2, 1, "x"}, {3, 1, "y"}}, false, {"abx\nde", "abc\nde"}},
        {"a two-byte letter over a letter", {{0, 1, "\xD0\x96"}, {2, 1, "y"}}, false, {"abc\nde"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Document d;
        d.Load("abc\nde");
        for (const Replacement& r : c.typed) {
            d.Replace(r.at, r.length, r.typed, EditKind::Typing);
            if (c.saveAfterFirst && &r == &c.typed.front()) d.SetModified(false);
        }
        for (const std::string& before : c.undos) {
            ASSERT_TRUE(d.Undo());
            EXPECT_EQ(AllText(d), before);
        }
        EXPECT_FALSE(d.CanUndo());
        d.CheckInvariants();
        // Redo brings the whole run back.
        for (std::size_t i = 0; i < c.undos.size(); ++i) d.Redo();
        d.Undo();
        d.Redo();
        EXPECT_FALSE(d.CanRedo());
    }
}

TEST(Undo, TypingElsewhereOrAfterSavingStartsANewStep) {
    Document d;
    d.Insert(0, "a", EditKind::Typing);
    d.Insert(1, "b", EditKind::Typing);
    d.Insert(0, "c", EditKind::Typing);  // not behind the previous insert
    d.SetModified(false);                // saved
    d.Insert(3, "d", EditKind::Typing);
    EXPECT_EQ(AllText(d), "cabd");
    d.Undo();
    EXPECT_EQ(AllText(d), "cab");
    d.Undo();
    EXPECT_EQ(AllText(d), "ab");
    d.Undo();
    EXPECT_EQ(AllText(d), "");
}

// As QTextDocument: what is typed right behind the last bytes added joins
// their step (typing over a selection, a paste, typing after moving away and
// back); typing elsewhere, behind a break, after saving or after another
// insert does not, nor does a Backspace.
TEST(Undo, TypingOnBehindTheLastInsertIsOneStep) {
    Document d;
    d.Load("hello world");
    const auto typeOver = [&d](std::uint64_t from, std::uint64_t length, const char* typed) {
        d.BeginGroup();
        d.Remove(from, length, EditKind::Single);
        d.Insert(from, typed, EditKind::Typing);
        d.EndGroup();
    };
    typeOver(0, 5, "H");
    d.Insert(1, "i", EditKind::Typing);
    d.Insert(2, "!", EditKind::Typing);
    EXPECT_EQ(AllText(d), "Hi! world");
    d.Insert(9, "?", EditKind::Typing);  // elsewhere: a step of its own
    d.Undo();
    EXPECT_EQ(AllText(d), "Hi! world");
    d.Undo();
    EXPECT_EQ(AllText(d), "hello world");
    EXPECT_FALSE(d.CanUndo());
    d.Redo();
    EXPECT_EQ(AllText(d), "Hi! world");

    // A paste (no typed edit) then typing behind it; an undone removal
    // between adds nothing and does not part them.
    d.Insert(3, " there", EditKind::Single);
    d.Remove(0, 1, EditKind::Typing);
    d.Undo();
    d.Insert(9, ",", EditKind::Typing);
    EXPECT_EQ(AllText(d), "Hi! there, world");
    d.Undo();
    EXPECT_EQ(AllText(d), "Hi! world");

    // Behind a typed Return, after saving, after an insert elsewhere.
    d.Insert(3, "\n", EditKind::Single);
    d.Insert(4, "a", EditKind::Typing);
    d.SetModified(false);
    d.Insert(5, "b", EditKind::Typing);
    d.Insert(0, "<", EditKind::Single);
    d.Insert(7, "c", EditKind::Typing);
    EXPECT_EQ(AllText(d), "<Hi!\nabc world");
    for (const char* before : {"<Hi!\nab world", "Hi!\nab world", "Hi!\na world", "Hi!\n world", "Hi! world"}) {
        d.Undo();
        EXPECT_EQ(AllText(d), before);
    }

    // A Backspace behind a typed replacement is a step of its own.
    typeOver(0, 3, "y");
    d.Remove(0, 1, EditKind::Typing);
    d.Undo();
    EXPECT_EQ(AllText(d), "y world");
    d.Undo();
    EXPECT_EQ(AllText(d), "Hi! world");
}

TEST(Undo, APasteOverASelectionIsOneStep) {
    Document d;
    d.Load("hello world");
    d.SetModified(false);
    std::vector<doc::Change> changes;
    d.Subscribe([&changes](const doc::Change& c) { changes.push_back(c); });
    d.BeginGroup();
    d.Remove(0, 5);
    d.Insert(0, "bye\nall");
    d.EndGroup();
    EXPECT_EQ(AllText(d), "bye\nall world");
    EXPECT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].linesAdded, 1u);
    const auto range = d.Undo();
    EXPECT_EQ(AllText(d), "hello world");
    ASSERT_TRUE(range);
    EXPECT_EQ(range->from, 0u);
    EXPECT_EQ(range->to, 5u);  // the caret goes behind the text that came back
    EXPECT_EQ(changes.size(), 4u);
    EXPECT_TRUE(d.Modified());  // undoing changes the text; only saving clears Modified
    EXPECT_FALSE(d.CanUndo());
    const auto again = d.Redo();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->to, 7u);
}

// Listeners hear every change inside a group: one of its own for a single
// edit, undo, redo, a load and a taken text, and one for all the edits of
// BeginGroup or BeginChanges, however nested; BeginChanges leaves the undo
// steps as they were. A listener that unsubscribes at an edge is not called again.
TEST(Notifications, EveryChangeComesInsideOneGroup) {
    Document d;
    d.Load("hello world");
    std::string heard;
    d.Subscribe([&heard](const doc::Change& c) { heard += 'c' + std::to_string(c.offset); },
                [&heard](doc::GroupEdge e) { heard += e == doc::GroupEdge::Begin ? "[" : "]"; });
    d.Insert(5, ",");
    EXPECT_EQ(heard, "[c5]");
    heard.clear();
    d.BeginGroup();
    d.Remove(0, 5);
    d.BeginGroup();
    d.Insert(0, "bye");
    d.EndGroup();
    EXPECT_EQ(heard, "[c0c0");
    d.EndGroup();
    EXPECT_EQ(heard, "[c0c0]");
    heard.clear();
    ASSERT_TRUE(d.Undo());
    EXPECT_EQ(heard, "[c0c0]");  // the step's two edits
    heard.clear();
    ASSERT_TRUE(d.Redo());
    EXPECT_EQ(heard, "[c0c0]");
    heard.clear();
    {
        const doc::ChangeGroup group(d);
        d.Insert(0, "a", EditKind::Typing);
        d.Insert(1, "b", EditKind::Typing);
    }
    EXPECT_EQ(heard, "[c0c1]");
    EXPECT_EQ(AllText(d), "abbye, world");
    d.Undo();  // the typing is one step, as it is without the group
    EXPECT_EQ(AllText(d), "bye, world");
    d.Undo();
    EXPECT_EQ(AllText(d), "hello, world");
    heard.clear();
    d.Load("other");
    Document recovered;
    recovered.Load("taken");
    d.TakeText(recovered);
    doc::LinesAdd(d, "x");
    EXPECT_EQ(heard, "[c0][c0][c5]");
    heard.clear();
    d.Load("taken\r\nx\r\n");  // no change: nothing heard
    EXPECT_EQ(heard, "");
    // A group that an exception leaves is closed by its scope.
    try {
        const doc::Group group(d);
        d.Insert(0, "z");
        d.Insert(1000, "out of range");
    } catch (const std::out_of_range&) {
    }
    EXPECT_EQ(heard, "[c0]");
    EXPECT_FALSE(d.InGroup());
    // Edges are heard by whoever subscribed with them; one who leaves at
    // the start of a group does not hear its end.
    heard.clear();
    int id = 0;
    id = d.Subscribe([](const doc::Change&) {}, [&](doc::GroupEdge) { heard += "!"; d.Unsubscribe(id); });
    d.Insert(0, "q");
    EXPECT_EQ(heard, "[!c0]");
}

TEST(Load, EqualTextIsNoChangeAtAll) {
    Document d;
    d.Load("a\r\nb");
    d.Insert(0, "x");
    d.Remove(0, 1);  // the same text again, by editing
    d.SetModified(false);
    int changes = 0;
    d.Subscribe([&changes](const doc::Change&) { ++changes; });
    d.Load("a\nb");  // other bytes, the same text
    d.Load("a\r\nb");
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(d.Modified());
    EXPECT_TRUE(d.CanUndo());  // nothing happened: the history stays too
    d.Load("a\r\nc");
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(d.Modified());
    EXPECT_FALSE(d.CanUndo());
}

// Loading a file that holds the text's own saved bytes is found to change
// nothing by comparing bytes; anything else must load as on an empty
// document: bytes one off, a CR that the text holds (saved as it is, it
// loads as a break), a break more or less at the end.
TEST(Load, TheTextsOwnSavedBytesAreNoChangeAndNearMissesLoadAsUsual) {
    Document base;
    base.Load("Volkov  1 2 3\r\n\xD0\x96uk\r\n\r\nlast");
    base.Insert(3, "\xE2\x80\xA8mid");  // another piece, U+2028 inside a line
    const std::string saved = doc::SaveBytes(base);
    std::vector<std::string> files = {saved, saved + "\r\n", saved.substr(0, saved.size() - 1), saved + "\n"};
    for (std::size_t i = 0; i < saved.size(); ++i) {
        std::string oneOff = saved;
        oneOff[i] = oneOff[i] == '\r' ? '\n' : static_cast<char>(oneOff[i] ^ 1);
        files.push_back(oneOff);
    }
    for (const std::string& file : files) {
        Document d;
        d.Load("Volkov  1 2 3\r\n\xD0\x96uk\r\n\r\nlast");
        d.Insert(3, "\xE2\x80\xA8mid");
        d.SetModified(false);
        Document fresh;
        fresh.Load(file);
        const bool same = doc::SaveBytes(fresh) == saved;
        d.Load(file);
        EXPECT_EQ(doc::SaveBytes(d), doc::SaveBytes(fresh)) << testing::PrintToString(file);
        EXPECT_EQ(d.Modified(), !same) << testing::PrintToString(file);
        EXPECT_EQ(d.CanUndo(), same) << testing::PrintToString(file);
    }

    Document withCr;
    withCr.Insert(0, "a\rb");  // a CR typed in by a program, not a break
    withCr.SetModified(false);
    withCr.Load(doc::SaveBytes(withCr));
    EXPECT_EQ(withCr.BlockCount(), 2u);
    EXPECT_TRUE(withCr.Modified());

    Document split;
    split.Load("\xD0\x96");
    split.Insert(1, "a");  // between the two bytes of one character
    split.SetModified(false);
    split.Load(doc::SaveBytes(split));
    EXPECT_EQ(doc::SaveBytes(split), "?a?");
    EXPECT_TRUE(split.Modified());
}

// Bytes that arrive in reads of any size, cut anywhere: in the middle of
// CR LF and of UTF-8 sequences.
TEST(LoadFromDescriptor, ReadsOfAnySizeGiveWhatLoadGives) {
    std::mt19937 rng(11);
    const std::vector<std::string> pieces = {"ab", "\r\n", "\r", "\n", "Я", "\xF0\x9F\x98\x80", "\xE2\x82",
                                             "\xC2", "\x80", std::string(5000, 'z')};
    // Some rounds only with pieces that save back as they were.
    const std::vector<std::string> exactPieces = {"ab", "\r\n", "Я", "\xF0\x9F\x98\x80", std::string(5000, 'z')};
    for (int round = 0; round < 30; ++round) {
        const auto& from = round % 3 == 2 ? exactPieces : pieces;
        std::string bytes;
        const int n = static_cast<int>(rng() % 2000);
        for (int i = 0; i < n; ++i) bytes += from[rng() % from.size()];
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::thread writer([&bytes, fd = fds[1], seed = rng()] {
            std::mt19937 chunks(seed);
            for (std::size_t at = 0; at < bytes.size();) {
                const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + chunks() % 7000);
                const ssize_t put = write(fd, bytes.data() + at, n);
                if (put <= 0) break;
                at += static_cast<std::size_t>(put);
            }
            close(fd);
        });
        Document viaFd;
        viaFd.LoadFromDescriptor(fds[0], "pipe");
        writer.join();
        close(fds[0]);
        Document viaBytes;
        viaBytes.Load(bytes);
        ASSERT_EQ(AllText(viaFd), AllText(viaBytes)) << "round " << round;
        EXPECT_EQ(AllText(viaBytes), doc::DecodeForEditor(bytes));
        viaFd.CheckInvariants();
        // However the reads cut the bytes (a CR LF, a sequence), the text is
        // known to save back as the bytes exactly when it does.
        const bool savesBack = doc::SaveBytes(viaBytes) == bytes;
        EXPECT_EQ(viaFd.SavesAsLoaded(), savesBack) << "round " << round;
        EXPECT_EQ(viaBytes.SavesAsLoaded(), savesBack) << "round " << round;
    }
}

// Whether a text saves back as the bytes it was loaded from, through each
// way a load can end (a new text, the same text decoded, the same text as
// saved bytes) and what ends it.
TEST(Load, KnowsWhenTheTextSavesAsTheBytesLoaded) {
    struct Case {
        const char* name;
        std::string bytes;
        bool exact;
    };
    const std::vector<Case> cases = {
        {"empty", "", true},
        {"CR LF ends", "a\r\nb\r\n", true},
        {"no end behind the last line", "a\r\nb", true},
        {"0x1A, NUL and a BOM stay", "\xEF\xBB\xBF\x1A\r\n\0", true},
        {"a lone LF", "a\r\nb\nc", false},
        {"LF CR", "a\n\rb", false},
        {"a lone CR", "a\rb", false},
        {"a CR at the end", "a\r", false},
        {"an invalid sequence", "a\xC3(\r\n", false},
        {"an LF among plain letters", std::string(20, 'x') + "\n" + std::string(40, 'y') + "\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Document d;
        d.Load(c.bytes);
        EXPECT_EQ(d.SavesAsLoaded(), c.exact);
        d.Load(c.bytes);  // the same text again: no change, the same answer
        EXPECT_EQ(d.SavesAsLoaded(), c.exact);
        d.Load("other\r\n");
        EXPECT_TRUE(d.SavesAsLoaded());
        d.Load(c.bytes);
        EXPECT_EQ(d.SavesAsLoaded(), c.exact);
    }
    // Any change ends it, and an undo back to the loaded text does not bring
    // it back; a load of the bytes a save writes does.
    Document d;
    d.Load("a\r\nb\r\n");
    d.Insert(0, "x");
    EXPECT_FALSE(d.SavesAsLoaded());
    d.Undo();
    EXPECT_FALSE(d.SavesAsLoaded());
    d.Load(doc::SaveBytes(d));
    EXPECT_TRUE(d.SavesAsLoaded());
    doc::LinesAdd(d, "c");
    EXPECT_FALSE(d.SavesAsLoaded());
    d.Load("a\nb");  // text "a\nb" from other bytes
    EXPECT_FALSE(d.SavesAsLoaded());
}

// Files of many reads: a regular file is read straight into the text's
// buffer (its size known), a socket into buffers of a guessed size; either way
// CR LF and UTF-8 sequences cut by a read or a buffer's end, and a load that
// first compares with a present text, give what Load gives.
TEST(LoadFromDescriptor, BigFilesGiveWhatLoadGives) {
    std::mt19937 rng(5);
    const std::vector<std::string> pieces = {"\xD0\xAF",   "\r\n", "\xF0\x9F\x98\x80", "ab", "\r", "\xE2\x82",
                                             "\xE2\x82\xAC\xE2\x82\xAC", std::string(300, 'q')};
    std::string bytes;
    while (bytes.size() < (20u << 20)) bytes += pieces[rng() % pieces.size()];
    const std::string expected = doc::DecodeForEditor(bytes);
    const std::string name = testing::TempDir() + "document_big_load.txt";
    {
        std::FILE* f = std::fopen(name.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }
    struct Case {
        const char* name;
        bool pipe;
        std::size_t present;  // bytes of the file the document holds before
    };
    for (const Case c : {Case{"file", false, 0}, Case{"file after a present text", false, 5u << 20},
                         Case{"socket", true, 0}}) {
        SCOPED_TRACE(c.name);
        Document d;
        if (c.present > 0) d.Load(std::string_view(bytes).substr(0, c.present));
        if (c.pipe) {
            // Packets, so that every read gets exactly one, each ending
            // inside a character or between CR and LF where it can: the end
            // of a buffer is then such a place too.
            int fds[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
            std::thread writer([&bytes, fd = fds[1]] {
                for (std::size_t at = 0; at < bytes.size();) {
                    std::size_t end = std::min(bytes.size(), at + 4000);
                    while (end < std::min(bytes.size(), at + 8000) && bytes[end - 1] != '\r' &&
                           static_cast<unsigned char>(bytes[end - 1]) < 0xC0)
                        ++end;
                    if (write(fd, bytes.data() + at, end - at) <= 0) break;
                    at = end;
                }
                close(fd);
            });
            d.LoadFromDescriptor(fds[0], "pipe");
            writer.join();
            close(fds[0]);
        } else {
            const int fd = open(name.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            d.LoadFromDescriptor(fd, name);
            close(fd);
        }
        EXPECT_TRUE(AllText(d) == expected);
        d.CheckInvariants();
    }
    std::remove(name.c_str());
}

TEST(LoadFromDescriptor, AFailedReadLeavesTheDocumentAsItWas) {
    Document d;
    d.Load("keep");
    const int fd = open(".", O_RDONLY | O_DIRECTORY);  // read(2) fails: EISDIR
    ASSERT_GE(fd, 0);
    try {
        d.LoadFromDescriptor(fd, ".");
        ADD_FAILURE() << "no error";
    } catch (const core::OsError& e) {
        EXPECT_EQ(e.stage, core::OsError::Stage::Read);
        EXPECT_EQ(e.err, EISDIR);
        EXPECT_EQ(e.fileName, ".");
    }
    close(fd);
    EXPECT_EQ(AllText(d), "keep");
}

// A paste that is undone and then dropped by the next edit leaves bytes
// that neither the text nor the history can reach: they are given back, so
// that after any number of such rounds the document holds about what the
// text and the history need (here the text and, unless an edit dropped it,
// the paste that can be redone), by its own count of its memory. Undoing
// everything still gives the loaded text, and redoing it all the last.
TEST(Memory, BytesThatNothingCanReachAreGivenBack) {
    struct Case {
        const char* name;
        std::size_t paste;
        int rounds;
        bool typeBefore;  // a byte typed before each paste
        bool typeAfter;   // a byte typed after each undo, dropping the paste
    };
    const Case cases[] = {
        {"a large paste undone", 5 << 20, 8, false, false},
        {"a large paste undone, typing between", 5 << 20, 8, true, false},
        {"a small paste undone, typing between", 20 << 10, 24, true, false},
        {"a paste undone, then typing", 1 << 20, 12, false, true},
    };
    const std::string loaded(64 << 10, 'l');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string paste;
        while (paste.size() < c.paste) paste += std::string(63, 'p') + "\n";
        paste.resize(c.paste);
        Document d;
        d.Load(loaded);
        std::string expected = loaded;
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(round);
            if (c.typeBefore) {
                d.Insert(d.Size(), "t", EditKind::Typing);
                expected += 't';
            }
            d.Insert(d.Size() / 2, paste);
            ASSERT_TRUE(d.Undo());
            if (c.typeAfter) {
                d.Insert(0, "u", EditKind::Typing);
                expected = "u" + expected;
            }
            ASSERT_EQ(AllText(d), expected);
            d.CheckInvariants();
            const std::uint64_t needed = d.Size() + (d.CanRedo() ? paste.size() : 0);
            const doc::MemoryUse memory = d.Memory();
            EXPECT_LE(memory.text + memory.index, needed * 3 / 2 + (512 << 10))
                << memory.text << " bytes of text and " << memory.index << " of its index for " << needed;
        }
        if (!c.typeAfter) {
            ASSERT_TRUE(d.Redo());
        }
        const std::string last = AllText(d);
        while (d.Undo()) {
        }
        EXPECT_EQ(AllText(d), loaded);
        while (d.Redo()) {
        }
        EXPECT_EQ(AllText(d), last);
        d.CheckInvariants();
    }
}

TEST(Edit, OutsideTheTextThrowsAndChangesNothing) {
    Document d;
    d.Load("abc");
    EXPECT_THROW(d.Insert(4, "x"), std::out_of_range);
    EXPECT_THROW(d.Remove(2, 2), std::out_of_range);
    EXPECT_THROW(doc::LinesDelete(d, 1), std::out_of_range);
    EXPECT_THROW(d.LineStart(1), std::out_of_range);
    EXPECT_EQ(AllText(d), "abc");
    d.CheckInvariants();
}

}  // namespace
