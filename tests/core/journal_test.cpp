// The recovery journal: its records read back as written, a journal cut or
// damaged anywhere gives exactly its complete records, the text rebuilt
// from a journal is the text the edits made, and the writer's files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/editorfile.h"
#include "core/document.h"
#include "core/files.h"
#include "core/journal.h"
#include "core/messages.h"
#include "core/linelist.h"
#include "testfiles.h"

namespace {

using journal::Base;
using journal::Edit;
using journal::Header;

// Record r fills the bytes from ends[r - 1] up to ends[r]. Index 0 is the header, so in a journal
// with one base, record 1 is that base and edit i is record i + 2.
struct Written {
    std::string bytes;
    std::vector<std::uint64_t> ends;  // where each record ends
};

// Builds a journal in memory without the Writer, so the tests know where the records end. The
// chain value of a record goes into the encoding of the next one, which ties a record to its
// place; they must therefore be encoded in file order. edits[i] belongs to bases[i], so edits
// needs at least as many entries as bases, if only empty ones.
Written Write(const Header& h, const std::vector<Base>& bases, const std::vector<std::vector<Edit>>& edits) {
    Written w{std::string(journal::kMagic), {}};
    std::uint64_t chain = 0;
    auto put = [&](const journal::EncodedRecord& r) {
        w.bytes += journal::Joined(r);
        w.ends.push_back(w.bytes.size());
        chain = r.chain;
    };
    // The header takes no chain as input and goes first, so that its own chain replaces the 0
    // before the first base is encoded.
    put(journal::EncodeHeader(h));
    for (std::size_t i = 0; i < bases.size(); ++i) {
        put(journal::EncodeBase(bases[i], chain));
        for (const Edit& e : edits[i]) put(journal::EncodeEdit(e, chain));
    }
    return w;
}

struct Seen {
    std::vector<Header> headers;
    std::vector<Base> bases;
    std::vector<Edit> edits;
};

// Sorts the records by kind, so their order across kinds is lost; tests that care which edits
// follow which base use journal::Read instead. valid, when given, receives the length ReadRecords
// accepted.
Seen ReadAll(std::string_view bytes, std::uint64_t* valid = nullptr) {
    Seen s;
    journal::RecordSink sink;
    sink.header = [&](const Header& h) { s.headers.push_back(h); };
    sink.base = [&](const Base& b) { s.bases.push_back(b); };
    sink.edit = [&](const Edit& e) { s.edits.push_back(e); };
    const std::uint64_t n = journal::ReadRecords(bytes, sink);
    if (valid) *valid = n;
    return s;
}

// 259 bytes: the 256 byte values in order, NUL included, then a CR LF pair and a lone CR at the
// very end. Appending char by char keeps the NUL, which a plain literal would end at.
const std::string kAllBytes = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s + "\r\n\r";
}();

TEST(Journal, RecordsReadBackAsWritten) {
    const Header h{"/tmp/имя \xFF\xFE not UTF-8", -1234567890123, 4194304};
    const Base fileBase{"/data/records.txt", {2049, 1ULL << 40, 52'000'000, -5, 1'700'000'000'123'456'789}, 52'000'000,
                        0xFEDCBA9876543210ULL, std::nullopt};
    const Base copyBase{"", {}, kAllBytes.size(), journal::Hash(kAllBytes), kAllBytes};
    const Base emptyBase{"x", {}, 0, journal::Hash(""), std::string()};
    // These edits are only encoded and decoded, never applied, so offsets far outside a text are
    // fine here. ~0ULL is the largest 64-bit value, and the long run of line feeds makes one large
    // record.
    const std::vector<Edit> edits = {{0, 0, "a"},
                                     {1ULL << 50, 7, ""},
                                     {3, 0, kAllBytes},
                                     {~0ULL, ~0ULL, std::string(100000, '\n')}};
    // Nine records: the header, then three bases with four, no and one edit behind them.
    const Written w = Write(h, {fileBase, copyBase, emptyBase}, {edits, {}, {edits[0]}});
    std::uint64_t valid = 0;
    const Seen s = ReadAll(w.bytes, &valid);
    // The accepted length equals the whole size, so no byte was left over as a torn tail.
    EXPECT_EQ(valid, w.bytes.size());
    ASSERT_EQ(s.headers.size(), 1u);
    EXPECT_EQ(s.headers[0], h);
    ASSERT_EQ(s.bases.size(), 3u);
    EXPECT_EQ(s.bases[0], fileBase);
    EXPECT_EQ(s.bases[1], copyBase);
    EXPECT_EQ(s.bases[2], emptyBase);
    std::vector<Edit> all = edits;
    all.push_back(edits[0]);
    EXPECT_EQ(s.edits, all);

    // What recovery takes: the last base and the edits behind it; the changes
    // are every edit and every base after the first.
    const journal::Contents c = journal::Read(w.bytes);
    EXPECT_TRUE(c.readable);
    EXPECT_FALSE(c.Torn());
    EXPECT_EQ(c.base, emptyBase);
    EXPECT_EQ(c.edits, std::vector<Edit>{edits[0]});
    // 4 + 1 + 2 = 7: four edits behind the first base, one behind the last, and the two bases that
    // follow the first.
    EXPECT_EQ(c.changes, edits.size() + 1 + 2);
}

