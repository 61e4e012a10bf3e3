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
// The same for a terminal (recordtool): the text's bytes as escapes where
// they are not printable ASCII (core::EscapedBytes), so that a lone byte of
// a character shows as "\320".
std::string InvalidIntegerEscaped(std::string_view text);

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
//  - the folder is not used for journals although it could be (`why`:
//    another user's, others may write it, a symbolic link).
std::string FolderRefused(const std::string& folder, const std::string& why);

// Memory ran out for one action of the user's. The rule, everywhere: code
// that cannot get memory throws std::bad_alloc and leaves what it was
// changing as it was; the handler that began the action catches it at its
// edge and reports this text in the error report; no exception crosses the
// event loop. `action` says what was being done, as "open \"big.txt\"" or
// "paste " + Amount(bytes): "Not enough memory to paste 600 MB".
std::string NotEnoughMemory(std::string_view action);
// A size as the user reads it: "512 bytes", "12 KB", "600 MB", "5.2 GB"
// (powers of 1024, one decimal below 10).
std::string Amount(std::uint64_t bytes);

// A save refused: the file the editor's text is read from was cut short or
// written in place by another program while it was open, so the text is no
// longer what was loaded. The program's own text, so Russian.
std::string SourceChanged();

// recordtool, told to read the file it writes.
inline constexpr const char* kInputIsOutput = "Input file is also the output";

}  // namespace core::messages
