// Random record files for the tests that hold one way of sorting to another:
// lines of random score digits, tails and line ends, with up to two lines
// that cannot be scored (each with a message of its own).
#pragma once

#include <cstdio>
#include <random>
#include <string>

namespace testfiles {

// emptyLines: LF CR ends too, which end a line and an empty one that cannot
// be scored.
inline std::string RandomRecords(std::mt19937& rng, bool emptyLines) {
    const char* ends[] = {"\r\n", "\n", "\r", "\n\r"};
    std::string bytes;
    const int lines = 1 + static_cast<int>(rng() % 400);
    const int bad[] = {static_cast<int>(rng() % (3 * lines)), static_cast<int>(rng() % (3 * lines))};
    for (int i = 0; i < lines; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "Person%-10dVolkov        %c  %d  %d", i,
                      i == bad[0] || i == bad[1] ? static_cast<char>('a' + i % 26) : static_cast<char>('0' + rng() % 10),
                      static_cast<int>(rng() % 10), static_cast<int>(rng() % 10));
        bytes += line;
        bytes += std::string(rng() % 3, 'z');
        if (i + 1 < lines || rng() % 2) bytes += ends[rng() % (emptyLines ? 4 : 3)];
    }
    return bytes;
}

}  // namespace testfiles