TEST(Journal, ACutOrDamagedJournalGivesExactlyItsCompleteRecords) {
    // The fixed seed makes a failure repeat with the same damaged bytes.
    std::mt19937 rng(7);
    std::vector<Edit> edits;
    // Texts of one to five bytes, so that record sizes vary. The edits are compared as records and
    // not replayed, so their offsets need not fit the base text.
    for (int i = 0; i < 40; ++i) edits.push_back({static_cast<std::uint64_t>(i), i % 3 == 0 ? 1u : 0u, std::string(1 + i % 5, 'a' + i % 26)});
    edits.push_back({5, 2, std::string(3000, 'L')});
    edits.push_back({0, 0, "tail"});
    const Base base{"", {}, 64, 0, std::string(64, 'b')};
    const Written w = Write({"f", 1, 2}, {base}, {edits});
    const std::size_t records = w.ends.size();  // header, base, edits
    // There are 44 records, so this is ends[40], where record 41 starts. The range covers the last
    // short edit, the 3000-byte one and "tail".
    const std::uint64_t from = w.ends[records - 4];  // every offset of the last three records
    for (std::uint64_t cut = from; cut <= w.bytes.size(); ++cut) {
        // upper_bound counts the ends at or before the cut, so a record that stops exactly at the
        // cut is complete. With the cut at ends[40] this gives 41, while one byte earlier would
        // give 40.
        const std::size_t complete = std::upper_bound(w.ends.begin(), w.ends.end(), cut) - w.ends.begin();
        // The header and the base are not edits. The subtraction cannot wrap, because the cuts
        // start behind both of them.
        const std::size_t whole = complete - 2;  // edits before the cut
        const std::uint64_t end = w.ends[complete - 1];
        // Cut there; then behind the cut what a machine that lost power may
        // leave: zeros, or bytes of another record.
        for (const std::string& tail : {std::string(), std::string(16, '\0'), w.bytes.substr(w.ends[5], 40)}) {
            SCOPED_TRACE("cut at " + std::to_string(cut) + ", tail of " + std::to_string(tail.size()));
            // The third tail starts at a genuine record border. When the cut is on a border too,
            // those bytes stand where a new record would start, and still must not be taken for
            // one.
            const std::string bytes = w.bytes.substr(0, cut) + tail;
            const journal::Contents c = journal::Read(bytes);
            ASSERT_TRUE(c.readable);
            // The valid length is the end of the last complete record, not the cut: a partly
            // written record counts for nothing.
            ASSERT_EQ(c.validLength, end);
            ASSERT_EQ(c.edits, std::vector<Edit>(edits.begin(), edits.begin() + static_cast<std::ptrdiff_t>(whole)));
            // A cut on a record border with no tail is a shorter but whole journal, so it is not
            // torn.
            ASSERT_EQ(c.Torn(), bytes.size() > end);
        }
    }
    // A byte changed anywhere in an edit: the edits before it, nothing else.
    for (std::size_t r = 2; r < records; r += 5) {
        std::string bytes = w.bytes;
        // Picks a byte from the first to the last of record r. r starts at 2, so the header and
        // the base stay intact and the journal remains readable.
        const std::uint64_t at = w.ends[r - 1] + rng() % (w.ends[r] - w.ends[r - 1]);
        // The mask is between 1 and 255 and never 0, so the byte is sure to change.
        bytes[at] = static_cast<char>(bytes[at] ^ (1 + rng() % 255));
        const journal::Contents c = journal::Read(bytes);
        // Damage in record 7, for example, leaves edits 0 to 4, which is five. The undamaged
        // records behind it are not picked up again, since later edits build on the lost one.
        EXPECT_EQ(c.edits.size(), r - 2) << "damage at " << at;
        EXPECT_EQ(c.validLength, w.ends[r - 1]);
    }
}

TEST(Journal, WithoutItsFirstLineOrHeaderAJournalCannotBeRead) {
    const Written w = Write({"f", 1, 2}, {{"", {}, 0, 0, std::string()}}, {{{0, 0, "x"}}});
    // In turn: nothing at all, the first ten bytes, a replaced first byte, a header cut after
    // three bytes, and a well-formed edit where the header should be.
    for (const std::string& bytes : {std::string(), w.bytes.substr(0, 10), "P" + w.bytes.substr(1),
                                     w.bytes.substr(0, journal::kMagic.size() + 3),
                                     std::string(journal::kMagic) + journal::Joined(journal::EncodeEdit({0, 0, "x"}, 0))}) {
        const journal::Contents c = journal::Read(bytes);
        EXPECT_FALSE(c.readable);
        EXPECT_FALSE(c.problem.empty());
        // The length is 0 even where the first line itself is intact: without a header there is
        // nothing to continue from.
        EXPECT_EQ(c.validLength, 0u);
    }
}

