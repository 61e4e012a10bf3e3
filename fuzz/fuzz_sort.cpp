// Any file's lines through the sort of "Сортировка при выводе": when every
// line has its three score digits, the result holds each line once, in
// descending order of sum, lines of equal sum in file order; otherwise the
// sort fails with the message of the first line that has not. The window's
// sort of a whole document writes the same lines in the same order.
//
// Random bytes seldom make a file whose every line has digits at bytes 31,
// 34 and 37, so the last input byte can ask for the lines to be mended into
// records: padded to 37 bytes, with a digit at each score position.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>

#include "core/doctext.h"
#include "core/records.h"
#include "reference.h"

namespace {

std::string MendedIntoRecords(std::string_view bytes) {
    std::string out;
    for (const std::string_view line : doctext::SplitLines(bytes)) {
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
    std::string bytes = in.ConsumeRemainingBytesAsString();
    if (mend) bytes = MendedIntoRecords(bytes);

    const auto lines = doctext::SplitLines(bytes);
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

    // The sort of the window, into a buffer by the offsets it gives: the same
    // lines in the same order, each with CR LF, every byte given once.
    std::string written;
    std::vector<bool> given;
    const std::size_t partSize = 1 + bytes.size() % 61;  // parts of many sizes, lines cut
    try {
        const records::SortedDocument document(bytes);
        FUZZ_CHECK(firstFailure.empty());
        written.assign(document.size(), '\0');
        given.assign(document.size(), false);
        document.Write(partSize, [&](std::uint64_t offset, std::string_view part) {
            FUZZ_CHECK(!part.empty() && part.size() <= partSize && offset + part.size() <= written.size());
            for (std::size_t i = 0; i < part.size(); ++i) {
                FUZZ_CHECK(!given[offset + i]);
                given[offset + i] = true;
            }
            written.replace(offset, part.size(), part);
        });
    } catch (const records::ConvertError& e) {
        FUZZ_CHECK(!firstFailure.empty() && e.what() == firstFailure);
    }

    std::vector<std::string_view> sorted;
    try {
        sorted = records::SortedByScore(lines);
    } catch (const records::ConvertError& e) {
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
