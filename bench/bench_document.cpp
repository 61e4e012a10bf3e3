// One scenario of the editor's document per process, so that a script can
// time it against its floor in turns and see each one's own peak memory:
//   bench_document floor FILE        read the file and count its LF with memchr
//   bench_document load FILE         Document::LoadFromDescriptor
//   bench_document load-on N FILE    the same, its index pass on N threads (0: as it chooses),
//                                    the threads it took printed last
//   bench_document load-bytes FILE   Document::Load of the file's bytes, read before the clock starts
//   bench_document reload FILE       Load of the bytes the document was loaded from
//   bench_document ops FILE          random insert, delete, LinesGet, LineOf (ns each)
//   bench_document memory FILE       the loaded document's text, line index and tree (KiB)
//   bench_document save FILE OUT     ForEachSaveSpan into core::OutputFile
//   bench_document save-floor FILE OUT   the same bytes in one OutputFile::Write
//   bench_document undo FILE         100,000 random edits, undo all, redo all
// Each prints one line: the figures, then (load and floor) the peak growth of
// the resident set in KiB over the timed part.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/docload.h"
#include "core/document.h"
#include "core/files.h"
#include "core/linelist.h"
#include "benchutil.h"

namespace {

using bench::Clock;
using bench::MsSince;
using bench::StatusKiB;

int OpenOrDie(const char* name) {
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(name);
        std::exit(1);
    }
    return fd;
}

std::string ReadAll(const char* name) {
    try {
        return core::ReadFile(name);
    } catch (const core::OsError& e) {
        std::fprintf(stderr, "%s: %s\n", name, std::strerror(e.err));
        std::exit(1);
    }
}

void LoadFile(doc::Document& d, const char* name) {
    const int fd = OpenOrDie(name);
    d.LoadFromDescriptor(fd, name);
    close(fd);
}

// The floor of loading: the bytes read into memory and their line ends found.
int Floor(const char* name) {
    const long rss = StatusKiB("VmRSS");
    const auto start = Clock::now();
    const std::string bytes = ReadAll(name);
    std::size_t breaks = 0;
    for (const char* p = bytes.data(); const void* hit = std::memchr(p, '\n', bytes.data() + bytes.size() - p);) {
        ++breaks;
        p = static_cast<const char*>(hit) + 1;
    }
    const double ms = MsSince(start);
    std::printf("%.2f %ld %zu\n", ms, StatusKiB("VmHWM") - rss, breaks);
    return 0;
}

