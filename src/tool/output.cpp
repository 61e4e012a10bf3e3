#include "tool/output.h"

#include <cerrno>
#include <unistd.h>

#include "core/files.h"
#include "core/signals.h"

namespace tool {
namespace {

// Standard output's bytes are handed on in blocks this large.
constexpr std::size_t kBlock = std::size_t{1} << 20;

}  // namespace

Output::Output(const std::string& name) : name_(name) {
    if (name_ != "-") {
        file_.emplace(name_);
    } else {
        block_.reserve(2 * kBlock);
    }
}

void Output::WriteOut(std::string_view bytes) {
    if (const int err = core::WriteAll(STDOUT_FILENO, bytes.data(), bytes.size()))
        throw core::OsError(core::OsError::Stage::Write, err, name_);
}

void Output::Flush() {
    WriteOut(block_);
    block_.clear();
}

void Output::Write(std::string_view bytes) {
    if (file_) {
        file_->WriteBytes(bytes);
        return;
    }
    if (bytes.size() >= kBlock) {  // a whole block: not copied here
        if (!block_.empty()) Flush();
        WriteOut(bytes);
        return;
    }
    block_.append(bytes);
    if (block_.size() >= kBlock) Flush();
}

void Output::WriteLine(std::string_view line) {
    if (file_) {
        file_->WriteLine(line);
        return;
    }
    if (line.size() >= kBlock) {
        Flush();
        WriteOut(line);
    } else {
        block_.append(line);
    }
    block_.append("\r\n");
    if (block_.size() >= kBlock) Flush();
}

void Output::Commit() {
    if (!file_) {
        Flush();
        return;
    }
    // A signal up to here leaves the target as it was; one from here on
    // waits until the new file is in place, and then changes nothing: the
    // status must say what happened to the target.
    const core::SignalsHeld held;
    file_->Close();  // on failure it removes the temporary file: the target stays
    core::MarkSucceeded();
    file_.reset();
}

}  // namespace tool
