#include "app/memo.h"

#include "core/editorfile.h"
#include "core/linelist.h"
#include "core/scoresort.h"

doc::SpooledLines MemoLines::SpoolBeside(const std::string& file) {
    for (const std::string& folder : {records::SpoolFolderFor(file), records::TemporaryFolder()})
        if (core::Fd fd = core::OpenSpoolFile(folder)) return {std::move(fd), folder};
    return {core::Fd(), records::TemporaryFolder()};
}

void MemoLines::Load(std::string_view bytes, const core::FileStamp& stamp) {
    doc_.Load(bytes);
    Loaded(stamp);
}

void MemoLines::LoadFromFile(const std::string& name, const core::Progress& progress) {
    Loaded(editorfile::LoadFile(name, doc_, progress));
}

void MemoLines::Loaded(const core::FileStamp& stamp) {
    // A stamp that could miss a change is no stamp.
    loaded_ = core::StampSettled(stamp) ? stamp : core::FileStamp{};
}

std::optional<std::vector<std::string_view>> MemoLines::FileLines(const core::FileStamp& now) const {
    if (now == core::FileStamp{} || now != loaded_) return std::nullopt;
    // A text read where it lies is the file's own bytes, whatever its line
    // ends; one loaded whole is a span a buffer (one a GiB), and is the
    // file's lines only when it saves as it was.
    std::vector<std::string_view> spans;
    if (doc_.ForEachLoadedFileSpan([&](std::string_view span) { spans.push_back(span); })) return spans;
    if (!doc_.SavesAsLoaded()) return std::nullopt;
    // Loaded into memory, the text's spans; read where it lies and edited
    // since, the pieces of the file are still its bytes, a span a piece
    // rather than a line (16 bytes a line as views of a CR LF file's text).
    const auto add = [&](std::string_view span) { spans.push_back(span); };
    doc_.ForEachSpanOrSaved(add, add);
    return spans;
}

void MemoLines::SaveToFile(const std::string& name, const core::Progress& progress) const {
    editorfile::SaveFile(name, doc_, progress);
}
