#include "core/editorfile.h"
#include "core/linelist.h"
#include "editortext.h"

#include <gtest/gtest.h>

#include "core/document.h"
#include "loadcases.h"
#include "testfiles.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <random>

#include "core/memorylimit.h"
#include "core/messages.h"
#include "core/records.h"

namespace {

using model::LineList;

// Goes through the model's own encoder, so a fault there also shows up in the Load rows; the
// Encode test pins it down alone.
std::string Utf8(std::u16string_view line) {
    std::string out;
    model::EncodeLine(line, out);
    return out;
}

// Lines of a loaded file, as UTF-8, for readable expectations.
std::vector<std::string> LinesOf(const LineList& list) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < list.Count(); ++i) lines.push_back(Utf8(list.Get(i)));
    return lines;
}


class Load : public testing::TestWithParam<LoadCase> {};

TEST_P(Load, GivesLinesAndSavesBack) {
    const LoadCase& c = GetParam();
    const LineList list(c.bytes);
    EXPECT_EQ(LinesOf(list), c.lines);
    EXPECT_EQ(list.SaveBytes(), c.saved);
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Load,
    testing::ValuesIn(EditorLoadCases()),
    [](const testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

TEST(Load, ValidUtf8WithCrLfRoundTripsByteForByte) {
    // Any valid UTF-8 text whose breaks are CR LF comes back unchanged.
    std::mt19937 rng(7);
    // The fixed seed gives the same 200 texts on each run, so a failing round can be repeated.
    for (int round = 0; round < 200; ++round) {
        const std::string bytes = RandomCrLfText(rng);
        EXPECT_EQ(LineList(bytes).SaveBytes(), bytes) << testing::PrintToString(bytes);
    }
}

TEST(Encode, PrivateUseAndLoneSurrogate) {
    // A private-use character is itself, wherever it stands; a lone
    // surrogate, which UTF-8 cannot hold, is '?'.
    EXPECT_EQ(Utf8(u"x\uE000"), "x\xEE\x80\x80");
    EXPECT_EQ(Utf8(u"\uE000q"), "\xEE\x80\x80q");
    EXPECT_EQ(Utf8(std::u16string(1, char16_t(0xD800)) + u"a"), "?a");
    EXPECT_EQ(Utf8(std::u16string(1, char16_t(0xDC00))), "?");
}

// Lines are expected as raw bytes, not decoded text. A literal given for bytes ends at its first
// NUL.
struct SplitCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
};

class Split : public testing::TestWithParam<SplitCase> {};

TEST_P(Split, SplitsAsTheEditorLoads) {
    std::vector<std::string> got;
    for (auto line : model::SplitLines(GetParam().bytes)) got.emplace_back(line);
    EXPECT_EQ(got, GetParam().lines);
}

// In LfCr the LF ends "a" and the CR then ends an empty line, as only CR LF in that order is one
// break. A break at the very end opens no further line. The literal after \x1A is split because
// "b" would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Split,
    testing::Values(SplitCase{"Empty", "", {}}, SplitCase{"OneBreak", "\n", {""}},
                    SplitCase{"Mixed", "a\r\nb\rc\nd", {"a", "b", "c", "d"}},
                    SplitCase{"LfCr", "a\n\rb\r\n", {"a", "", "b"}},
                    SplitCase{"CrAtEnd", "a\r", {"a"}},
                    SplitCase{"CtrlZIsData", "a\x1A" "b", {"a\x1A" "b"}},
                    SplitCase{"InvalidBytesKept", "\xC2\xEE\r\n", {"\xC2\xEE"}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(Split, AgreesWithTheEditorsLineCount) {
    for (const std::string bytes : {"", "\r\n", "a", "a\r\n", "a\r\n\r\n", "\r\r", "x\ny\r"}) {
        EXPECT_EQ(model::SplitLines(bytes).size(), LineList(bytes).Count()) << bytes;
    }
}

class Edit : public testing::TestWithParam<EditCase> {};

TEST_P(Edit, ChangesTheTextAsTheLineListSays) {
    const EditCase& c = GetParam();
    LineList list(c.start);
    if (c.op == EditCase::Add) {
        // Add returns the new line's index, which for a line put at the end is the count before
        // the call.
        const std::size_t before = list.Count();
        // The rows' lines are ASCII: each byte is one UTF-16 unit.
        EXPECT_EQ(list.Add(std::u16string(c.arg.begin(), c.arg.end())), before);
    } else {
        // Any operation other than Add lands here, so a new kind of row needs its own branch.
        list.Delete(c.index);
    }
    EXPECT_EQ(list.SaveBytes(), c.saved);
    EXPECT_EQ(list.Count(), c.count);
}

INSTANTIATE_TEST_SUITE_P(Lines, Edit, testing::ValuesIn(LineListEditCases()),
                         [](const testing::TestParamInfo<EditCase>& info) { return info.param.name; });

TEST(Edit, ClearEmptiesTheText) {
    LineList list("a\r\nb");
    list.Clear();
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.SaveBytes(), "");
}

// Loading a file into the document and saving it report about every MiB, the
// last call with the whole; a stop throws Cancelled and leaves the document,
// or the target file, as it was.
TEST(Progress, LoadAndSaveReportAndStop) {
    using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    const testfiles::TempDir dir;
    std::string bytes;
    while (bytes.size() < (5u << 20) + 100) bytes += "Person          Volkov        1  2  3\r\n";
    // Each row is 39 bytes, so the text is 5243004 bytes, a little over 5 MiB: steps of one MiB
    // give five calls and a sixth for the rest.
    const std::uint64_t size = bytes.size();
    testfiles::WriteBytes(dir.Path("in.txt"), bytes);
    auto expectSteps = [size](const Calls& calls) {
        // A failed ASSERT leaves just this lambda, not the test; it also keeps back() below from
        // running on an empty list.
        ASSERT_GE(calls.size(), 5u);
        ASSERT_LE(calls.size(), 12u);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].second, size);
            if (i > 0) {
                EXPECT_GT(calls[i].first, calls[i - 1].first);
            }
        }
        EXPECT_EQ(calls.back().first, size);
    };

    doc::Document document;
    Calls calls;
    const core::Progress record = [&calls](std::uint64_t done, std::uint64_t total) {
        calls.emplace_back(done, total);
        return true;
    };
    editorfile::LoadFile(dir.Path("in.txt"), document, record);
    expectSteps(calls);
    // Without this the save's first count would follow the load's last one and break the rising
    // order.
    calls.clear();
    editorfile::SaveFile(dir.Path("out.txt"), document, record);
    expectSteps(calls);
    EXPECT_EQ(testfiles::ReadBytes(dir.Path("out.txt")), bytes);

    // Lets the report at 1 MiB pass and stops at 2 MiB, when part of the work is already done.
    const core::Progress stopInTheMiddle = [](std::uint64_t done, std::uint64_t) { return done < (2u << 20); };
    doc::Document other;
    other.Load("kept\n");
    EXPECT_THROW(editorfile::LoadFile(dir.Path("in.txt"), other, stopInTheMiddle), core::Cancelled);
    EXPECT_EQ(other.Text(0, other.Size()), "kept\n");
    testfiles::WriteBytes(dir.Path("out.txt"), "old");
    EXPECT_THROW(editorfile::SaveFile(dir.Path("out.txt"), document, stopInTheMiddle), core::Cancelled);
    EXPECT_EQ(testfiles::ReadBytes(dir.Path("out.txt")), "old");
    // The full listing shows that the stopped save left no temporary file behind.
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"in.txt", "out.txt"}));

    // A device is written in place: a stop before its first byte went out
    // leaves it untouched; after that the whole text goes, as a stream can
    // take nothing back.
    const core::Progress stopAtOnce = [](std::uint64_t, std::uint64_t) { return false; };
    EXPECT_THROW(editorfile::SaveFile("/dev/null", document, stopAtOnce), core::Cancelled);
    // Drops the entries of the earlier save, whose last one also equals size and would satisfy the
    // final check.
    calls.clear();
    // Returns false from 3 MiB on, yet the save must run on to the whole size without throwing.
    const core::Progress stopLate = [&calls](std::uint64_t done, std::uint64_t total) {
        calls.emplace_back(done, total);
        return done < (3u << 20);
    };
    EXPECT_NO_THROW(editorfile::SaveFile("/dev/null", document, stopLate));
    EXPECT_EQ(calls.back().first, size);
}

}  // namespace

