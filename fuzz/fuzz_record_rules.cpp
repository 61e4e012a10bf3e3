// Any line and any mask through the record rules, against their plain
// versions: the score sum or the exact message of its failure, the key word,
// and whether the key word matches the mask.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

#include "core/records.h"
#include "fuzzcheck.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string line = in.ConsumeRandomLengthString(256);
    const std::string mask = in.ConsumeRemainingBytesAsString();

    std::string expectedMessage;
    const std::optional<int> expectedSum = ref::ScoreSum(line, expectedMessage);
    try {
        const int sum = records::ScoreSum(line);
        FUZZ_CHECK(expectedSum && sum == *expectedSum);
    } catch (const records::ConvertError& e) {
        FUZZ_CHECK(!expectedSum && e.what() == expectedMessage);
    }

    const std::string_view word = records::KeyWord(line);
    FUZZ_CHECK(word == ref::KeyWord(line));
    FUZZ_CHECK(word.empty() || word.data() == line.data() + 16);  // a view into the line

    FUZZ_CHECK(records::MatchesMask(word, mask) == ref::MatchesMask(word, mask));
    FUZZ_CHECK(records::MatchesMask(line, mask) == ref::MatchesMask(line, mask));
    FUZZ_CHECK(records::MatchesMask(mask, mask));
    FUZZ_CHECK(records::MatchesMask(mask, std::string(mask.size(), '?')));
    return 0;
}
