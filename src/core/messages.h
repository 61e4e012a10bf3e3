// Every text the user reads when a file command fails, in one place: the
// window shows them in its error report, recordtool prints them.
#pragma once

#include <string>
#include <string_view>

namespace core::messages {

// A record file that could not be read or written, from the errno the system
// gave: "File not found", "Access denied", "Disk Full", ... A name that
// matters to the text (ENOENT: a missing file or a missing folder) is looked
// at now.
std::string RecordFile(int err, bool reading, const std::string& fileName);

// A score position that does not hold a digit: the failing text, in quotes.
std::string InvalidInteger(std::string_view text);

// The editor's load and save, whatever the system said.
std::string UnableToOpen(const std::string& fileName);
std::string UnableToCreate(const std::string& fileName);
inline constexpr const char* kStreamWriteError = "Stream write error";

// recordtool, told to read the file it writes.
inline constexpr const char* kInputIsOutput = "Input file is also the output";

}  // namespace core::messages