namespace {

// A file opened long ago: the document reads it where it lies.
void WriteOldFile(const std::string& path, const std::string& bytes) {
    testfiles::WriteBytes(path, bytes);
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
}

enum class Under { CutShort, CutToNothing, WrittenInPlace, SameBytesWrittenAgain, ReplacedByRename };

struct ChangeCase {
    const char* name;
    Under change;
};

std::ostream& operator<<(std::ostream& out, const ChangeCase& c) { return out << c.name; }

class FileChangedWhileOpen : public testing::TestWithParam<ChangeCase> {};

// Another program changes the file while the editor reads its text where it
// lies: the program goes on (no SIGBUS death; the lost pages read as zeros),
// the text is known not to be the loaded one, a save refuses it and leaves
// its target alone, and the typed edits stay in the document. A file replaced
// by a rename is no change at all: the text is still the old file's.
TEST_P(FileChangedWhileOpen, NeitherDiesNorSavesWrongBytesAndKeepsTheEdits) {
    const ChangeCase& c = GetParam();
    const testfiles::TempDir dir;
    std::string bytes;
    while (bytes.size() < (1u << 20)) bytes += "Person          Volkov        1  2  3\r\n";
    const std::string name = dir.Path("in.txt");
    WriteOldFile(name, bytes);
    doc::Document document;
    editorfile::LoadFile(name, document);
    ASSERT_EQ(document.Memory().text, 0u);  // read where it lies
    ASSERT_TRUE(document.SourceIntact());
    document.Insert(0, "typed ");
    document.Insert(document.Size(), "at the end");

    switch (c.change) {
    case Under::CutShort: ASSERT_EQ(truncate(name.c_str(), 100), 0); break;
    case Under::CutToNothing: ASSERT_EQ(truncate(name.c_str(), 0), 0); break;
    case Under::WrittenInPlace: {
        const int fd = open(name.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string other(4096, 'X');
        ASSERT_EQ(pwrite(fd, other.data(), other.size(), 8192), static_cast<ssize_t>(other.size()));
        close(fd);
        break;
    }
    case Under::SameBytesWrittenAgain: {
        // Its time says it changed: whether its bytes did is not read.
        const int fd = open(name.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), 4096, 0), 4096);
        close(fd);
        break;
    }
    case Under::ReplacedByRename:
        testfiles::WriteBytes(dir.Path("new.txt"), "something else\r\n");
        ASSERT_EQ(rename(dir.Path("new.txt").c_str(), name.c_str()), 0);
        break;
    }