// A journal read from its file in pieces finds what reading its bytes whole
// finds, wherever it is cut or damaged, and rebuilds the same text.
TEST(Journal, AFileReadInPiecesGivesWhatItsBytesReadWholeGive) {
    std::vector<Edit> edits;
    for (int i = 0; i < 30; ++i) edits.push_back({static_cast<std::uint64_t>(i), i % 4 == 0 ? 1u : 0u, std::string(1 + i % 3, 'a' + i % 26)});
    edits.push_back({2, 1, std::string((1 << 20) + 3000, 'L')});  // longer than a piece read
    edits.push_back({0, 0, "tail"});
    const Base first{"", {}, 5, journal::Hash("first"), std::string("first")};
    const Base second{"", {}, 6, journal::Hash("second"), std::string("second")};
    const Written w = Write({"/f", 1, 2}, {first, second}, {{edits[0]}, edits});
    std::vector<std::string> cases;
    for (std::size_t r = 0; r < w.ends.size(); ++r) {
        cases.push_back(w.bytes.substr(0, w.ends[r]));
        cases.push_back(w.bytes.substr(0, w.ends[r] - 1));
        std::string damaged = w.bytes;
        damaged[w.ends[r] - 2] ^= 0x40;
        cases.push_back(damaged);
    }
    cases.push_back(w.bytes.substr(0, 5));
    for (const std::string& bytes : cases) {
        SCOPED_TRACE("journal of " + std::to_string(bytes.size()) + " bytes");
        const core::Fd fd(memfd_create("journal", MFD_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(core::WriteAll(fd.get(), bytes.data(), bytes.size()), 0);
        int err = -1;
        const journal::Contents scanned = journal::Scan(fd.get(), bytes.size(), err);
        const journal::Contents whole = journal::Read(bytes);
        EXPECT_EQ(err, 0);
        ASSERT_EQ(scanned.readable, whole.readable);
        EXPECT_EQ(scanned.problem, whole.problem);
        EXPECT_EQ(scanned.validLength, whole.validLength);
        EXPECT_EQ(scanned.changes, whole.changes);
        EXPECT_EQ(scanned.chain, whole.chain);
        EXPECT_EQ(scanned.header, whole.header);
        EXPECT_TRUE(scanned.edits.empty());  // the texts are not kept
        if (!whole.readable || whole.baseAt == 0) continue;
        doc::Document fromFile, fromBytes;
        const journal::Outcome a = journal::Rebuild(fd.get(), scanned, fromFile);
        EXPECT_EQ(a, journal::Rebuild(whole, fromBytes));
        if (a == journal::Outcome::Rebuilt) {
            EXPECT_EQ(fromFile.Text(0, fromFile.Size()), fromBytes.Text(0, fromBytes.Size()));
        }
    }
}

// ------------------------------------------------------------ rebuilding

// A document that journals its own changes as the window does: every
// change an edit, with the bytes it added.
struct JournaledDocument {
    doc::Document d;
    std::vector<Edit> edits;
    JournaledDocument() {
        // The listener runs with the change already in the document, so the added bytes can be
        // read back at the change's offset. It captures this, so a JournaledDocument must not be
        // copied or moved.
        d.Subscribe([this](const doc::Change& c) { edits.push_back({c.offset, c.removed, d.Text(c.offset, c.offset + c.added)}); });
    }
};

std::string TextOf(const doc::Document& d) { return d.Text(0, d.Size()); }

// The plain model of a replay: each offset counts in the text as the edits before it left it, so
// the order matters. An offset past the end makes replace throw, while a removal that is too long
// is cut at the end of the text.
std::string Applied(std::string text, const std::vector<Edit>& edits) {
    for (const Edit& e : edits) text.replace(e.offset, e.removed, e.added);
    return text;
}

TEST(Journal, ReplayOverTheLoadedFileGivesTheTextTheEditsMade) {
    testfiles::TempDir dir("journal");
    std::mt19937_64 rng(20250314);
    const std::vector<std::string> pieces = {"a", "Я", "\n", "\r\n", "\xF0\x9F\x98\x80", "record   1  2  3\n", "", "\x1A"};
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string fileBytes;
        for (int i = rng() % 200; i > 0; --i) fileBytes += pieces[rng() % pieces.size()];
        const std::string file = dir.Path("f" + std::to_string(round) + ".txt");
        testfiles::WriteBytes(file, fileBytes);
        // Every third file written long ago: its text is read where it lies,
        // and so is the base the journal's edits are replayed over.
        const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        if (round % 3 == 0) {
            ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), past, 0), 0);
        }
        JournaledDocument j;
        editorfile::LoadFile(file, j.d);
        j.d.SetModified(false);
        const journal::TextSum sum = journal::SumOf(j.d);
        const bool copy = round % 2 == 1;
        const Base base{file, core::StampOf(file), sum.size, sum.hash,
                        copy ? std::optional<std::string>(TextOf(j.d)) : std::nullopt};
        j.edits.clear();
        for (int step = rng() % 120; step > 0; --step) {
            const std::uint64_t size = j.d.Size();
            const std::uint64_t at = rng() % (size + 1);
            const std::uint64_t len = std::min<std::uint64_t>(rng() % 6, size - at);
            switch (rng() % 9) {
            case 0: case 1: j.d.Insert(at, pieces[rng() % pieces.size()], doc::EditKind::Typing); break;
            case 2: j.d.Remove(at, len, doc::EditKind::Typing); break;
            case 3: j.d.Replace(at, len, pieces[rng() % pieces.size()]); break;
            case 4: j.d.Undo(); break;
            case 5: j.d.Redo(); break;
            case 6: doc::LinesAdd(j.d, pieces[rng() % pieces.size()]); break;
            case 7: if (doc::LinesCount(j.d) > 0) doc::LinesDelete(j.d, rng() % doc::LinesCount(j.d)); break;
            case 8: j.d.BeginGroup(); j.d.Insert(at, "g"); j.d.Remove(0, std::min<std::uint64_t>(1, j.d.Size())); j.d.EndGroup(); break;
            }
        }
        const Written w = Write({file, 1, 1}, {base}, {j.edits});
        const journal::Contents c = journal::Read(w.bytes);
        doc::Document rebuilt;
        ASSERT_EQ(journal::Rebuild(c, rebuilt), journal::Outcome::Rebuilt);
        EXPECT_EQ(TextOf(rebuilt), TextOf(j.d));
        EXPECT_EQ(doc::SaveBytes(rebuilt), doc::SaveBytes(j.d));
        rebuilt.CheckInvariants();
    }
}

