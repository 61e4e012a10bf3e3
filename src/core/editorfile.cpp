#include "core/editorfile.h"


#include "core/error.h"
#include "core/document.h"
#include "core/files.h"
#include "core/linelist.h"
#include "core/messages.h"

#include <sys/stat.h>

namespace editorfile {
namespace {

// The editor's file commands end here: a failure of the system gets the
// editor's own text for a load or a save instead of the record commands'.
template <typename Load>
auto Loading(Load load) {
    try {
        return load();
    } catch (const core::OsError& e) {
        throw core::Error(core::messages::LoadFailed(e.fileName));
    }
}

template <typename Write>
void Saving(const std::string& name, Write write) {
    try {
        core::OutputFile file(name);
        write(file);
        file.Commit();
    } catch (const core::OsError& e) {
        throw core::Error(core::messages::SaveFailed(e.stage == core::OsError::Stage::Write, e.fileName));
    }
}

}  // namespace

std::optional<FileHead> ReadHead(const std::string& name, std::uint64_t from, std::size_t most) {
    try {
        const core::Fd fd = core::OpenForReading(name, core::Sources::RegularFiles);
        struct stat st {};
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < from)
            return std::nullopt;
        FileHead head{std::string(most, '\0'), static_cast<std::uint64_t>(st.st_size)};
        std::size_t got = 0;
        while (got < most) {
            const long n = core::ReadSome(fd.get(), head.bytes.data() + got, most - got);
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        // Whole lines: the rest comes with the file's own load.
        const std::size_t end = head.bytes.find_last_of("\n\r", got == 0 ? 0 : got - 1);
        head.bytes.resize(end == std::string::npos ? got : end + 1);
        return head;
    } catch (const core::Error&) {
        return std::nullopt;
    }
}

core::FileBytes LoadFileBytes(const std::string& name) {
    return Loading([&] { return core::ReadFileBytes(name); });
}

core::FileStamp LoadFile(const std::string& name, doc::Document& document, const core::Progress& progress) {
    return Loading([&] {
        const core::Fd fd = core::OpenForReading(name, core::Sources::RegularFiles);
        const core::FileStamp stamp = core::StampOf(fd.get());
        document.LoadFromDescriptor(fd.get(), name, progress);
        return stamp;
    });
}

void SaveFile(const std::string& name, const doc::Document& document, const core::Progress& progress) {
    // Every line break is written as two bytes.
    const std::uint64_t total = document.Size() + document.BlockCount() - 1;
    Saving(name, [&](core::OutputFile& file) {
        // Stopped before Commit: the output file drops what it wrote. A pipe
        // or a device gets the whole text once it has bytes, as the sorted
        // output does.
        const core::Progress saving = core::StoppableWhile(progress, [&file] { return file.Untouched(); });
        core::ProgressMeter meter(saving, total);
        std::uint64_t done = 0;
        try {
            doc::ForEachSaveSpan(document, [&](std::string_view span) {
                // Asked before the span that fills the buffer, so that a pipe or
                // a device can still be stopped before its first byte went out.
                meter.Tick(done, span.size());
                // The file's own bytes, a large piece of them: copied by
                // the system from file to file.
                int from = -1;
                std::uint64_t at = 0;
                if (span.size() >= core::OutputFile::kCopySize && document.SavedFrom(span, from, at))
                    file.CopyFrom(from, at, span);
                else
                    file.Write(span);
                done += span.size();
            });
        } catch (const core::OsError&) {
            // The file's own bytes handed to the system that are gone from
            // under it (EFAULT) are a changed file, not a full disk.
            if (!document.SourceIntact()) throw core::Error(core::messages::SourceChanged());
            throw;
        }
        meter.Report(done);
        // Checked once all is written, before the target is replaced: bytes
        // read from a changed file are not the text that was loaded.
        if (!document.SourceIntact()) throw core::Error(core::messages::SourceChanged());
    });
}

}  // namespace editorfile
