// The recovery journal: its records read back as written, a journal cut or
// damaged anywhere gives exactly its complete records, the text rebuilt
// from a journal is the text the edits made, and the writer's files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/editorfile.h"
#include "core/document.h"
#include "core/files.h"
#include "core/journal.h"
#include "testfiles.h"

namespace {

using journal::Base;
using journal::Edit;
using journal::Header;

struct Written {
    std::string bytes;
    std::vector<std::uint64_t> ends;  // where each record ends
};

Written Write(const Header& h, const std::vector<Base>& bases, const std::vector<std::vector<Edit>>& edits) {
    Written w{std::string(journal::kMagic), {}};
    std::uint64_t chain = 0;
    auto put = [&](const journal::EncodedRecord& r) {
        w.bytes += journal::Joined(r);
        w.ends.push_back(w.bytes.size());
        chain = r.chain;
    };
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
    const std::vector<Edit> edits = {{0, 0, "a"},
                                     {1ULL << 50, 7, ""},
                                     {3, 0, kAllBytes},
                                     {~0ULL, ~0ULL, std::string(100000, '\n')}};
    const Written w = Write(h, {fileBase, copyBase, emptyBase}, {edits, {}, {edits[0]}});
    std::uint64_t valid = 0;
    const Seen s = ReadAll(w.bytes, &valid);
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
    EXPECT_EQ(c.changes, edits.size() + 1 + 2);
}

TEST(Journal, ACutOrDamagedJournalGivesExactlyItsCompleteRecords) {
    std::mt19937 rng(7);
    std::vector<Edit> edits;
    for (int i = 0; i < 40; ++i) edits.push_back({static_cast<std::uint64_t>(i), i % 3 == 0 ? 1u : 0u, std::string(1 + i % 5, 'a' + i % 26)});
    edits.push_back({5, 2, std::string(3000, 'L')});
    edits.push_back({0, 0, "tail"});
    const Base base{"", {}, 64, 0, std::string(64, 'b')};
    const Written w = Write({"f", 1, 2}, {base}, {edits});
    const std::size_t records = w.ends.size();  // header, base, edits
    const std::uint64_t from = w.ends[records - 4];  // every offset of the last three records
    for (std::uint64_t cut = from; cut <= w.bytes.size(); ++cut) {
        const std::size_t complete = std::upper_bound(w.ends.begin(), w.ends.end(), cut) - w.ends.begin();
        const std::size_t whole = complete - 2;  // edits before the cut
        const std::uint64_t end = w.ends[complete - 1];
        // Cut there; then behind the cut what a machine that lost power may
        // leave: zeros, or bytes of another record.
        for (const std::string& tail : {std::string(), std::string(16, '\0'), w.bytes.substr(w.ends[5], 40)}) {
            SCOPED_TRACE("cut at " + std::to_string(cut) + ", tail of " + std::to_string(tail.size()));
            const std::string bytes = w.bytes.substr(0, cut) + tail;
            const journal::Contents c = journal::Read(bytes);
            ASSERT_TRUE(c.readable);
            ASSERT_EQ(c.validLength, end);
            ASSERT_EQ(c.edits, std::vector<Edit>(edits.begin(), edits.begin() + static_cast<std::ptrdiff_t>(whole)));
            ASSERT_EQ(c.Torn(), bytes.size() > end);
        }
    }
    // A byte changed anywhere in an edit: the edits before it, nothing else.
    for (std::size_t r = 2; r < records; r += 5) {
        std::string bytes = w.bytes;
        const std::uint64_t at = w.ends[r - 1] + rng() % (w.ends[r] - w.ends[r - 1]);
        bytes[at] = static_cast<char>(bytes[at] ^ (1 + rng() % 255));
        const journal::Contents c = journal::Read(bytes);
        EXPECT_EQ(c.edits.size(), r - 2) << "damage at " << at;
        EXPECT_EQ(c.validLength, w.ends[r - 1]);
    }
}

TEST(Journal, WithoutItsFirstLineOrHeaderAJournalCannotBeRead) {
    const Written w = Write({"f", 1, 2}, {{"", {}, 0, 0, std::string()}}, {{{0, 0, "x"}}});
    for (const std::string& bytes : {std::string(), w.bytes.substr(0, 10), "P" + w.bytes.substr(1),
                                     w.bytes.substr(0, journal::kMagic.size() + 3),
                                     std::string(journal::kMagic) + journal::Joined(journal::EncodeEdit({0, 0, "x"}, 0))}) {
        const journal::Contents c = journal::Read(bytes);
        EXPECT_FALSE(c.readable);
        EXPECT_FALSE(c.problem.empty());
        EXPECT_EQ(c.validLength, 0u);
    }
}

// ------------------------------------------------------------ rebuilding

// A document that journals its own changes as the window does: every
// change an edit, with the bytes it added.
struct JournaledDocument {
    doc::Document d;
    std::vector<Edit> edits;
    JournaledDocument() {
        d.Subscribe([this](const doc::Change& c) { edits.push_back({c.offset, c.removed, d.Text(c.offset, c.offset + c.added)}); });
    }
};

std::string TextOf(const doc::Document& d) { return d.Text(0, d.Size()); }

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
        if (round % 3 == 0) ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), past, 0), 0);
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
            case 6: j.d.LinesAdd(pieces[rng() % pieces.size()]); break;
            case 7: if (j.d.LinesCount() > 0) j.d.LinesDelete(rng() % j.d.LinesCount()); break;
            case 8: j.d.BeginGroup(); j.d.Insert(at, "g"); j.d.Remove(0, std::min<std::uint64_t>(1, j.d.Size())); j.d.EndGroup(); break;
            }
        }
        const Written w = Write({file, 1, 1}, {base}, {j.edits});
        const journal::Contents c = journal::Read(w.bytes);
        doc::Document rebuilt;
        ASSERT_EQ(journal::Rebuild(c, rebuilt), journal::Outcome::Rebuilt);
        EXPECT_EQ(TextOf(rebuilt), TextOf(j.d));
        EXPECT_EQ(rebuilt.SaveBytes(), j.d.SaveBytes());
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
    const std::vector<Edit> edits = {{4, 3, "2"}, {0, 0, ">"}};
    const std::string expected = ">one\n2\n";
    struct Row {
        const char* what;
        bool copy;
        const char* fileNow;  // nullptr: gone
        journal::Outcome outcome;
    };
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
    EXPECT_EQ(journal::Rebuild(journal::Read(Write({}, {copy}, {{{3, 0, "d"}, {2, 5, ""}, {0, 0, "x"}}}).bytes), rebuilt),
              journal::Outcome::StoppedEarly);
    EXPECT_EQ(TextOf(rebuilt), "abcd");
}

