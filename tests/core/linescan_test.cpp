// Both ways of scanning for a line stop must find the same byte as a plain
// byte-by-byte search, wherever the stop falls inside a vector or a word.
#include "core/linescan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Scan = const char* (*)(const char*, const char*);

struct Scanner {
    const char* name;
    Scan withEndOfData;
    Scan withoutEndOfData;
};

const Scanner kScanners[] = {
    {"FindLineStop", core::FindLineStop<true>, core::FindLineStop<false>},
    {"FindLineStopByWords", core::FindLineStopByWords<true>, core::FindLineStopByWords<false>},
};

std::size_t PlainStop(const std::string& s, bool endOfDataStops) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\n' || s[i] == '\r' || (endOfDataStops && s[i] == '\x1A')) return i;
    return s.size();
}

// Every filler byte next to a stop: the near misses of the word trick
// (0x09, 0x0B, 0x0C, 0x19, 0x1B around the stops, 0x00, bytes of 0x80 and
// up whose high bit the trick masks) and a plain letter.
const char kFillers[] = {'a', '\x00', '\x09', '\x0B', '\x0C', '\x0E', '\x19', '\x1B',
                         '\x80', '\x8A', '\x8D', '\x9A', '\xFF'};

TEST(FindLineStopTest, FindsTheFirstStopAtEveryPositionOfAVectorOrAWord) {
    for (const Scanner& scanner : kScanners) {
        for (const char stop : {'\n', '\r', '\x1A'}) {
            for (const char filler : kFillers) {
                for (std::size_t length = 0; length <= 40; ++length) {
                    for (std::size_t at = 0; at <= length; ++at) {
                        std::string s(length, filler);
                        if (at < length) s[at] = stop;
                        // A second stop behind the first must not be the one found.
                        if (at + 1 < length) s[at + 1] = '\n';
                        for (const bool endOfData : {true, false}) {
                            const Scan scan = endOfData ? scanner.withEndOfData : scanner.withoutEndOfData;
                            const auto found = static_cast<std::size_t>(scan(s.data(), s.data() + s.size()) - s.data());
                            ASSERT_EQ(found, PlainStop(s, endOfData))
                                << scanner.name << " stop " << int(stop) << " filler " << int(filler) << " length "
                                << length << " at " << at << " endOfData " << endOfData;
                        }
                    }
                }
            }
        }
    }
}

// The scan may start anywhere, not only on an aligned address.
TEST(FindLineStopTest, StartsAtAnyOffset) {
    const std::string s = std::string(37, 'x') + '\r' + std::string(20, 'y');
    for (const Scanner& scanner : kScanners) {
        for (std::size_t from = 0; from <= s.size(); ++from) {
            const char* found = scanner.withoutEndOfData(s.data() + from, s.data() + s.size());
            EXPECT_EQ(found - s.data(), from <= 37 ? 37 : static_cast<std::ptrdiff_t>(s.size())) << scanner.name << from;
        }
    }
}

}  // namespace
