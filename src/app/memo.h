// The window's text: the document the editor shows, the stamp of the file
// it was loaded from, and the news that it is clean. The window's handlers
// call it as `Lines`, the editor's line list.
#pragma once

#include <QObject>
#include <cstddef>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/document.h"
#include "core/files.h"
#include "core/largememory.h"
#include "core/linelist.h"
#include "core/progress.h"

class MemoLines : public QObject {
    Q_OBJECT

public:
    // The document is the line list's own; the editor's view borrows it.
    doc::Document& Text() { return doc_; }
    const doc::Document& Text() const { return doc_; }

    int Count() const { return static_cast<int>(doc::LinesCount(doc_)); }
    std::string Get(int i) const { return doc::LinesGet(doc_, static_cast<std::uint64_t>(i)); }
    int Add(std::string_view line) { return static_cast<int>(doc::LinesAdd(doc_, line)); }
    void Delete(int i) { doc::LinesDelete(doc_, static_cast<std::uint64_t>(i)); }
    void Clear() { doc::LinesClear(doc_); }

    // Replaces the text with the editor text of a file's bytes; a text equal
    // to the present one is no change. `stamp`: the file's that was read,
    // taken from its descriptor before it was read.
    void Load(std::string_view bytes, const core::FileStamp& stamp);
    // The same from the file itself, and saving to a file, without a copy of
    // the whole text in between (the messages of editorfile::LoadFile, SaveFile).
    // progress may stop either (core::Cancelled), leaving the text or the
    // file as it was.
    void LoadFromFile(const std::string& name, const core::Progress& progress = {});
    // The file's lines without reading it again, when the file that has the
    // stamp `now` is the one last loaded, has not changed since, and the
    // text is still what it loaded: the file's own bytes when it was read
    // where it lies, else the text's spans if it saves back as those bytes
    // (the lines split as a load splits them are then the file's).
    std::optional<std::vector<std::string_view>> FileLines(const core::FileStamp& now) const;
    void SaveToFile(const std::string& name, const core::Progress& progress = {}) const;
    // Lines to append, gathered in an unnamed file beside `file` (which
    // holds as many bytes at least), else in $TMPDIR, else in memory.
    static doc::SpooledLines SpoolBeside(const std::string& file);
    // Appends every line in one edit, with the result of adding them one by one.
    void AddAll(doc::SpooledLines& lines) { lines.AddTo(doc_); }
    // The bytes that saving writes: the lines with CR LF between them.
    std::string SaveBytes() const { return doc::SaveBytes(doc_); }

    bool Modified() const { return doc_.Modified(); }
    void SetModified(bool modified) {
        doc_.SetModified(modified);
        if (!modified) emit cleaned();
    }

signals:
    // Whenever the text is declared unmodified (loaded, saved, as the file
    // holds it again): the recovery journal has nothing to keep then. Any
    // number may listen.
    void cleaned();

private:
    void Loaded(const core::FileStamp& stamp);  // of the file the text now holds

    doc::Document doc_;
    core::FileStamp loaded_;  // of the file the text was last loaded from, when settled
};
