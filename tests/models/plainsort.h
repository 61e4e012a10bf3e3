// The score sort in its plainest form, for tests and fuzz targets to hold the
// core's one sort to: score every line, then a stable sort by descending sum.
#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "reference.h"

namespace plain {

// A line that cannot be scored, with the message the sort must fail with
// and the line's number, from 1.
class Unscorable : public std::runtime_error {
public:
    Unscorable(const std::string& message, std::size_t number) : std::runtime_error(message), line(number) {}
    std::size_t line;
};

// The lines in descending order of score sum, equal sums in input order.
// Throws Unscorable for the first line (in input order) that cannot be scored.
inline std::vector<std::string_view> SortedByScore(std::span<const std::string_view> lines) {
    std::vector<int> sums;
    for (const std::string_view line : lines) {
        std::string message;
        const std::optional<int> sum = ref::ScoreSum(line, message);
        if (!sum) throw Unscorable(message, sums.size() + 1);
        sums.push_back(*sum);
    }
    std::vector<std::size_t> order(lines.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sums[a] > sums[b]; });
    std::vector<std::string_view> sorted;
    for (const std::size_t i : order) sorted.push_back(lines[i]);
    return sorted;
}

// The sorted lines, each followed by CR LF.
inline std::string SortedFile(std::span<const std::string_view> lines) {
    std::string file;
    for (const std::string_view line : SortedByScore(lines)) file.append(line).append("\r\n");
    return file;
}

}  // namespace plain