// The rebuilt text takes the place of the window's as one load: the
// listeners hear one change with the old text, and nothing can be undone.
TEST(Journal, ARebuiltTextTakesThePlaceOfTheShownOneAsOneLoad) {
    doc::Document shown;
    shown.Load("old\r\ntext");
    shown.Insert(0, ">");
    std::vector<std::string> heard;
    shown.Subscribe([&](const doc::Change& c) {
        std::string removed;
        c.forEachRemoved([&](std::string_view s) { removed += s; });
        heard.push_back(std::to_string(c.offset) + " -" + removed + " +" + shown.Text(c.offset, c.offset + c.added) +
                        " lines " + std::to_string(c.linesRemoved) + "/" + std::to_string(c.linesAdded));
    });
    doc::Document rebuilt;
    rebuilt.Insert(0, "new\nrebuilt\ntext");
    shown.TakeText(rebuilt);
    EXPECT_EQ(heard, std::vector<std::string>{"0 ->old\ntext +new\nrebuilt\ntext lines 1/2"});
    EXPECT_EQ(TextOf(shown), "new\nrebuilt\ntext");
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
    for (int i = 0; i < 300; ++i) text += static_cast<char>(i * 7);
    for (std::size_t n : {0u, 1u, 3u, 8u, 31u, 32u, 33u, 64u, 100u, 300u}) {
        const std::string_view whole(text.data(), n);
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
    EXPECT_NE(journal::Hash(""), journal::Hash(std::string(1, '\0')));
    EXPECT_NE(journal::Hash("abc", 1), journal::Hash("abc", 2));
}

// ------------------------------------------------------------ files

std::string ModeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
    return text;
}

TEST(Journal, TheWriterKeepsAPrivateJournalThatOnlyItsOwnerHolds) {
    testfiles::TempDir dir("journal");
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
        w.Flush(false);
        path = w.Path();
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(ModeOf(folder), "0700");
        EXPECT_EQ(ModeOf(path), "0600");
        // Held by its writer: not offered, not touched.
        EXPECT_TRUE(journal::FindOrphans(folder).empty());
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
    found[0].contents = journal::Read(testfiles::ReadBytes(path));
    ASSERT_TRUE(found[0].contents.Torn());
    {
        journal::Writer w(folder, nullptr);
        w.Adopt(std::move(found[0]));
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
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// The window hands its text over as the document's spans, read on the
// writer's thread: written as the bytes they hold, summed up there.
TEST(Journal, TextInPiecesIsWrittenAsItsBytes) {
    testfiles::TempDir dir("journal");
    const std::string a = "first ", b = "second\n", typed = "xyz";
    for (const bool copy : {true, false}) {
        SCOPED_TRACE(copy ? "with a copy" : "without");
        std::string path;
        {
            journal::Writer w(dir.path(), nullptr);
            w.Begin({"", 1, 1}, {"/f", {}, 0, 0, std::nullopt}, {a, b}, copy);
            w.Add(13, 0, {std::string_view(typed).substr(0, 1)});
            w.Add(14, 0, {std::string_view(typed).substr(1, 1), std::string_view(typed).substr(2)});  // joins it if still queued
            w.Add(15, 1, {});                                                                        // a Backspace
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
        path = w.Path();
    }
    EXPECT_TRUE(journal::FindOrphans(dir.path()).empty());
    EXPECT_EQ(ModeOf(path), "missing");
}

TEST(Journal, AFolderThatCannotBeWrittenIsReportedAndEditingGoesOn) {
    testfiles::TempDir dir("journal");
    testfiles::WriteBytes(dir.Path("file"), "");
    int failures = 0, lastErr = 0;
    journal::Writer w(dir.Path("file/project1"), [&](int err, const std::string&) {
        ++failures;
        lastErr = err;
    });
    w.Begin({"", 1, 1}, {"", {}, 0, 0, std::string()});
    w.Add({0, 0, "x"});
    w.Flush(true);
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
    const std::string savedState = oldState ? oldState : "", savedHome = oldHome ? oldHome : "";
    for (const Env& e : {Env{"/s", "/h", "/s/project1"}, Env{"relative", "/h", "/h/.local/state/project1"},
                         Env{nullptr, "/h", "/h/.local/state/project1"}, Env{"", "/h", "/h/.local/state/project1"}}) {
        if (e.state) setenv("XDG_STATE_HOME", e.state, 1);
        else unsetenv("XDG_STATE_HOME");
        setenv("HOME", e.home, 1);
        EXPECT_EQ(journal::DefaultFolder(), e.folder);
    }
    if (oldState) setenv("XDG_STATE_HOME", savedState.c_str(), 1);
    else unsetenv("XDG_STATE_HOME");
    if (oldHome) setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