    // Every byte read: no death, whatever was lost.
    const std::string text = document.Text(0, document.Size());
    EXPECT_EQ(text.substr(0, 6), "typed ");
    EXPECT_EQ(text.substr(text.size() - 10), "at the end");
    testfiles::WriteBytes(dir.Path("out.txt"), "old");
    if (c.change == Under::ReplacedByRename) {
        EXPECT_TRUE(document.SourceIntact());
        editorfile::SaveFile(dir.Path("out.txt"), document);
        EXPECT_EQ(testfiles::ReadBytes(dir.Path("out.txt")), "typed " + bytes + "at the end");
        return;
    }
    EXPECT_FALSE(document.SourceIntact());
    EXPECT_FALSE(document.SavesAsLoaded());
    try {
        editorfile::SaveFile(dir.Path("out.txt"), document);
        ADD_FAILURE() << "saved a text read from a changed file";
    } catch (const core::Error& e) {
        EXPECT_EQ(std::string(e.what()), core::messages::SourceChanged());
    }
    EXPECT_EQ(testfiles::ReadBytes(dir.Path("out.txt")), "old");
    EXPECT_EQ(document.Text(0, 6), "typed ");
    EXPECT_TRUE(document.CanUndo());
    // Opened again, the text is the file as it is now, and saves; so even
    // when the text, its edits undone, is what the file gives.
    while (document.CanUndo()) document.Undo();
    editorfile::LoadFile(name, document);
    EXPECT_TRUE(document.SourceIntact());
    editorfile::SaveFile(dir.Path("out.txt"), document);
    EXPECT_TRUE(testfiles::ReadBytes(dir.Path("out.txt")) == doc::SaveBytes(document));
    doc::Document fresh;
    fresh.Load(testfiles::ReadBytes(name));
    EXPECT_TRUE(doc::SaveBytes(document) == doc::SaveBytes(fresh));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FileChangedWhileOpen,
    testing::Values(ChangeCase{"CutShort", Under::CutShort}, ChangeCase{"CutToNothing", Under::CutToNothing},
                    ChangeCase{"WrittenInPlace", Under::WrittenInPlace},
                    ChangeCase{"SameBytesWrittenAgain", Under::SameBytesWrittenAgain},
                    ChangeCase{"ReplacedByRename", Under::ReplacedByRename}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

}  // namespace

namespace {

// Whether the file at path holds exactly `head` and then the bytes of the
// file at `rest`, read a MiB at a time.
::testing::AssertionResult HoldsHeadAndFile(const std::string& path, const std::string& head, const std::string& rest) {
    const int a = open(path.c_str(), O_RDONLY), b = open(rest.c_str(), O_RDONLY);
    if (a < 0 || b < 0) return ::testing::AssertionFailure() << "cannot open";
    std::string x(head.size(), '\0'), y(1u << 20, '\0'), z(1u << 20, '\0');
    bool same = pread(a, x.data(), x.size(), 0) == static_cast<ssize_t>(x.size()) && x == head;
    for (off_t at = 0; same;) {
        const ssize_t m = pread(a, y.data(), y.size(), static_cast<off_t>(head.size()) + at);
        const ssize_t n = pread(b, z.data(), z.size(), at);
        same = m == n && m >= 0 && std::memcmp(y.data(), z.data(), static_cast<std::size_t>(m)) == 0;
        if (n <= 0) break;
        at += n;
    }
    close(a);
    close(b);
    return same ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << path << " differs";
}

// The process's data memory now (VmData), in bytes.
std::uint64_t DataNow() { return testfiles::StatusBytes("VmData"); }

// A file four times the memory the program may have: it opens (read where it
// lies, only its line index in memory), takes an edit and saves byte for
// byte. In a child process under the limit (RLIMIT_DATA counts the memory
// the program writes to, not the file's pages it reads), on top of what the
// test program holds.
TEST(LargeFile, OpensEditsSortsAndSavesUnderAMemoryLimitFourTimesSmaller) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory is beyond any such limit";
#endif
    constexpr std::uint64_t kLimit = std::uint64_t{64} << 20;
    // CR LF saves as it is; LF does not, and its sort still takes the file's
    // own bytes, not a copy.
    for (const std::string end : {"\r\n", "\n"}) {
        SCOPED_TRACE(end.size() == 2 ? "CR LF" : "LF");
        const testfiles::TempDir dir;
        const std::string in = dir.Path("big.txt"), out = dir.Path("out.txt");
        const std::string sorted = dir.Path("sorted.txt"), expected = dir.Path("expected.txt");
        {
            std::string block;
            for (int i = 0; block.size() < (1u << 20); ++i)
                block += "Person" + std::to_string(i % 1000) + std::string(10 - std::to_string(i % 1000).size(), ' ') +
                         "Volkov        " + std::to_string(i % 7) + "  2  3" + end;
            const int fd = open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            for (std::uint64_t size = 0; size < 4 * kLimit; size += block.size())
                ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
            close(fd);
        }
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // On top of what the test program holds already.
            const rlimit limit{DataNow() + kLimit, DataNow() + kLimit};
            if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(3);
            try {
                doc::Document document;
                editorfile::LoadFile(in, document);
                if (document.BlockCount() < 1000000) _exit(4);
                // Unchanged, the sort takes the file's own bytes.
                std::vector<std::string_view> spans;
                if (!document.ForEachLoadedFileSpan([&spans](std::string_view s) { spans.push_back(s); })) _exit(5);
                records::WriteSortedDocument(spans, sorted);
                document.Insert(0, "typed ");
                editorfile::SaveFile(out, document);
                _exit(0);
            } catch (const std::bad_alloc&) {
                _exit(2);
            } catch (...) {
                _exit(6);
            }
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        ASSERT_EQ(WEXITSTATUS(status), 0)
            << "2: out of memory; 3: no limit; 4: lines missing; 5: not the file; 6: error";
        if (end.size() == 2) {
            EXPECT_TRUE(HoldsHeadAndFile(out, "typed ", in));
        }
        // The sort of the file read whole, without a limit.
        const core::FileBytes whole = core::ReadFileBytes(in);
        records::WriteSortedDocument(whole.view(), expected);
        EXPECT_TRUE(HoldsHeadAndFile(sorted, "", expected));
    }
}

}  // namespace

