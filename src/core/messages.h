// Every text the user reads when a file command fails, in one place: the
// window shows them in its error report, recordtool prints them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core::messages {

// A record file that could not be read or written, from the errno the system
// gave: "File not found", "Access denied", "Disk Full", ... ENOENT while
// reading is "File not found" unless the failing call found the folder
// missing; nothing here looks at the disk.
std::string RecordFile(int err, bool reading, bool folderMissing = false);

// A score position that does not hold a digit: the failing text, in quotes.
std::string InvalidInteger(std::string_view text);

// The editor's load and save have texts of their own, whatever the system
// said: a load that failed is "Unable to open file "name"" (the name in
// double quotes); a save that failed while writing is "Stream write error",
// any other "Unable to create file "name"".
std::string LoadFailed(const std::string& fileName);
std::string SaveFailed(bool whileWriting, const std::string& fileName);

// The recovery journal's texts, the program's own and so Russian. A file
// name is shown as its bytes; the empty name is a text without a file.
//  - the question at start, with the time of the last change (local time);
std::string RecoverQuestion(const std::string& fileName, std::int64_t lastChangeNs);
//  - the journal's text cannot be rebuilt: its file changed or is gone, and
//    the journal kept no copy of it;
std::string RecoveryRefused(const std::string& fileName, const std::string& journalPath);
//  - the journal cannot be read at all (`why`);
std::string JournalUnreadable(const std::string& journalPath, const std::string& why);
//  - no journal can be written in the folder (errno `err`).
std::string ChangesUnprotected(const std::string& folder, int err);

// recordtool, told to read the file it writes.
inline constexpr const char* kInputIsOutput = "Input file is also the output";

}  // namespace core::messages
