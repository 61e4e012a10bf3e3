// The document when memory runs out: an edit, an undo, a redo or a load that
// cannot get its memory throws std::bad_alloc and leaves the document as it
// was (its text, its history, its bookkeeping; no listener hears a change),
// and the same edit made afterwards, with memory, gives what it gives
// without the failure. Every allocation of the step is made to fail in
// turn: this binary's operator new fails the n-th request from when it is
// armed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <ostream>
#include <optional>
#include <string>
#include <thread>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/docload.h"
#include "core/document.h"
#include "core/linelist.h"

namespace {

// Requests until the failing one; -1: none fails.
std::atomic<long> g_failIn{-1};
// The same, counting only the requests of threads other than g_armedBy.
std::atomic<long> g_failElsewhereIn{-1};
std::thread::id g_armedBy;

void* Allocate(std::size_t n) {
    if (g_failIn.load() >= 0 && g_failIn.fetch_sub(1) == 0) throw std::bad_alloc();
    if (g_failElsewhereIn.load() >= 0 && std::this_thread::get_id() != g_armedBy && g_failElsewhereIn.fetch_sub(1) == 0)
        throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using doc::Document;
using doc::EditKind;

std::string Lines(int n, const std::string& word) {
    std::string text;
    for (int i = 0; i < n; ++i) text += word + std::to_string(i) + "\n";
    return text;
}

// A text of many pieces in several buffers, with a history: loaded, edited
// here and there, typed at, partly undone (so that there is a redo).
void Prepare(Document& d) {
    d.Load(Lines(2000, "loaded line "));
    for (int i = 0; i < 40; ++i) d.Insert(static_cast<std::uint64_t>(i) * 517 % d.Size(), "edit\n" + std::to_string(i));
    for (std::uint64_t i = 0; i < 5; ++i) d.Insert(1000 + i, std::string(1, "typed"[i]), EditKind::Typing);
    d.Remove(3000, 700);
    d.Insert(20, Lines(3000, "pasted "));  // more than a buffer
    d.Undo();
    d.Remove(5000, 3);
    d.Insert(7000, "once more");
    d.Undo();
}

struct State {
    std::string text;
    bool canUndo = false, canRedo = false;
    std::uint64_t blocks = 0;
    bool operator==(const State&) const = default;
};

void PrintTo(const State& s, std::ostream* out) {
    *out << s.text.size() << " bytes, " << s.blocks << " blocks, undo " << s.canUndo << ", redo " << s.canRedo;
}

State StateOf(const Document& d) {
    d.CheckInvariants();
    return {d.Text(0, d.Size()), d.CanUndo(), d.CanRedo(), d.BlockCount()};
}

// Undo all there is, then redo all: the history as a whole.
std::string HistoryOf(Document& d) {
    std::string all;
    while (d.Undo()) all += std::to_string(d.Size()) + ",";
    all += "|";
    while (d.Redo()) all += std::to_string(d.Size()) + ",";
    return all;
}

// One call that may fail, with what comes before it (after Prepare) and
// after it, with memory. An edit drops the redo steps before it stores its
// bytes, to store them in the memory only those steps reached: failed after
// that, it has dropped them all the same.
struct Case {
    const char* name;
    std::function<void(Document&)> step;
    bool dropsRedo = true;
    std::function<void(Document&)> before = [](Document&) {};
    std::function<void(Document&)> after = [](Document&) {};
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class MemoryRunsOut : public testing::TestWithParam<Case> {
protected:
    void SetUp() override { Document::SetLargestBufferForTest(64 * 1024); }
    void TearDown() override {
        g_failIn = -1;
        Document::SetLargestBufferForTest(0);
    }
};

TEST_P(MemoryRunsOut, LeavesTheDocumentAsItWas) {
    const Case& c = GetParam();
    // What the step gives with all the memory it wants.
    Document expected;
    Prepare(expected);
    c.before(expected);
    c.step(expected);
    const State after = StateOf(expected);
    c.after(expected);
    const std::string afterHistory = HistoryOf(expected);

    int failures = 0;
    for (long n = 0;; ++n) {
        Document d;
        Prepare(d);
        c.before(d);
        const State before = StateOf(d);
        int heard = 0;
        d.Subscribe([&heard](const doc::Change&) { ++heard; });
        bool failed = false;
        g_failIn = n;
        try {
            c.step(d);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        const bool reached = g_failIn.exchange(-1) < 0;
        if (failed) {
            ++failures;
            State now = StateOf(d);
            if (c.dropsRedo && !now.canRedo) now.canRedo = before.canRedo;
            ASSERT_EQ(now, before) << "allocation " << n;
            ASSERT_EQ(heard, 0) << "allocation " << n;
            // And with memory again, the step gives what it always gives.
            c.step(d);
            ASSERT_EQ(StateOf(d), after) << "allocation " << n;
            c.after(d);
            ASSERT_EQ(HistoryOf(d), afterHistory) << "allocation " << n;
        } else if (!reached) {
            ASSERT_EQ(StateOf(d), after);
            break;
        }
    }
    EXPECT_GT(failures, 0) << "the step takes no memory: nothing was tried";
}

// Made before any allocation fails: the steps' own arguments.
const std::string kBig = Lines(8000, "big ");
const std::string kOther = Lines(100, "other ");

const Case kCases[] = {
    {"insert_inside_a_piece", [](Document& d) { d.Insert(1234, "new\nbytes"); }},
    {"insert_more_than_a_buffer", [](Document& d) { d.Insert(4321, kBig); }},
    {"replace_across_pieces", [](Document& d) { d.Replace(100, 9000, "in place\nof it"); }},
    {"remove_across_pieces", [](Document& d) { d.Remove(50, 20000); }},
    {"typing_joins_the_step", [](Document& d) { d.Insert(601, "b", EditKind::Typing); }, true,
     [](Document& d) { d.Insert(600, "a", EditKind::Typing); }},
    {"backspace_joins_the_step", [](Document& d) { d.Remove(899, 1, EditKind::Typing); }, true,
     [](Document& d) { d.Remove(900, 1, EditKind::Typing); }},
    {"delete_joins_the_step", [](Document& d) { d.Remove(900, 1, EditKind::Typing); }, true,
     [](Document& d) { d.Remove(900, 1, EditKind::Typing); }},
    // A paste over a selection: its insert after the selection went.
    {"insert_in_a_group", [](Document& d) { d.Insert(300, "over the selection"); }, true,
     [](Document& d) {
         d.BeginGroup();
         d.Remove(300, 40);
     },
     [](Document& d) { d.EndGroup(); }},
    {"undo", [](Document& d) { d.Undo(); }, false},
    {"undo_of_a_group", [](Document& d) { d.Undo(); }, false,
     [](Document& d) {
         d.BeginGroup();
         for (std::uint64_t i = 0; i < 30; ++i) d.Replace(i * 301, 7, "x\ny");
         d.EndGroup();
     }},
    {"redo", [](Document& d) { d.Redo(); }, false},
    {"add_lines", [](Document& d) {
         const std::string_view lines[] = {"one", "two", "three"};
         doc::LinesAddAll(d, lines);
     }},
    {"load", [](Document& d) { d.Load(kOther); }},
};

INSTANTIATE_TEST_SUITE_P(Steps, MemoryRunsOut, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A listener that runs out of memory (a view laying out the change) does not
// keep the others from hearing it: the change is made, every listener hears
// it, a group's undo is undone whole, and the failure then reaches the caller.
TEST(ListenerRunsOut, TheOthersHearTheChangeAllTheSame) {
    Document d;
    d.Load("one\ntwo\nthree\n");
    d.BeginGroup();
    d.Insert(0, "a");
    d.Insert(5, "b");
    d.EndGroup();
    bool fail = true;
    d.Subscribe([&fail](const doc::Change&) {
        if (fail) throw std::bad_alloc();
    });
    std::string mirror = d.Text(0, d.Size());
    d.Subscribe([&](const doc::Change& c) {
        mirror.replace(c.offset, c.removed, d.Text(c.offset, c.offset + c.added));
    });

    EXPECT_THROW(d.Insert(3, "X"), std::bad_alloc);
    EXPECT_EQ(mirror, d.Text(0, d.Size()));
    EXPECT_EQ(d.Text(0, d.Size()), "aonXe\nbtwo\nthree\n");

    EXPECT_THROW(d.Undo(), std::bad_alloc);
    EXPECT_THROW(d.Undo(), std::bad_alloc);  // the group, both of its edits
    EXPECT_EQ(d.Text(0, d.Size()), "one\ntwo\nthree\n");
    EXPECT_EQ(mirror, d.Text(0, d.Size()));
    EXPECT_FALSE(d.CanUndo());
    fail = false;
    d.Redo();
    EXPECT_EQ(mirror, "aone\nbtwo\nthree\n");
    d.CheckInvariants();
}

}  // namespace

namespace {

// A large file's index is made on several threads: one of them running out
// of memory stops the others, and the load throws std::bad_alloc on the
// calling thread with the document as it was. Each allocation of the other
// threads is made to fail in turn.
TEST(IndexThreadRunsOut, TheLoadFailsAndLeavesTheDocumentAsItWas) {
    std::string bytes;
    for (int i = 0; bytes.size() < (2u << 20); ++i) bytes += "Person " + std::to_string(i) + "  Volkov        1  2  3\r\n";
    const int fd = memfd_create("core_memory_test", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    futimens(fd, past);  // written long ago: read where it lies
    doc::detail::SetIndexSpread(128 * 1024, 3);
    Document::SetLargestBufferForTest(64 * 1024);
    const std::string expected = doc::DecodeForEditor(bytes);
    int failures = 0;
    for (long n = 0;; ++n) {
        Document d;
        d.Load(kOther);
        d.Insert(5, "typed");
        const State before = StateOf(d);
        int heard = 0;
        d.Subscribe([&heard](const doc::Change&) { ++heard; });
        bool failed = false;
        g_armedBy = std::this_thread::get_id();
        g_failElsewhereIn = n;
        try {
            d.LoadFromDescriptor(fd, "file");
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        const bool reached = g_failElsewhereIn.exchange(-1) < 0;
        if (failed) {
            ++failures;
            ASSERT_EQ(StateOf(d), before) << "allocation " << n;
            ASSERT_EQ(heard, 0) << "allocation " << n;
            d.LoadFromDescriptor(fd, "file");
        } else {
            ASSERT_FALSE(reached) << "allocation " << n << " failed unnoticed";
        }
        ASSERT_EQ(d.Text(0, d.Size()), expected) << "allocation " << n;
        d.CheckInvariants();
        if (!failed) break;
    }
    EXPECT_GT(failures, 0) << "the index took no memory on other threads: nothing was tried";
    doc::detail::SetIndexSpread(0, 0);
    Document::SetLargestBufferForTest(0);
    close(fd);
}

}  // namespace
