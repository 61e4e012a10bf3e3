#include "app/memo.h"

#include "core/editorfile.h"
#include "core/linelist.h"

void MemoLines::AddAll(const EditorLines& lines) {
    std::vector<std::string_view> views;
    views.reserve(lines.ends_.size());
    std::size_t start = 0;
    for (const std::size_t end : lines.ends_) {
        views.emplace_back(lines.bytes_.data() + start, end - start);
        start = end;
    }
    doc::LinesAddAll(doc_, views);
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
    if (now == core::FileStamp{} || now != loaded_ || !doc_.SavesAsLoaded()) return std::nullopt;
    // A text loaded whole is a span a buffer (one a GiB); one read where it
    // lies is the file's own bytes.
    std::vector<std::string_view> spans;
    if (doc_.ForEachLoadedFileSpan([&](std::string_view span) { spans.push_back(span); })) return spans;
    doc_.ForEachSpan(0, doc_.Size(), [&](std::string_view span) { spans.push_back(span); });
    return spans;
}

void MemoLines::SaveToFile(const std::string& name, const core::Progress& progress) const {
    editorfile::SaveFile(name, doc_, progress);
}
