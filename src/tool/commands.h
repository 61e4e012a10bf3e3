// The commands of recordtool. Each throws core::Error (core::OsError,
// records::ConvertError) with the message the window shows for the same
// failure, and leaves OUTPUT as it was then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"

namespace tool {

// sort INPUT OUTPUT: the lines of INPUT as the editor splits them, each with
// CR LF, by descending score sum, equal sums in file order. Every line is
// scored before OUTPUT is touched. A named regular file of splitFrom bytes
// or more is read as two halves at once.
void Sort(const std::string& input, const std::string& output, std::uint64_t splitFrom = records::kSortSplitFrom);

// select MASK INPUT [OUTPUT]: the lines the line reader gives (0x1A ends the
// data) whose key word matches the mask, each with CR LF; no OUTPUT is
// standard output.
void Select(const std::string& mask, const std::string& input, const std::optional<std::string>& output);

// check INPUT...: every line of each INPUT that sort would reject, one a
// line on standard output as "INPUT:LINE:BYTE: message" (INPUT quoted as
// in every message, LINE counted as sort counts it, BYTE 31, 34 or 37, the
// message the window's with the rejected byte escaped), reading each INPUT
// once in bounded memory. An INPUT that cannot be read is reported on
// standard error, and the rest are checked. Returns 0 when no line was
// rejected, 1 when one was, 2 when an INPUT could not be read or the list
// could not be written.
int Check(const std::vector<std::string>& inputs);

// How many bytes of lines sort keeps in memory before it spools them: the
// value of RECORDTOOL_SORT_MEMORY when set, else 256 MiB or a quarter of the
// available memory or of the process's memory limits, whichever is least.
// Throws core::Error for a value that is not a number of bytes.
std::size_t SortMemoryBudget();

}  // namespace tool