TEST(Journal, AChangedOrMissingFileRebuildsFromTheCopyOrNotAtAll) {
    testfiles::TempDir dir("journal");
    const std::string file = dir.Path("f.txt");
    testfiles::WriteBytes(file, "one\r\ntwo\r\n");
    doc::Document loaded;
    editorfile::LoadFile(file, loaded);
    const journal::TextSum sum = journal::SumOf(loaded);
    // Offsets count in the loaded text "one\ntwo\n", where a break is one byte. The first edit
    // turns "two" at offset 4 into "2", the second puts ">" in front.
    const std::vector<Edit> edits = {{4, 3, "2"}, {0, 0, ">"}};
    const std::string expected = ">one\n2\n";
    struct Row {
        const char* what;
        bool copy;
        const char* fileNow;  // nullptr: gone
        journal::Outcome outcome;
    };
    // Without a copy, the text that loads must have the recorded size and hash. Other line ends
    // load as the same text and pass; "twx" has the right size, so only the hash gives it away.
    // With a copy, the file does not matter.
    for (const Row& row : {Row{"unchanged, no copy", false, "one\r\ntwo\r\n", journal::Outcome::Rebuilt},
                           Row{"other line ends, same text", false, "one\ntwo\n", journal::Outcome::Rebuilt},
                           Row{"changed, no copy", false, "one\r\ntwo!\r\n", journal::Outcome::FileChanged},
                           Row{"same size, other bytes", false, "one\r\ntwx\r\n", journal::Outcome::FileChanged},
                           Row{"gone, no copy", false, nullptr, journal::Outcome::FileChanged},
                           Row{"changed, copy", true, "something else", journal::Outcome::Rebuilt},
                           Row{"gone, copy", true, nullptr, journal::Outcome::Rebuilt}}) {
        SCOPED_TRACE(row.what);
        if (row.fileNow) {
            testfiles::WriteBytes(file, row.fileNow);
        } else {
            unlink(file.c_str());
        }
        // The stamp is left empty, so the rows without a copy are decided by the text's size and
        // hash and not by the file's times.
        const Base base{file, {}, sum.size, sum.hash, row.copy ? std::optional<std::string>("one\ntwo\n") : std::nullopt};
        doc::Document rebuilt;
        EXPECT_EQ(journal::Rebuild(journal::Read(Write({}, {base}, {edits}).bytes), rebuilt), row.outcome);
        if (row.outcome == journal::Outcome::Rebuilt) {
            EXPECT_EQ(TextOf(rebuilt), expected);
        }
    }
    // An edit that does not fit the text (a journal written against another
    // text): the ones before it, and a say so.
    doc::Document rebuilt;
    const Base copy{"", {}, 3, 0, std::string("abc")};
    // The first edit makes "abcd". The second wants five bytes from offset 2, where only two are
    // left, so the replay stops. The third would fit, but was made on a text that was never
    // reached.
    EXPECT_EQ(journal::Rebuild(journal::Read(Write({}, {copy}, {{{3, 0, "d"}, {2, 5, ""}, {0, 0, "x"}}}).bytes), rebuilt),
              journal::Outcome::StoppedEarly);
    EXPECT_EQ(TextOf(rebuilt), "abcd");
}

// The rebuilt text takes the place of the window's as one load: the
// listeners hear one change with the old text, and nothing can be undone.
TEST(Journal, ARebuiltTextTakesThePlaceOfTheShownOneAsOneLoad) {
    doc::Document shown;
    shown.Load("old\r\ntext");
    // Gives the document a step to undo, so that the CanUndo check below means something.
    shown.Insert(0, ">");
    std::vector<std::string> heard;
    shown.Subscribe([&](const doc::Change& c) {
        std::string removed;
        // The removed text is no longer in the document and comes in pieces, so it is gathered
        // here; the added text is read from the document.
        c.forEachRemoved([&](std::string_view s) { removed += s; });
        heard.push_back(std::to_string(c.offset) + " -" + removed + " +" + shown.Text(c.offset, c.offset + c.added) +
                        " lines " + std::to_string(c.linesRemoved) + "/" + std::to_string(c.linesAdded));
    });
    doc::Document rebuilt;
    rebuilt.Insert(0, "new\nrebuilt\ntext");
    shown.TakeText(rebuilt);
    // The ">" after the minus belongs to the old text ">old\ntext". The line numbers count breaks:
    // one removed, two added.
    EXPECT_EQ(heard, std::vector<std::string>{"0 ->old\ntext +new\nrebuilt\ntext lines 1/2"});
    EXPECT_EQ(TextOf(shown), "new\nrebuilt\ntext");
    // The two documents trade texts: rebuilt now holds what was shown before.
    EXPECT_EQ(TextOf(rebuilt), ">old\ntext");
    EXPECT_TRUE(shown.Modified());
    EXPECT_FALSE(shown.CanUndo());
    shown.Insert(3, "!");  // the listener stays with the text shown
    EXPECT_EQ(heard.size(), 2u);
    shown.CheckInvariants();
    rebuilt.CheckInvariants();
}

TEST(Journal, HashOfPiecesIsTheHashOfTheWhole) {
    std::string text;
    // 7 and 256 share no factor, so the first 256 bytes are all different, and a piece hashed out
    // of place would show.
    for (int i = 0; i < 300; ++i) text += static_cast<char>(i * 7);
    for (std::size_t n : {0u, 1u, 3u, 8u, 31u, 32u, 33u, 64u, 100u, 300u}) {
        const std::string_view whole(text.data(), n);
        // a and b cut the text into three pieces, empty ones included. The steps grow with n to
        // keep the number of pairs small for the long texts.
        for (std::size_t a = 0; a <= n; a += 1 + n / 7)
            for (std::size_t b = a; b <= n; b += 1 + n / 5) {
                journal::Hasher h(9);
                h.Add(std::string_view());  // no data at all (null, as the sanitizers see it)
                h.Add(whole.substr(0, a));
                h.Add(whole.substr(a, b - a));
                h.Add(whole.substr(b));
                ASSERT_EQ(h.Digest(), journal::Hash(whole, 9)) << n << " " << a << " " << b;
            }
    }
    EXPECT_NE(journal::Hash("a"), journal::Hash("b"));
    // A text of one zero byte must differ from no text, so zero bytes have to count.
    EXPECT_NE(journal::Hash(""), journal::Hash(std::string(1, '\0')));
    EXPECT_NE(journal::Hash("abc", 1), journal::Hash("abc", 2));
}

