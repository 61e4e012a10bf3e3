#include "app/memo.h"

#include "core/doctext.h"

void MemoLines::AddAll(const EditorLines& lines) {
    std::vector<std::string_view> views;
    views.reserve(lines.ends_.size());
    std::size_t start = 0;
    for (const std::size_t end : lines.ends_) {
        views.emplace_back(lines.bytes_.data() + start, end - start);
        start = end;
    }
    doc_.LinesAddAll(views);
}

void MemoLines::LoadFromFile(const std::string& name, const core::Progress& progress) {
    doctext::LoadFile(name, doc_, progress);
}

void MemoLines::SaveToFile(const std::string& name, const core::Progress& progress) const {
    doctext::SaveFile(name, doc_, progress);
}
