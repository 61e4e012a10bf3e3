// The lines the sort would reject, counted over the editor's document of a
// million records, against a memchr pass over the same spans (the floor: a
// scan that finds every line end and looks at nothing else), in the same
// run; and what one key costs once counted. Median of RUNS (default 7).
//   bench_rejected [records]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchutil.h"
#include "core/document.h"
#include "core/linelist.h"
#include "core/rejectedlines.h"

namespace {

// Records of about fifty bytes, Latin and Cyrillic names (a Cyrillic letter
// takes two bytes, so those names are shorter in letters), one bad score in
// every 200,000.
std::string RecordFile(std::size_t n) {
    const char* names[] = {"Ivanov", "Petrova", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2",
                           "\xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2"};
    std::string text;
    text.reserve(n * 52);
    for (std::size_t i = 0; i < n; ++i) {
        std::string line = names[i % 4];
        line.resize(16, ' ');
        line += "Volkov" + std::to_string(i % 97);
        line.resize(30, ' ');
        line += std::to_string(i % 10) + "  " + std::to_string((i / 10) % 10) + "  " + std::to_string((i / 100) % 10);
        line += "  group 7";
        if (i % 200000 == 199999) line[33] = 'o';
        text += line + "\r\n";
    }
    return text;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int runs = std::getenv("RUNS") ? std::atoi(std::getenv("RUNS")) : 7;
    doc::Document d;
    d.Load(RecordFile(n));
    const std::uint64_t size = d.Size();
    std::vector<double> floor, stream, count, key;
    std::uint64_t lines = 0, rejected = 0, absent = 0;
    for (int r = 0; r < runs; ++r) {
        // The floor: every line end found with memchr, nothing else.
        auto start = bench::Clock::now();
        std::uint64_t breaks = 0;
        d.ForEachSpan(0, size, [&breaks](std::string_view s) {
            const char* p = s.data();
            const char* const end = p + s.size();
            while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
                ++breaks;
                p = static_cast<const char*>(nl) + 1;
            }
        });
        floor.push_back(bench::MsSince(start));
        lines = breaks;
        // One memchr for a byte that is not there: what reading the bytes
        // costs at all.
        start = bench::Clock::now();
        std::uint64_t none = 0;
        d.ForEachSpan(0, size, [&none](std::string_view s) { none += std::memchr(s.data(), '\x01', s.size()) != nullptr; });
        stream.push_back(bench::MsSince(start));
        absent += none;
        // The count, from nothing counted.
        start = bench::Clock::now();
        records::RejectedLines bad(d);
        rejected = bad.Count();
        count.push_back(bench::MsSince(start));
        // Then a key typed in the middle and the count asked again.
        const std::uint64_t at = d.LineStart(doc::LinesCount(d) / 2) + 30;
        start = bench::Clock::now();
        d.Insert(at, "o", doc::EditKind::Typing);
        const std::uint64_t after = bad.Count();
        key.push_back(bench::MsSince(start));
        d.Remove(at, 1);
        if (after != rejected + 1) {
            std::fprintf(stderr, "the count after a key is %llu, not %llu\n", static_cast<unsigned long long>(after),
                         static_cast<unsigned long long>(rejected + 1));
            return 1;
        }
    }
    std::printf("%zu records, %.1f MB of text, %llu lines, %llu rejected (median of %d)\n", n, size / 1e6,
                static_cast<unsigned long long>(lines), static_cast<unsigned long long>(rejected), runs);
    std::printf("  memchr, every line end (floor)  %8.2f ms\n", Median(floor));
    std::printf("  memchr, one pass, no match      %8.2f ms%s\n", Median(stream), absent ? " (matched?)" : "");
    std::printf("  count of rejected lines         %8.2f ms   %.2fx the floor, %.2fx one pass\n", Median(count),
                Median(count) / Median(floor), Median(count) / Median(stream));
    std::printf("  a key, then the count again     %8.3f ms\n", Median(key));
    return 0;
}