namespace {

// The memory limit as the process sees it, and a load that would pass it
// failing at once, as memory that ran out, with the document as it was. In
// a child process under RLIMIT_DATA, so that the limit is known.
TEST(LargeFile, ALoadPastTheMemoryLimitFailsBeforeItStarts) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory is beyond any such limit";
#endif
    const testfiles::TempDir dir;
    const std::string name = dir.Path("in.txt");
    std::string bytes;
    while (bytes.size() < (48u << 20)) bytes += "Person          Volkov        1  2  3\r\n";
    testfiles::WriteBytes(name, bytes);
    // As if just written, however long the test takes: read into memory.
    timespec soon{};
    clock_gettime(CLOCK_REALTIME, &soon);
    soon.tv_sec += 3600;
    const timespec times[2] = {soon, soon};
    ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
    bytes.clear();
    bytes.shrink_to_fit();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr std::uint64_t kRoom = std::uint64_t{32} << 20;
        const std::uint64_t now = DataNow();
        const rlimit limit{now + kRoom, now + kRoom};
        if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(3);
        const std::uint64_t headroom = core::MemoryHeadroom();
        if (headroom > kRoom || headroom < kRoom - (4u << 20)) _exit(4);
        doc::Document document;
        document.Load("kept");
        document.SetModified(false);
        try {
            editorfile::LoadFile(name, document);
            _exit(5);
        } catch (const std::bad_alloc&) {
        }
        _exit(document.Text(0, document.Size()) == "kept" && !document.Modified() ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no limit; 4: headroom not as set; 5: loaded; 6: document changed";
}

}  // namespace

