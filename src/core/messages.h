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

// The editor's load and save have texts of their own, whatever the system
// said: a load that failed is "Unable to open file "name"" (the name in
// double quotes); a save that failed while writing is "Stream write error",
// any other "Unable to create file "name"".
std::string LoadFailed(const std::string& fileName);
std::string SaveFailed(bool whileWriting, const std::string& fileName);

// recordtool, told to read the file it writes.
inline constexpr const char* kInputIsOutput = "Input file is also the output";

}  // namespace core::messages