// ------------------------------------------------------------ files

std::string ModeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "missing";
    char text[8];
    // The mask drops the file type bits and keeps the permissions, so a private file reads "0600".
    std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
    return text;
}

TEST(Journal, TheWriterKeepsAPrivateJournalThatOnlyItsOwnerHolds) {
    testfiles::TempDir dir("journal");
    // Two levels that do not exist yet, so the writer has to create the folders itself.
    const std::string folder = dir.Path("state/project1");
    const Base base{"", {}, 0, journal::Hash(""), std::string()};
    std::string path;
    {
        journal::Writer w(folder, nullptr);
        w.Begin({"/a/file", 100, getpid()}, base);
        w.Add({0, 0, "h"});
        w.Add({1, 0, "ello"});  // typing joins, while still queued
        w.Add({4, 1, ""});      // a Backspace too
        w.Add({4, 0, "o!"});
        // The edits are queued, so the file is complete only after the flush; reading it earlier
        // could miss some.
        w.Flush(false);
        path = w.Path();
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(ModeOf(folder), "0700");
        EXPECT_EQ(ModeOf(path), "0600");
        // Held by its writer: not offered, not touched.
        EXPECT_TRUE(journal::FindOrphans(folder).empty());
        // "h", "hello", "hell", "hello!". The resulting text is compared and not the number of
        // edits, because that depends on what was joined in the queue.
        EXPECT_EQ(Applied("", journal::Read(testfiles::ReadBytes(path)).edits), "hello!");
    }
    // The writer is gone (as when its program died): the journal is left,
    // whole and durable, for the next start.
    std::vector<journal::Orphan> found = journal::FindOrphans(folder);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, path);
    EXPECT_EQ(found[0].contents.header.currentFile, "/a/file");
    // While we hold it, nobody else gets it.
    EXPECT_TRUE(journal::FindOrphans(folder).empty());

    // Taken over: its edits go on behind the old ones, past a torn tail.
    {
        const core::Fd raw(open(path.c_str(), O_WRONLY | O_APPEND));
        ASSERT_EQ(write(raw.get(), "\x05torn", 5), 5);
    }
    // The contents were read before the torn bytes were added, so they are read again to take in
    // the new tail before the journal is adopted.
    found[0].contents = journal::Read(testfiles::ReadBytes(path));
    ASSERT_TRUE(found[0].contents.Torn());
    {
        journal::Writer w(folder, nullptr);
        w.Adopt(std::move(found[0]));
        // Offset 6 is the end of "hello!", the text the adopted journal stands for.
        w.Add({6, 0, " more"});
        w.Flush(true);
        EXPECT_EQ(w.Path(), path);
        const journal::Contents c = journal::Read(testfiles::ReadBytes(path));
        EXPECT_FALSE(c.Torn());
        EXPECT_EQ(Applied("", c.edits), "hello! more");
        // Saved, say: the journal goes.
        w.Discard();
        w.Flush(false);
        EXPECT_EQ(ModeOf(path), "missing");
        EXPECT_EQ(w.Path(), "");
    }
    // Nothing else may stay behind in the folder, such as a helper file.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// The window hands its text over as the document's spans, read on the
// writer's thread: written as the bytes they hold, summed up there.
TEST(Journal, TextInPiecesIsWrittenAsItsBytes) {
    testfiles::TempDir dir("journal");
    // The writer gets views into these strings and reads them later on its own thread, so they are
    // declared outside the writer's block and outlive it.
    const std::string a = "first ", b = "second\n", typed = "xyz";
    for (const bool copy : {true, false}) {
        SCOPED_TRACE(copy ? "with a copy" : "without");
        std::string path;
        {
            journal::Writer w(dir.path(), nullptr);
            // The size and hash are passed as 0, and the writer fills them in from the pieces;
            // copy decides whether the text itself is stored too.
            w.Begin({"", 1, 1}, {"/f", {}, 0, 0, std::nullopt}, {a, b}, copy);
            w.Add(13, 0, {std::string_view(typed).substr(0, 1)});
            w.Add(14, 0, {std::string_view(typed).substr(1, 1), std::string_view(typed).substr(2)});  // joins it if still queued
            w.Add(15, 1, {});                                                                        // a Backspace
            // The base has 13 bytes, and typing and the Backspace make its tail "second\nxy". This
            // edit replaces the six bytes of "first " with both pieces in swapped order.
            w.Add(0, 6, {b, a});
            w.Flush(true);
            path = w.Path();
        }
        const journal::Contents c = journal::Read(testfiles::ReadBytes(path));
        EXPECT_EQ(c.base.size, (a + b).size());
        EXPECT_EQ(c.base.hash, journal::Hash(a + b));
        EXPECT_EQ(c.base.text, copy ? std::optional<std::string>(a + b) : std::nullopt);
        // Joined or not, as the writer's thread took them: the same text.
        EXPECT_EQ(Applied(a + b, c.edits), b + a + "second\nxy");
        unlink(path.c_str());
    }
}

TEST(Journal, AJournalWithoutAChangeIsNotOfferedButRemoved) {
    testfiles::TempDir dir("journal");
    std::string path;
    {
        journal::Writer w(dir.path(), nullptr);
        w.Begin({"", 1, 1}, {"", {}, 0, 0, std::string()});
        w.Flush(false);
        // Kept because the writer is gone by the time the file is looked for.
        path = w.Path();
    }
    EXPECT_TRUE(journal::FindOrphans(dir.path()).empty());
    EXPECT_EQ(ModeOf(path), "missing");
}

