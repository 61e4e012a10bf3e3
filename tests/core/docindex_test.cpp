// The index pass over a file read where it lies, spread over threads: the
// file cut into ranges that begin right after an LF, each indexed on a thread
// of its own, gives the text, breaks, marks and layouts that the one pass on
// the calling thread gives, whatever stands around a cut; progress is told on
// the calling thread only, and a Cancel stops every thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testfiles.h"
#include "core/docload.h"
#include "core/document.h"
#include "core/linelist.h"
#include "core/piecetree.h"

namespace {

using doc::Document;
using doc::detail::Buffer;

using OldFile = testfiles::MemoryFile;

// How the pass is spread and how large a buffer may be, for one scope.
struct Spread {
    Spread(std::uint64_t rangeBytes, unsigned threads, std::uint64_t largest = 0) {
        doc::detail::SetIndexSpread(rangeBytes, threads);
        doc::detail::SetLargestBuffer(largest);
    }
    ~Spread() {
        doc::detail::SetIndexSpread(0, 0);
        doc::detail::SetLargestBuffer(0);
    }
};

struct Index {
    std::shared_ptr<doc::detail::MappedFile> file;
    std::vector<Buffer> buffers;
    bool exact = false;
};

Index IndexOf(const OldFile& f, const core::Progress& progress = {}) {
    Index i;
    i.file = doc::detail::MapFile(f.fd());
    if (!i.file) throw std::runtime_error("not mapped");
    i.buffers = doc::detail::IndexFile(i.file, progress, i.exact);
    return i;
}

std::string TextOf(const Buffer& b, std::uint32_t from, std::uint32_t to) {
    std::string out;
    auto put = [&out](std::string_view s) { out.append(s); };
    doc::detail::FileSpans(b, from, to, put);
    return out;
}

// The layout a buffer's bytes give its text: the rule IndexFile keeps.
Buffer::Layout LayoutOf(std::string_view bytes, std::string_view text) {
    if (bytes == text) return Buffer::Layout::Verbatim;
    std::string crLf;
    for (const char c : text) crLf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return bytes == crLf ? Buffer::Layout::CrLf : Buffer::Layout::Mixed;
}

// Every buffer of `got` against the decoded text and against the one-pass
// index `one`: where it begins and ends in the file and in the text, its
// layout, each mark's place in the file, text and breaks, the text and the
// breaks read from each mark on.
void ExpectSameIndex(const std::string& bytes, const Index& got, const Index& one) {
    const std::string text = doc::DecodeForEditor(bytes);
    ASSERT_EQ(got.exact, one.exact);
    // The one pass: where each text byte's bytes begin in the file.
    std::vector<std::uint64_t> oneStarts;
    std::uint64_t at = 0;
    for (const Buffer& b : one.buffers) {
        oneStarts.push_back(at);
        at += b.size;
    }
    ASSERT_EQ(at, text.size());
    auto fileOfText = [&](std::uint64_t t) {
        const std::size_t i = static_cast<std::size_t>(std::upper_bound(oneStarts.begin(), oneStarts.end(), t) - oneStarts.begin()) - 1;
        return doc::detail::FileOffsetOf(one.buffers[i], static_cast<std::uint32_t>(t - oneStarts[i]));
    };
    std::vector<std::uint64_t> breaksBefore(text.size() + 1, 0);
    for (std::size_t i = 0; i < text.size(); ++i) breaksBefore[i + 1] = breaksBefore[i] + (text[i] == '\n');

    std::uint64_t textAt = 0, fileAt = 0;
    for (std::size_t n = 0; n < got.buffers.size(); ++n) {
        const Buffer& b = got.buffers[n];
        SCOPED_TRACE("buffer " + std::to_string(n) + " from byte " + std::to_string(b.fileStart));
        ASSERT_EQ(b.fileStart, fileAt);
        ASSERT_GT(b.size, 0u);
        ASSERT_LE(b.size, doc::detail::LargestBuffer());
        ASSERT_EQ(b.capacity, b.size);
        const std::uint64_t fileEnd = doc::detail::FileOffsetOf(b, b.size);
        ASSERT_EQ(TextOf(b, 0, b.size), text.substr(textAt, b.size));
        EXPECT_EQ(b.layout, LayoutOf(std::string_view(bytes).substr(b.fileStart, fileEnd - b.fileStart),
                                     std::string_view(text).substr(textAt, b.size)));
        ASSERT_EQ(b.fileBreaks, breaksBefore[textAt + b.size] - breaksBefore[textAt]);
        ASSERT_FALSE(b.marks.empty());
        ASSERT_EQ(b.marks.front().file, 0u);
        for (std::size_t m = 0; m < b.marks.size(); ++m) {
            const doc::detail::Mark& k = b.marks[m];
            const std::uint32_t end = m + 1 < b.marks.size() ? b.marks[m + 1].text : b.size;
            ASSERT_EQ(b.fileStart + k.file, fileOfText(textAt + k.text)) << "mark " << m;
            ASSERT_EQ(k.breaks, breaksBefore[textAt + k.text] - breaksBefore[textAt]) << "mark " << m;
            // Read from this mark on alone: the decoding starts afresh there.
            ASSERT_EQ(TextOf(b, k.text, end), text.substr(textAt + k.text, end - k.text)) << "mark " << m;
            std::vector<std::uint32_t> found, wanted;
            doc::detail::FileBreaks(b, k.text, end, [&found](std::uint32_t p) { found.push_back(p); });
            for (std::uint32_t p = k.text; p < end; ++p)
                if (text[textAt + p] == '\n') wanted.push_back(p);
            ASSERT_EQ(found, wanted) << "mark " << m;
        }
        textAt += b.size;
        fileAt = fileEnd;
    }
    EXPECT_EQ(textAt, text.size());
    EXPECT_EQ(fileAt, bytes.size());
}

// What may stand on either side of a cut: line ends of each kind, valid,
// cut and stray UTF-8, NUL, U+2028, nothing.
const std::vector<std::string> kAround = {"",
                                          "\r",
                                          "\r\n",
                                          "\n",
                                          "\r\r",
                                          "\xD0\xAF",
                                          "\xE2\x82\xAC",
                                          "\xF0\x9F\x98\x80",
                                          "\xE2\x82",
                                          "\xF0\x9F\x98",
                                          "\xC2",
                                          "\x80",
                                          "\x80\xBF",
                                          "\xED\xA0\x80",
                                          "\xFF",
                                          std::string("\0", 1),
                                          "\xE2\x80\xA8",
                                          "ab"};

// Every pair of those on both sides of an LF, with records between; lines
// longer than a mark's KiB, than a range, and than a buffer; a file whose
// last byte is or is not an LF.
std::string Tricky(bool endsWithLf) {
    std::string s;
    int record = 0;
    for (const std::string& before : kAround) {
        for (const std::string& after : kAround) {
            s += before + "\n" + after;
            s += "Person " + std::to_string(record++ % 97) + "  Volkov        1  2  3\r\n";
            if (record % 41 == 0) s += std::string(1500 + record, 'l') + "\xE2\x82\xAC\r\n";
        }
    }
    s += std::string(70000, 'w') + "\n";  // more than a buffer of 64 KiB
    s += std::string(3000, 'v') + "\r\n\xC2";
    if (endsWithLf) s += "\n";
    return s;
}

TEST(SpreadIndex, RangesOfEverySizeGiveWhatTheOnePassGives) {
    for (const bool endsWithLf : {true, false}) {
        const std::string bytes = Tricky(endsWithLf);
        const OldFile file(bytes);
        Index one;
        {
            const Spread spread(0, 1, 64 * 1024);
            one = IndexOf(file);
        }
        // Range sizes of a byte (a cut after every LF), about a line, around
        // a mark's KiB, and larger than a buffer.
        for (const std::uint64_t range : {1u, 2u, 3u, 40u, 41u, 97u, 1023u, 1024u, 1025u, 4099u, 65536u, 70001u, 200000u}) {
            SCOPED_TRACE("range " + std::to_string(range) + (endsWithLf ? ", ends with LF" : ""));
            for (const unsigned threads : {2u, 3u, 8u}) {
                const Spread spread(range, threads, 64 * 1024);
                const Index got = IndexOf(file);
                if (range < bytes.size() / 2) {
                    EXPECT_GT(got.buffers.size(), one.buffers.size());
                }
                ExpectSameIndex(bytes, got, one);
                if (HasFatalFailure()) return;
            }
        }
    }
}

// The document over a spread index reads, breaks and saves as the one over
// the one pass, and passes its own checks, also after edits across a cut.
TEST(SpreadIndex, TheDocumentOverItIsTheDocumentOverOnePass) {
    const std::string bytes = Tricky(true);
    const OldFile file(bytes);
    Document one, spread;
    {
        const Spread s(0, 1);
        one.LoadFromDescriptor(file.fd(), "file");
    }
    {
        const Spread s(997, 4);
        spread.LoadFromDescriptor(file.fd(), "file");
    }
    spread.CheckInvariants();
    ASSERT_EQ(spread.Text(0, spread.Size()), one.Text(0, one.Size()));
    ASSERT_EQ(spread.BlockCount(), one.BlockCount());
    for (std::uint64_t k = 0; k < one.BlockCount(); ++k) ASSERT_EQ(spread.LineStart(k), one.LineStart(k)) << k;
    EXPECT_EQ(doc::SaveBytes(spread), doc::SaveBytes(one));
    EXPECT_EQ(spread.SavesAsLoaded(), one.SavesAsLoaded());
    for (Document* d : {&one, &spread}) {
        d->Insert(1000, "x\r\n");
        d->Remove(2990, 30);
    }
    spread.CheckInvariants();
    EXPECT_EQ(spread.Text(0, spread.Size()), one.Text(0, one.Size()));
    EXPECT_EQ(doc::SaveBytes(spread), doc::SaveBytes(one));
}

// Records with CR LF, a few MiB: enough for several progress steps.
std::string Records(std::size_t bytes) {
    std::string s;
    for (int i = 0; s.size() < bytes; ++i) s += "Person " + std::to_string(i) + "  Volkov        1  2  3\r\n";
    return s;
}

TEST(SpreadIndex, ProgressIsToldOnTheCallingThreadAndReachesTheTotal) {
    const std::string bytes = Records(24u << 20);
    const OldFile file(bytes);
    const Spread spread(256 * 1024, 4);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
    bool elsewhere = false;
    const Index got = IndexOf(file, [&](std::uint64_t done, std::uint64_t total) {
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
        told.emplace_back(done, total);
        return true;
    });
    EXPECT_FALSE(elsewhere);
    ASSERT_FALSE(told.empty());
    for (std::size_t i = 0; i < told.size(); ++i) {
        EXPECT_EQ(told[i].second, bytes.size());
        if (i > 0) {
            EXPECT_GE(told[i].first, told[i - 1].first);
        }
    }
    EXPECT_EQ(told.back().first, bytes.size());
    EXPECT_GT(got.buffers.size(), 1u);
    EXPECT_TRUE(got.exact);
}

// A Cancel from the progress, at its first call or a later one, stops every
// thread: the load throws Cancelled and leaves the document as it was; the
// next load goes through.
TEST(SpreadIndex, ACancelStopsEveryThreadAndChangesNothing) {
    const std::string bytes = Records(24u << 20);
    const OldFile file(bytes);
    const Spread spread(256 * 1024, 4);
    for (const int at : {1, 2, 3}) {
        Document d;
        d.Load("before\n");
        int calls = 0, after = 0;
        const core::Progress cancel = [&](std::uint64_t, std::uint64_t) {
            if (calls >= at) ++after;
            return ++calls < at;
        };
        try {
            d.LoadFromDescriptor(file.fd(), "file", cancel);
            // A pass done before the progress was asked that often.
            EXPECT_LT(calls, at);
            EXPECT_EQ(d.Size(), doc::DecodeForEditor(bytes).size());
        } catch (const core::Cancelled&) {
            EXPECT_EQ(calls, at);
            EXPECT_EQ(after, 0) << "told of progress after the Cancel";
            EXPECT_EQ(d.Text(0, d.Size()), "before\n");
        }
        d.CheckInvariants();
        d.LoadFromDescriptor(file.fd(), "file");
        EXPECT_EQ(d.Size(), doc::DecodeForEditor(bytes).size());
    }
}

// A small file stays on the calling thread; the threads of a large one are
// at most 8 and at most the CPUs the process may use.
TEST(SpreadIndex, ThreadsAsTheFileAndTheMachineHaveThem) {
    EXPECT_EQ(doc::detail::IndexThreads(47u << 20), 1u);
    const unsigned large = doc::detail::IndexThreads(std::uint64_t{5} << 30);
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(large, std::min<unsigned>({8u, static_cast<unsigned>(CPU_COUNT(&set)),
                                         std::max(1u, std::thread::hardware_concurrency())}));
    const Spread one(0, 1);
    EXPECT_EQ(doc::detail::IndexThreads(std::uint64_t{5} << 30), 1u);
}

}  // namespace