namespace {

// Saving onto the file the text is read from: the new file takes the old
// one's place only when whole, and the text goes on being read from the
// old one, which stays as it was: the save is byte for byte, and so is a
// second one after more edits.

// A large text read a few MiB at a time, as the journal sums it up while the
// window is idle, does not leave the file's pages with the process: the
// program would hold the whole file after its first edit.
TEST(LargeFile, ReadInStepsItDoesNotStayResident) {
    const testfiles::TempDir dir;
    const std::string name = dir.Path("in.txt");
    {
        std::string block;
        while (block.size() < (1u << 20)) block += "Person          Volkov        1  2  3\r\n";
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        for (std::uint64_t size = 0; size < (std::uint64_t{320} << 20); size += block.size())
            ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        close(fd);
    }
    doc::Document document;
    editorfile::LoadFile(name, document);
    ASSERT_EQ(document.Memory().text, 0u);
    const std::uint64_t before = testfiles::StatusBytes("VmRSS");
    std::uint64_t bytes = 0;
    for (std::uint64_t at = 0; at < document.Size(); at += 8u << 20)
        document.ForEachSpan(at, std::min(document.Size(), at + (8u << 20)),
                             [&bytes](std::string_view s) { bytes += s.size(); });
    EXPECT_EQ(bytes, document.Size());
    EXPECT_LT(testfiles::StatusBytes("VmRSS"), before + (std::uint64_t{64} << 20));
}

TEST(LargeFile, SavingOntoTheFileBeingReadIsByteForByte) {
    const testfiles::TempDir dir;
    const std::string name = dir.Path("in.txt");
    std::string bytes;
    for (int i = 0; bytes.size() < (3u << 20); ++i) bytes += "Person" + std::to_string(i) + "    Volkov   1  2  3\r\n";
    WriteOldFile(name, bytes);
    doc::Document document;
    editorfile::LoadFile(name, document);
    ASSERT_EQ(document.Memory().text, 0u);
    // The same edits on the text decoded into memory give the bytes to expect.
    doc::Document inMemory;
    inMemory.Load(bytes);
    for (doc::Document* d : {&document, &inMemory}) d->Insert(1u << 20, "typed\n");
    editorfile::SaveFile(name, document);
    EXPECT_TRUE(testfiles::ReadBytes(name) == doc::SaveBytes(inMemory));
    EXPECT_TRUE(document.SourceIntact());
    for (doc::Document* d : {&document, &inMemory}) d->Remove(0, 6);
    editorfile::SaveFile(name, document);
    EXPECT_TRUE(testfiles::ReadBytes(name) == doc::SaveBytes(inMemory));
}

}  // namespace