TEST(Journal, AFolderThatCannotBeWrittenIsReportedAndEditingGoesOn) {
    testfiles::TempDir dir("journal");
    testfiles::WriteBytes(dir.Path("file"), "");
    int failures = 0, lastErr = 0;
    // A regular file stands where a folder is needed, so creating the path fails with ENOTDIR. The
    // counters are declared before the writer, so they outlive it, and are read only after a
    // flush.
    journal::Writer w(dir.Path("file/project1"), [&](int err, const std::string&) {
        ++failures;
        lastErr = err;
    });
    w.Begin({"", 1, 1}, {"", {}, 0, 0, std::string()});
    w.Add({0, 0, "x"});
    w.Flush(true);
    // The edit added after the failed start brings no second report.
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(lastErr, ENOTDIR);
    EXPECT_EQ(w.Path(), "");
    // The next journal tries again, and says so again: the window tells the user once.
    w.Begin({"", 2, 1}, {"", {}, 0, 0, std::string()});
    w.Flush(false);
    EXPECT_EQ(failures, 2);
}

TEST(Journal, TheFolderFollowsTheStateDirectory) {
    struct Env {
        const char* state;
        const char* home;
        std::string folder;
    };
    const char* oldState = std::getenv("XDG_STATE_HOME");
    const char* oldHome = std::getenv("HOME");
    // Copied because setenv may invalidate what getenv returned. The old pointers are still tested
    // for null later, to tell an unset variable from an empty one.
    const std::string savedState = oldState ? oldState : "", savedHome = oldHome ? oldHome : "";
    // Only an absolute state directory counts; a relative, unset or empty one falls back to the
    // folder under HOME.
    for (const Env& e : {Env{"/s", "/h", "/s/project1"}, Env{"relative", "/h", "/h/.local/state/project1"},
                         Env{nullptr, "/h", "/h/.local/state/project1"}, Env{"", "/h", "/h/.local/state/project1"}}) {
        if (e.state) setenv("XDG_STATE_HOME", e.state, 1);
        else unsetenv("XDG_STATE_HOME");
        setenv("HOME", e.home, 1);
        EXPECT_EQ(journal::DefaultFolder(), e.folder);
    }
    // The environment belongs to the whole process, so tests that run later would see the changed
    // values.
    if (oldState) setenv("XDG_STATE_HOME", savedState.c_str(), 1);
    else unsetenv("XDG_STATE_HOME");
    if (oldHome) setenv("HOME", savedHome.c_str(), 1);
}

// ------------------------------------------------------------ other users

// Another user, for the cases that need one: root can give files away.
constexpr uid_t kOther = 65534;
bool CanActAsAnotherUser() { return geteuid() == 0; }

// A journal as another user would plant it: naming a file of the victim's,
// with a text of theirs.
std::string Planted() {
    return Write({"/root/.bashrc", 1, 999}, {Base{"", {}, 0, journal::Hash(""), std::string()}}, {{{0, 0, "planted"}}}).bytes;
}

void PutFile(const std::string& path, const std::string& bytes, mode_t mode, uid_t owner) {
    testfiles::WriteBytes(path, bytes);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    if (owner != geteuid()) {
        ASSERT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    }
}

std::vector<std::string> JournalsIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().extension() == ".journal") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The state folder is used only when it is the user's own, not a link, and
// nobody else may write it; a folder refused is said so once and holds no
// journal of ours, and what is in it is not offered.
TEST(Journal, TheStateFolderIsUsedOnlyWhenItIsTheUsersOwnAndNobodyElseMayWriteIt) {
    testfiles::TempDir dir("journal");
    struct Row {
        const char* what;
        std::function<void(const std::string&)> make;  // of the folder
        int err;           // what the writer reports: 0, an errno or a refusal
        const char* mode;  // the folder's afterwards
        bool asOther;      // needs another user
    };
    const auto folderOf = [](mode_t mode, uid_t owner) {
        return [=](const std::string& f) {
            ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
            ASSERT_EQ(chmod(f.c_str(), mode), 0);
            // What the other user planted there.
            PutFile(f + "/1-999.journal", Planted(), 0666, owner);
            if (owner != geteuid()) {
                ASSERT_EQ(chown(f.c_str(), owner, static_cast<gid_t>(-1)), 0);
            }
        };
    };
    const std::vector<Row> rows = {
        {"missing: made private", [](const std::string&) {}, 0, "0700", false},
        {"the user's, open to everyone: made private", folderOf(0777, geteuid()), 0, "0700", false},
        {"another user's, open to everyone", folderOf(0777, kOther), journal::kForeignFolder, "0777", true},
        {"another user's, sticky and open", folderOf(01777, kOther), journal::kForeignFolder, "1777", true},
        {"another user's, private to them", folderOf(0700, kOther), journal::kForeignFolder, "0700", true},
        {"a link to a private folder of the user's",
         [&](const std::string& f) {
             const std::string target = f + ".target";
             ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
             PutFile(target + "/1-999.journal", Planted(), 0600, geteuid());
             ASSERT_EQ(symlink(target.c_str(), f.c_str()), 0);
         },
         journal::kLinkedFolder, "0700", false},
        {"a file", [](const std::string& f) { testfiles::WriteBytes(f, ""); }, ENOTDIR, "0644", false},
    };
    int serial = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.asOther && !CanActAsAnotherUser()) {
            std::cout << "skipped (needs root to act as another user): " << row.what << "\n";
            continue;
        }
        const std::string parent = dir.Path(std::to_string(++serial));
        ASSERT_EQ(mkdir(parent.c_str(), 01777), 0);
        ASSERT_EQ(chmod(parent.c_str(), 01777), 0);  // a shared sticky folder, as /tmp
        const std::string folder = parent + "/project1";
        row.make(folder);
        // Nothing in a refused folder is offered, and the refusal is told.
        int refused = 1;
        const std::vector<journal::Orphan> found = journal::FindOrphans(folder, &refused);
        const bool refusedRow = row.err < 0;
        EXPECT_EQ(refused, refusedRow ? row.err : 0);
        if (refusedRow) {
            EXPECT_TRUE(found.empty());
        }
        const std::vector<std::string> before = JournalsIn(folder);
        int failures = 0, err = 0;
        std::string where;
        {
            journal::Writer w(folder, [&](int e, const std::string& f) {
                ++failures;
                err = e;
                where = f;
            });
            w.Begin({"", 1, 1}, {"", {}, 0, journal::Hash(""), std::string()});
            w.Add({0, 0, "typed"});
            w.Flush(true);
            EXPECT_EQ(w.Path().empty(), row.err != 0);
            w.Discard();
        }
        EXPECT_EQ(failures, row.err != 0 ? 1 : 0);
        EXPECT_EQ(err, row.err);
        if (row.err != 0) {
            EXPECT_EQ(where, folder);
        }
        // No journal of ours was left there, even for a moment that a look would catch.
        EXPECT_EQ(JournalsIn(folder), before);
        struct stat st {};
        ASSERT_EQ(lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? stat((folder + ".target").c_str(), &st)
                                                                         : stat(folder.c_str(), &st),
                  0);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        EXPECT_EQ(std::string(mode), row.mode);
    }
    // The user is told in words, naming the folder.
    EXPECT_EQ(journal::UnprotectedMessage("/tmp/s/project1", journal::kForeignFolder),
              "Несохранённые изменения не защищены от сбоя: папка /tmp/s/project1 не используется для журнала, "
              "потому что она принадлежит другому пользователю.");
    EXPECT_EQ(journal::UnprotectedMessage("/x", ENOSPC), core::messages::ChangesUnprotected("/x", ENOSPC));
}

