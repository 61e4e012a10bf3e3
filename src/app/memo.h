// The editor's line list over QPlainTextEdit: the line-list rules of the
// document (lines, not blocks; CR LF on disk; every change sets Modified) on
// top of the widget, which knows only blocks.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QTextBlock;
class QTextCursor;

// The editor widget. Qt lays out a block whole before it shows any of it (at
// about a microsecond a character, far slower where a run has no place to
// wrap) and again whenever the width changes, so one line of 100 MB would
// freeze the window for minutes. The line list therefore shows a very long
// line as several blocks; the breaks between them are soft: they are not in
// the text, and this widget keeps track of where they are as the text is
// edited. A break typed or pasted is always a real one. While the text has
// soft breaks, undo and drops are off, since both would bring back a removed
// soft break as a real one; copies leave soft breaks out.
class MemoEdit : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit MemoEdit(QWidget* parent = nullptr);

    // Document positions of the soft breaks, ascending.
    const std::vector<int>& SoftBreaks() const { return softBreaks_; }
    bool IsSoftBreak(int position) const;
    // Marks the breaks at base + offset (ascending offsets) as soft.
    void AddSoftBreaks(int base, const std::vector<int>& offsets);

protected:
    QMimeData* createMimeDataFromSelection() const override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    void OnContentsChange(int position, int removed, int added);

    std::vector<int> softBreaks_;
};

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
    explicit MemoLines(MemoEdit* edit);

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
    // Lines, not blocks: a line is its first block and the ones continuing it.
    int LineBlocks() const;
    QTextBlock LineStart(int i) const;
    QTextBlock LineEnd(const QTextBlock& start) const;  // its last block
    bool LastLineEmpty() const;
    // The raw text (U+2029 between blocks) without the soft breaks.
    QString LineText() const;
    void ReplaceText(const QString& text);
    void Insert(QTextCursor& cursor, const QString& text);
    void SetPieced(bool pieced);

    MemoEdit* edit_;
    // Size and hash of the bytes whose editor text the editor holds, from the
    // last Load until the text changes: loading them again is then no change,
    // found without decoding and comparing a large text.
    using Fingerprint = std::pair<std::size_t, std::size_t>;
    std::optional<Fingerprint> loaded_;
};
