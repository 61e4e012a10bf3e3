// Any file's lines through the sort of "Сортировка при выводе": when every
// line has its three score digits, the result holds each line once, in
// descending order of sum, lines of equal sum in file order; otherwise the
// sort fails with the message of the first line that has not. The one sort
// (in memory or spooled) writes the same lines in the same order as the
// plain reference, and so does the window's whole sorted output with the
// lines scored as two halves at once.
//
// Random bytes seldom make a file whose every line has digits at bytes 31,
// 34 and 37, so the last input byte can ask for the lines to be mended into
// records: padded to 37 bytes, with a digit at each score position.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <string>
#include <unistd.h>

#include "editortext.h"
#include "core/files.h"
#include "core/records.h"
#include "core/scoresort.h"
#include "plainsort.h"
#include "fuzzcheck.h"
#include "reference.h"

namespace {

std::string MendedIntoRecords(std::string_view bytes) {
    std::string out;
    for (const std::string_view line : model::SplitLines(bytes)) {
        std::string record(line);
        if (record.size() < 37) record.resize(37, ' ');
        for (const std::size_t at : {30, 33, 36}) {
            const unsigned char c = static_cast<unsigned char>(record[at]);
            if (c < '0' || c > '9') record[at] = static_cast<char>('0' + c % 10);
        }
        out += record + "\r\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const bool mend = in.ConsumeBool();
    const bool spool = in.ConsumeBool();
    const bool halves = in.ConsumeBool();
    std::string bytes = in.ConsumeRemainingBytesAsString();
    if (mend) bytes = MendedIntoRecords(bytes);

    const auto lines = model::SplitLines(bytes);
    std::map<const char*, std::size_t> indexOf;  // lines are told apart by where they start
    for (std::size_t i = 0; i < lines.size(); ++i) indexOf[lines[i].data()] = i;
    FUZZ_CHECK(indexOf.size() == lines.size());

    std::vector<int> sums;
    std::string firstFailure;
    for (const std::string_view line : lines) {
        std::string message;
        const auto sum = ref::ScoreSum(line, message);
        if (!sum && firstFailure.empty()) firstFailure = message;
        sums.push_back(sum.value_or(-1));
    }

    // The one sort, as the window and the tool use it: the lines appended
    // with their sums, handed out in parts of at most 1 MiB. A small memory
    // budget now and then makes it spool.
    std::string written;
    try {
        if (halves) {
            // The whole path of the window's sorted output, with the lines
            // scored as two halves at once, into a file.
            static const std::string out = "/tmp/fuzz_sort_" + std::to_string(getpid()) + ".txt";
            records::WriteSortedDocument(bytes, out, {}, 0);
            FUZZ_CHECK(firstFailure.empty());
            written = core::ReadFile(out);
            unlink(out.c_str());
        } else {
            records::ScoreSort sort(spool ? 1 + bytes.size() % 97 : std::size_t{64} << 20, "/tmp", "out");
            sort.AppendDocument(bytes);
            FUZZ_CHECK(firstFailure.empty());
            FUZZ_CHECK(!sort.spoolError());
            const std::uint64_t size = sort.size();
            sort.WriteTo([&](std::string_view part) {
                FUZZ_CHECK(!part.empty() && part.size() <= (std::size_t{1} << 20));
                written.append(part);
            });
            FUZZ_CHECK(written.size() == size);
        }
    } catch (const records::ConvertError& e) {
        FUZZ_CHECK(!firstFailure.empty() && e.what() == firstFailure);
    }

    std::vector<std::string_view> sorted;
    try {
        sorted = plain::SortedByScore(lines);
    } catch (const plain::Unscorable& e) {
        FUZZ_CHECK(!firstFailure.empty() && e.what() == firstFailure);
        return 0;
    }
    FUZZ_CHECK(firstFailure.empty());
    std::string expected;
    for (const std::string_view line : sorted) expected.append(line).append("\r\n");
    FUZZ_CHECK(written == expected);
    FUZZ_CHECK(sorted.size() == lines.size());
    std::vector<bool> seen(lines.size(), false);
    for (std::size_t k = 0; k < sorted.size(); ++k) {
        const auto found = indexOf.find(sorted[k].data());
        FUZZ_CHECK(found != indexOf.end());
        const std::size_t i = found->second;
        FUZZ_CHECK(sorted[k].size() == lines[i].size());
        FUZZ_CHECK(!seen[i]);
        seen[i] = true;
        if (k > 0) {
            const std::size_t before = indexOf[sorted[k - 1].data()];
            FUZZ_CHECK(sums[before] > sums[i] || (sums[before] == sums[i] && before < i));
        }
    }
    return 0;
}