// In the user's own folder, only the user's regular files that nobody else
// may read or write are read and offered; the others are reported as not
// read, and stay as they are.
TEST(Journal, OnlyTheUsersPrivateJournalsAreOffered) {
    testfiles::TempDir dir("journal");
    const std::string folder = dir.Path("project1");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    struct Row {
        const char* name;
        mode_t mode;
        bool asOther;
        const char* problem;  // empty: offered
    };
    std::vector<Row> rows = {
        {"1-1.journal", 0600, false, ""},
        {"1-2.journal", 0644, false, "его могут читать или менять другие пользователи"},
        {"1-3.journal", 0620, false, "его могут читать или менять другие пользователи"},
        {"1-4.journal", 0400, false, ""},
    };
    if (CanActAsAnotherUser()) rows.push_back({"1-5.journal", 0600, true, "он принадлежит другому пользователю"});
    for (const Row& row : rows) PutFile(folder + "/" + row.name, Planted(), row.mode, row.asOther ? kOther : geteuid());
    ASSERT_EQ(mkfifo((folder + "/1-6.journal").c_str(), 0600), 0);
    ASSERT_EQ(symlink((folder + "/1-1.journal").c_str(), (folder + "/1-7.journal").c_str()), 0);
    rows.push_back({"1-6.journal", 0600, false, "это не обычный файл"});
    std::vector<journal::Orphan> found = journal::FindOrphans(folder);
    std::vector<std::string> seen;
    for (journal::Orphan& o : found) {
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return folder + "/" + r.name == o.path; });
        ASSERT_NE(row, rows.end()) << o.path;  // a link is not even looked at
        SCOPED_TRACE(row->name);
        seen.push_back(row->name);
        EXPECT_EQ(o.unreadable, row->problem[0] != '\0');
        EXPECT_EQ(o.contents.problem, row->problem);
        if (!o.unreadable) {
            EXPECT_EQ(o.contents.header.currentFile, "/root/.bashrc");
        }
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen.size(), rows.size());
    // Nothing removed, nothing changed.
    for (const Row& row : rows) EXPECT_TRUE(std::filesystem::exists(folder + "/" + row.name)) << row.name;
}

// A journal taken over must still be the user's private file when the
// writer gets it, or it is refused: nothing typed goes into it.
TEST(Journal, AJournalThatIsNoLongerPrivateIsNotTakenOver) {
    testfiles::TempDir dir("journal");
    const std::string folder = dir.Path("project1");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/1-1.journal";
    PutFile(path, Planted(), 0600, geteuid());
    std::vector<journal::Orphan> found = journal::FindOrphans(folder);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    int err = 0;
    journal::Writer w(folder, [&](int e, const std::string&) { err = e; });
    w.Adopt(std::move(found[0]));
    w.Add({7, 0, " and typed"});
    w.Flush(true);
    EXPECT_EQ(err, EPERM);
    EXPECT_EQ(w.Path(), "");
    EXPECT_EQ(testfiles::ReadBytes(path), Planted());
}

