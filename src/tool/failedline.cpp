#include "tool/failedline.h"

#include <sys/stat.h>

#include "core/files.h"
#include "core/linestream.h"
#include "core/messages.h"
#include "core/quoting.h"
#include "core/unscorable.h"

namespace tool {

std::uint64_t FailedLine(const std::string& input, const records::ConvertError& error) {
    // A regular file may have been read as two halves at once, or mapped:
    // no count of the sort covers it from its start. It is read once more,
    // only now that a line failed.
    // Looked at before it is opened: opening a named pipe would wait for a
    // writer.
    struct stat st {};
    if (input != "-" && stat(input.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        try {
            const core::Fd fd = core::OpenForReading(input, core::Sources::Any);
            editorfile::LineStream lines(fd.get(), input);
            if (const std::uint64_t line = records::FirstUnscorableLine(lines)) return line;
        } catch (const core::Error&) {
            // Gone or unreadable since: the count of the sort, if any.
        }
    }
    const auto* counted = dynamic_cast<const records::UnscorableLine*>(&error);
    return counted ? counted->line() : 0;
}

std::string PlacedMessage(const std::string& input, const records::ConvertError& error) {
    const std::uint64_t line = FailedLine(input, error);
    const std::string message = core::messages::InvalidIntegerEscaped(error.text());
    if (line == 0) return core::QuotedName(input) + ": " + message;
    return core::QuotedName(input) + ":" + std::to_string(line) + ": " + message;
}

}  // namespace tool
