#include "core/editorfile.h"
#include "editortext.h"

#include <gtest/gtest.h>

#include "core/document.h"
#include "loadcases.h"
#include "testfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "core/messages.h"

namespace {

using model::LineList;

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

INSTANTIATE_TEST_SUITE_P(
    Bytes, Load,
    testing::ValuesIn(EditorLoadCases()),
    [](const testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

TEST(Load, ValidUtf8WithCrLfRoundTripsByteForByte) {
    // Any valid UTF-8 text whose breaks are CR LF comes back unchanged.
    std::mt19937 rng(7);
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
        const std::size_t before = list.Count();
        // The rows' lines are ASCII: each byte is one UTF-16 unit.
        EXPECT_EQ(list.Add(std::u16string(c.arg.begin(), c.arg.end())), before);
    } else {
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
    const std::uint64_t size = bytes.size();
    testfiles::WriteBytes(dir.Path("in.txt"), bytes);
    auto expectSteps = [size](const Calls& calls) {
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
    calls.clear();
    editorfile::SaveFile(dir.Path("out.txt"), document, record);
    expectSteps(calls);
    EXPECT_EQ(testfiles::ReadBytes(dir.Path("out.txt")), bytes);

    const core::Progress stopInTheMiddle = [](std::uint64_t done, std::uint64_t) { return done < (2u << 20); };
    doc::Document other;
    other.Load("kept\n");
    EXPECT_THROW(editorfile::LoadFile(dir.Path("in.txt"), other, stopInTheMiddle), core::Cancelled);
    EXPECT_EQ(other.Text(0, other.Size()), "kept\n");
    testfiles::WriteBytes(dir.Path("out.txt"), "old");
    EXPECT_THROW(editorfile::SaveFile(dir.Path("out.txt"), document, stopInTheMiddle), core::Cancelled);
    EXPECT_EQ(testfiles::ReadBytes(dir.Path("out.txt")), "old");
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"in.txt", "out.txt"}));

    // A device is written in place: a stop before its first byte went out
    // leaves it untouched; after that the whole text goes, as a stream can
    // take nothing back.
    const core::Progress stopAtOnce = [](std::uint64_t, std::uint64_t) { return false; };
    EXPECT_THROW(editorfile::SaveFile("/dev/null", document, stopAtOnce), core::Cancelled);
    calls.clear();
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

enum class Under { CutShort, CutToNothing, WrittenInPlace, ReplacedByRename };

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
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FileChangedWhileOpen,
    testing::Values(ChangeCase{"CutShort", Under::CutShort}, ChangeCase{"CutToNothing", Under::CutToNothing},
                    ChangeCase{"WrittenInPlace", Under::WrittenInPlace},
                    ChangeCase{"ReplacedByRename", Under::ReplacedByRename}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

}  // namespace