// ------------------------------------------------------------ huge journals

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A journal of several GiB (sparse: the machine's disk is not filled) is
// read in pieces: a file of nothing is reported as not a journal at once, a
// journal with GiBs of nothing behind it gives its records, a record that
// claims GiBs is checked in pieces, all within a fraction of a GiB of
// memory. A record too large to take into memory is refused as such when
// the text is rebuilt; the journal stays.
TEST(Journal, AHugeJournalIsReadInPiecesNeverWhole) {
    testfiles::TempDir dir("journal");
    const std::string folder = dir.Path("project1");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const Base base{"", {}, 3, journal::Hash("abc"), std::string("abc")};
    const Written small = Write({"/f", 1, 1}, {base}, {{{3, 0, "d"}}});
    auto make = [&](const std::string& name, const std::string& bytes, std::uint64_t size) {
        const std::string path = folder + "/" + name;
        PutFile(path, bytes, 0600, geteuid());
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    };
    // Nothing but a hole.
    make("1-1.journal", "", 6 * kGiB);
    // A whole journal, then a hole.
    make("1-2.journal", small.bytes, 6 * kGiB);
    // A record that claims 1 GiB of a 6 GiB file, all of it nothing: its check fails.
    {
        std::string claim = small.bytes;
        std::string length;
        for (std::uint64_t v = kGiB; ; v >>= 7) {
            length += static_cast<char>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0));
            if (v < 0x80) break;
        }
        make("1-3.journal", claim + length + "E", 6 * kGiB);
    }
    // A whole record of 640 MiB, as a large paste leaves: written sparse.
    constexpr std::size_t kPieces = 640;
    const std::string zeros(std::size_t{1} << 20, '\0');
    const journal::Pieces paste(kPieces, zeros);
    const journal::EncodedRecord big = journal::EncodeEdit(4, 0, paste, journal::Read(small.bytes).chain);
    make("1-4.journal", small.bytes + big.head, small.bytes.size() + big.head.size() + kPieces * zeros.size());
    {
        const core::Fd fd(open((folder + "/1-4.journal").c_str(), O_WRONLY | O_APPEND));
        ASSERT_EQ(write(fd.get(), big.check.data(), 4), 4);
    }
    const std::uint64_t bigEnd = small.bytes.size() + big.head.size() + kPieces * zeros.size() + 4;

    std::vector<journal::Orphan> found;
    {
        const testfiles::MemoryCap cap(kGiB / 4);
        found = journal::FindOrphans(folder);
    }
    ASSERT_EQ(found.size(), 4u);
    std::sort(found.begin(), found.end(), [](const journal::Orphan& a, const journal::Orphan& b) { return a.path < b.path; });
    EXPECT_TRUE(found[0].unreadable);
    EXPECT_EQ(found[0].contents.problem, "это не журнал этой программы");
    for (std::size_t i : {1u, 2u}) {
        SCOPED_TRACE(found[i].path);
        EXPECT_FALSE(found[i].unreadable);
        EXPECT_EQ(found[i].contents.validLength, small.bytes.size());
        EXPECT_EQ(found[i].contents.changes, 1u);
        doc::Document rebuilt;
        const testfiles::MemoryCap cap(kGiB / 4);
        EXPECT_EQ(journal::Rebuild(found[i].fd.get(), found[i].contents, rebuilt), journal::Outcome::Rebuilt);
        EXPECT_EQ(TextOf(rebuilt), "abcd");
    }
    EXPECT_FALSE(found[3].unreadable);
    EXPECT_EQ(found[3].contents.validLength, bigEnd);
    EXPECT_EQ(found[3].contents.changes, 2u);
    {
        const testfiles::MemoryCap cap(kGiB / 2);
        if (cap.Set()) {
            doc::Document rebuilt;
            EXPECT_THROW(journal::Rebuild(found[3].fd.get(), found[3].contents, rebuilt), std::bad_alloc);
        }
    }
    // Every one of them is still there, as it was.
    for (const char* name : {"1-1.journal", "1-2.journal", "1-4.journal"}) EXPECT_TRUE(std::filesystem::exists(folder + "/" + name));
    EXPECT_EQ(std::filesystem::file_size(folder + "/1-1.journal"), 6 * kGiB);
}

// ------------------------------------------------------------ saved

// A save's end removes the journal before the window goes on, however
// busy the writer is with a large change: a program killed right after the
// save leaves no journal of a text that is saved.
TEST(Journal, TheJournalIsGoneWhenDiscardReturnsHoweverBusyTheWriterIs) {
    testfiles::TempDir dir("journal");
    const std::string folder = dir.Path("project1");
    const std::string mib(std::size_t{1} << 20, 'p');
    journal::Writer w(folder, nullptr);
    w.Begin({"", 1, 1}, {"", {}, 0, journal::Hash(""), std::string()});
    w.Add({0, 0, "typed"});
    w.Flush(false);
    const std::string path = w.Path();
    ASSERT_FALSE(path.empty());
    // A paste of 128 MiB, being written as the save ends.
    w.Add(5, 0, journal::Pieces(128, mib));
    w.Add(0, 0, {std::string_view("more")});
    w.Discard();
    EXPECT_EQ(JournalsIn(folder), std::vector<std::string>());
    w.ReleasePieces();
    // A journal begun and saved before the writer got to it never gets a name.
    w.Begin({"", 2, 1}, {"", {}, 0, 0, std::nullopt}, journal::Pieces(64, mib), true);
    w.Discard();
    EXPECT_EQ(JournalsIn(folder), std::vector<std::string>());
    w.Flush(false);
    EXPECT_EQ(JournalsIn(folder), std::vector<std::string>());
    EXPECT_EQ(w.Path(), "");
    // And the next one is written as ever.
    w.Begin({"", 3, 1}, {"", {}, 0, journal::Hash(""), std::string()});
    w.Add({0, 0, "x"});
    w.Flush(false);
    EXPECT_EQ(JournalsIn(folder).size(), 1u);
    EXPECT_EQ(journal::Read(testfiles::ReadBytes(w.Path())).edits, (std::vector<Edit>{{0, 0, "x"}}));
}

}  // namespace