std::uint64_t FileSize(const char* name) {
    struct stat st {};
    return stat(name, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// threads: the index pass on so many threads (see load-on), printed last.
int Load(const char* name, const char* threads = nullptr) {
    if (threads != nullptr) doc::detail::SetIndexSpread(0, static_cast<unsigned>(std::strtoul(threads, nullptr, 10)));
    const long rss = StatusKiB("VmRSS");
    const auto start = Clock::now();
    doc::Document d;
    LoadFile(d, name);
    const double ms = MsSince(start);
    std::printf("%.2f %ld %llu %llu", ms, StatusKiB("VmHWM") - rss,
                static_cast<unsigned long long>(d.Memory().Total() / 1024),
                static_cast<unsigned long long>(d.BlockCount()));
    if (threads != nullptr) std::printf(" %u", doc::detail::IndexThreads(d.Size() > 0 ? FileSize(name) : 0));
    std::printf("\n");
    return 0;
}

// What a loaded file's document holds, KiB: its text, line index and tree.
int MemoryOf(const char* name) {
    doc::Document d;
    LoadFile(d, name);
    const doc::MemoryUse m = d.Memory();
    std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(m.text / 1024),
                static_cast<unsigned long long>(m.index / 1024), static_cast<unsigned long long>(m.tree / 1024));
    return 0;
}

// Load of bytes already in memory: the document's own share of a load, as
// bench_settext times the widget's.
int LoadBytes(const char* name) {
    const std::string bytes = ReadAll(name);
    const auto start = Clock::now();
    doc::Document d;
    d.Load(bytes);
    std::printf("%.2f\n", MsSince(start));
    return 0;
}

int Reload(const char* name) {
    const std::string bytes = ReadAll(name);
    doc::Document d;
    d.Load(bytes);
    d.SetModified(false);
    const auto start = Clock::now();
    d.Load(bytes);
    const double ms = MsSince(start);
    std::printf("%.2f %s\n", ms, d.Modified() ? "CHANGED" : "OK");
    return 0;
}

// Nanoseconds per operation at random places of the loaded document.
int Ops(const char* name) {
    doc::Document d;
    LoadFile(d, name);
    constexpr int kOps = 20000;
    std::mt19937_64 rng(42);
    std::uint64_t sink = 0;
    auto per = [](Clock::time_point start) { return MsSince(start) * 1e6 / kOps; };

    auto start = Clock::now();
    for (int i = 0; i < kOps; ++i) d.Insert(rng() % (d.Size() + 1), "x");
    const double insert = per(start);
    start = Clock::now();
    for (int i = 0; i < kOps; ++i) d.Remove(rng() % d.Size(), 1);
    const double remove = per(start);
    const std::uint64_t lines = doc::LinesCount(d);
    start = Clock::now();
    for (int i = 0; i < kOps; ++i) sink += doc::LinesGet(d, rng() % lines).size();
    const double get = per(start);
    start = Clock::now();
    for (int i = 0; i < kOps; ++i) sink += d.LineOf(rng() % d.Size());
    const double lineOf = per(start);
    std::printf("%.0f %.0f %.0f %.0f %llu\n", insert, remove, get, lineOf,
                static_cast<unsigned long long>(sink % 2));
    return 0;
}

int Save(const char* name, const char* out, bool floor) {
    doc::Document d;
    LoadFile(d, name);
    const std::string bytes = floor ? doc::SaveBytes(d) : std::string();
    const auto start = Clock::now();
    core::OutputFile file(out);
    if (floor) {
        file.Write(bytes);
    } else {
        doc::ForEachSaveSpan(d, [&file](std::string_view s) { file.Write(s); });
    }
    file.Commit();
    std::printf("%.2f\n", MsSince(start));
    return 0;
}

// Random edits over the whole text, undone and redone: the text must come
// back byte for byte at both ends.
int Undo(const char* name) {
    doc::Document d;
    LoadFile(d, name);
    const std::string original = d.Text(0, d.Size());
    std::mt19937_64 rng(7);
    static const char* const kTyped[] = {"x", "Я", "\n", "abc", "record\n"};
    auto start = Clock::now();
    for (int i = 0; i < 100000; ++i) {
        const std::uint64_t at = rng() % (d.Size() + 1);
        const std::uint64_t n = std::min<std::uint64_t>(rng() % 64, d.Size() - at);
        switch (rng() % 3) {
        case 0: d.Insert(at, kTyped[rng() % 5]); break;
        case 1: d.Remove(at, n); break;
        default: d.Replace(at, n, kTyped[rng() % 5]); break;
        }
    }
    const double edits = MsSince(start);
    const doc::MemoryUse memory = d.Memory();
    const std::string edited = d.Text(0, d.Size());
    start = Clock::now();
    while (d.CanUndo()) d.Undo();
    const double undo = MsSince(start);
    const bool backToStart = d.Text(0, d.Size()) == original;
    start = Clock::now();
    while (d.CanRedo()) d.Redo();
    const double redo = MsSince(start);
    const bool backToEdited = d.Text(0, d.Size()) == edited;
    d.CheckInvariants();
    std::printf("%.1f %.1f %.1f %llu %llu %llu %s\n", edits, undo, redo,
                static_cast<unsigned long long>(memory.history / 1024),
                static_cast<unsigned long long>(memory.Total() / 1024),
                static_cast<unsigned long long>(d.PieceCount()), backToStart && backToEdited ? "OK" : "MISMATCH");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (argc == 3 && what == "floor") return Floor(argv[2]);
    if (argc == 3 && what == "load") return Load(argv[2]);
    if (argc == 4 && what == "load-on") return Load(argv[3], argv[2]);
    if (argc == 3 && what == "load-bytes") return LoadBytes(argv[2]);
    if (argc == 3 && what == "reload") return Reload(argv[2]);
    if (argc == 3 && what == "ops") return Ops(argv[2]);
    if (argc == 3 && what == "memory") return MemoryOf(argv[2]);
    if (argc == 4 && what == "save") return Save(argv[2], argv[3], false);
    if (argc == 4 && what == "save-floor") return Save(argv[2], argv[3], true);
    if (argc == 3 && what == "undo") return Undo(argv[2]);
    std::fprintf(stderr,
                 "usage: bench_document floor|load|load-bytes|reload|ops|memory|undo FILE\n"
                 "       bench_document load-on THREADS FILE\n"
                 "       bench_document save|save-floor FILE OUT\n");
    return 2;
}
