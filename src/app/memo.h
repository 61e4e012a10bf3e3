// The editor's line list over QPlainTextEdit: the line-list rules of the
// document (lines, not blocks; CR LF on disk; every change sets Modified) on
// top of the widget, which knows only blocks.
#pragma once

#include <QString>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class QPlainTextEdit;

// The editor text of a file's bytes (see doctext::DecodeForEditor).
QString ToEditorText(std::string_view bytes);

// Lines gathered for one MemoLines::AddAll, already in the editor's form.
class EditorLines {
public:
    void Add(std::string_view line);
    bool Empty() const { return text_.isEmpty(); }

private:
    friend class MemoLines;
    QString text_;  // every line followed by '\n'
};

class MemoLines {
public:
    explicit MemoLines(QPlainTextEdit* edit);

    int Count() const;
    std::string Get(int i) const;  // the line's bytes, as saving writes them
    int Add(std::string_view line);
    void Delete(int i);
    void Clear();

    // Replaces the text with the editor text of a file's bytes; a text equal
    // to the present one is no change.
    void Load(std::string_view bytes);
    // Appends every line in one edit, with the result of adding them one by one.
    void AddAll(const EditorLines& lines);
    // The bytes that saving writes: the lines with CR LF between them.
    std::string SaveBytes() const;

    bool Modified() const;
    void SetModified(bool modified);

private:
    bool TextEquals(const QString& text) const;
    bool LastBlockEmpty() const;
    void ReplaceText(const QString& text);

    QPlainTextEdit* edit_;
    // Size and hash of the bytes whose editor text the editor holds, from the
    // last Load until the text changes: loading them again is then no change,
    // found without decoding and comparing a large text.
    using Fingerprint = std::pair<std::size_t, std::size_t>;
    std::optional<Fingerprint> loaded_;
};
