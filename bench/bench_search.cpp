// Times finding text in the editor's document (search::Find, read through
// the document's spans) against memmem over the same bytes in one piece:
// a word on the last line found from the first, exactly and ignoring case,
// and a word on the first line found backward from the end; and every line
// break counted (search::CountMatches, no limit) and replaced by CR LF
// (search::ReplaceAll), against a memmem loop counting them and building
// the replaced text from the one piece. The jobs take
// turns, RUNS rounds (default 7); prints each median in ms and the ratio.
//   bench_search FILE WORD-ON-THE-LAST-LINE WORD-ON-THE-FIRST-LINE
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "benchutil.h"
#include "core/document.h"
#include "core/files.h"
#include "core/search.h"

namespace {

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Where the plain scan finds the last occurrence: memmem from each hit on.
const char* LastByMemmem(const std::string& text, const std::string& word) {
    const char* last = nullptr;
    for (const char* at = text.data(); at < text.data() + text.size();) {
        const void* hit = memmem(at, static_cast<std::size_t>(text.data() + text.size() - at), word.data(), word.size());
        if (!hit) break;
        last = static_cast<const char*>(hit);
        at = last + 1;
    }
    return last;
}

// Each occurrence from the end of the one before: counted, or replaced into
// a new string.
std::uint64_t CountByMemmem(const std::string& text, const std::string& word) {
    std::uint64_t n = 0;
    for (const char* at = text.data(); at < text.data() + text.size(); ++n) {
        const void* hit = memmem(at, static_cast<std::size_t>(text.data() + text.size() - at), word.data(), word.size());
        if (!hit) break;
        at = static_cast<const char*>(hit) + word.size();
    }
    return n;
}
std::uint64_t ReplaceByMemmem(const std::string& text, const std::string& word, const std::string& by) {
    std::string out;
    const char* kept = text.data();
    for (;;) {
        const void* hit = memmem(kept, static_cast<std::size_t>(text.data() + text.size() - kept), word.data(), word.size());
        if (!hit) break;
        out.append(kept, static_cast<const char*>(hit)).append(by);
        kept = static_cast<const char*>(hit) + word.size();
    }
    out.append(kept, text.data() + text.size());
    return out.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_search FILE WORD-ON-THE-LAST-LINE WORD-ON-THE-FIRST-LINE\n");
        return 2;
    }
    const int runs = std::getenv("RUNS") ? std::atoi(std::getenv("RUNS")) : 7;
    const std::string last = argv[2], first = argv[3];
    doc::Document document;
    document.Load(core::ReadFileBytes(argv[1]).view());
    // The same bytes in one piece, for memmem.
    const std::string text = document.Text(0, document.Size());
    std::string upper = last;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });

    struct Job {
        const char* name;
        std::function<std::uint64_t()> run;  // where it found the word
        std::vector<double> ms;
    };
    const search::Options forward{false, true, false}, anyCase{false, false, false}, backward{true, true, false};
    std::vector<Job> jobs = {
        {"find_next", [&] { return search::Find(document, last, 0, forward).value().offset; }, {}},
        {"memmem_next", [&] { return static_cast<std::uint64_t>(static_cast<const char*>(memmem(text.data(), text.size(), last.data(), last.size())) - text.data()); }, {}},
        {"find_next_any_case", [&] { return search::Find(document, upper, 0, anyCase).value().offset; }, {}},
        {"find_previous", [&] { return search::Find(document, first, document.Size(), backward).value().offset; }, {}},
        {"memmem_last", [&] { return static_cast<std::uint64_t>(LastByMemmem(text, first) - text.data()); }, {}},
        {"count_breaks", [&] { return search::CountMatches(document, "\n", true, 0, ~std::uint64_t{0}).total; }, {}},
        {"memmem_count", [&] { return CountByMemmem(text, "\n"); }, {}},
        {"replace_breaks", [&] {
             const search::Replacement r = search::ReplaceAll(document, "\n", "\r\n", true);
             return document.Size() - (r.to - r.from) + r.bytes.size();
         }, {}},
        {"memmem_replace", [&] { return ReplaceByMemmem(text, "\n", "\r\n"); }, {}},
    };
    // One untimed round, which also checks that all agree.
    if (jobs[0].run() != jobs[1].run() || jobs[0].run() != jobs[2].run() || jobs[3].run() != jobs[4].run() ||
        jobs[5].run() != jobs[6].run() || jobs[7].run() != jobs[8].run()) {
        std::fprintf(stderr, "bench_search: the searches disagree\n");
        return 1;
    }
    for (int r = 0; r < runs; ++r) {
        for (Job& job : jobs) {
            const auto start = bench::Clock::now();
            volatile std::uint64_t at = job.run();
            (void)at;
            job.ms.push_back(bench::MsSince(start));
        }
    }
    std::printf("%-20s %10s\n", "job", "median_ms");
    for (const Job& job : jobs) std::printf("%-20s %10.2f\n", job.name, Median(job.ms));
    std::printf("ratio find_next / memmem_next: %.2f (target <= 2)\n", Median(jobs[0].ms) / Median(jobs[1].ms));
    std::printf("ratio find_next_any_case / memmem_next: %.2f\n", Median(jobs[2].ms) / Median(jobs[1].ms));
    std::printf("ratio find_previous / memmem_last: %.2f\n", Median(jobs[3].ms) / Median(jobs[4].ms));
    std::printf("ratio count_breaks / memmem_count: %.2f\n", Median(jobs[5].ms) / Median(jobs[6].ms));
    std::printf("ratio replace_breaks / memmem_replace: %.2f\n", Median(jobs[7].ms) / Median(jobs[8].ms));
    return 0;
}
