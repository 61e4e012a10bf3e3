// Where a command's bytes go: a file that is replaced only once everything
// was written (the core's LineWriter, whose file layer holds the one
// buffer), or standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"

namespace tool {

class Output {
public:
    // "-" is standard output. Throws core::OsError when the file cannot be
    // created, with the messages the window shows.
    explicit Output(const std::string& name);

    void Write(std::string_view bytes);    // throws core::OsError
    void WriteLine(std::string_view line);  // the line and CR LF
    // Replaces the file (or flushes standard output); throws core::OsError.
    // Without it the file stays as it was. SIGINT, SIGTERM and SIGHUP wait
    // while the file is put in place; once it is, the command has succeeded.
    void Commit();

private:
    void Flush();
    void WriteOut(std::string_view bytes);

    std::string name_;
    std::optional<records::LineWriter> file_;  // empty for standard output
    // Standard output's own block: it is written with plain write(2), so
    // that a reader that goes away ends the program by SIGPIPE, as a filter.
    std::string block_;
};

}  // namespace tool
