#include "memo.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <functional>

#include "doctext.h"

namespace {

std::u16string_view View(const QString& text, qsizetype from = 0, qsizetype to = -1) {
    if (to < 0) to = text.size();
    return {reinterpret_cast<const char16_t*>(text.constData()) + from, static_cast<std::size_t>(to - from)};
}

void AppendEditorText(std::string_view bytes, QString& text) {
    const qsizetype at = text.size();
    text.resize(at + static_cast<qsizetype>(bytes.size()));
    auto* out = reinterpret_cast<char16_t*>(text.data()) + at;
    text.resize(at + static_cast<qsizetype>(doctext::DecodeForEditor(bytes, out)));
}

}  // namespace

QString ToEditorText(std::string_view bytes) {
    QString text;
    AppendEditorText(bytes, text);
    return text;
}

void EditorLines::Add(std::string_view line) {
    AppendEditorText(line, text_);
    text_ += u'\n';
}

MemoLines::MemoLines(QPlainTextEdit* edit) : edit_(edit) {
    QObject::connect(edit_->document(), &QTextDocument::contentsChanged, edit_,
                     [this] { loaded_.reset(); });
}

int MemoLines::Count() const {
    return static_cast<int>(doctext::LineCount(edit_->document()->blockCount(), LastBlockEmpty()));
}

std::string MemoLines::Get(int i) const {
    std::string bytes;
    doctext::EncodeLine(View(edit_->document()->findBlockByNumber(i).text()), bytes);
    return bytes;
}

bool MemoLines::LastBlockEmpty() const { return edit_->document()->lastBlock().length() == 1; }

int MemoLines::Add(std::string_view line) {
    const int before = Count();
    QString text = LastBlockEmpty() ? QString() : QStringLiteral("\n");
    AppendEditorText(line, text);
    text += u'\n';
    QTextCursor cursor(edit_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    return before;
}

void MemoLines::Delete(int i) {
    QTextDocument* doc = edit_->document();
    const QTextBlock block = doc->findBlockByNumber(i);
    QTextCursor cursor(block);
    if (doctext::DeleteTakesBreak(i, doc->blockCount())) {
        cursor.setPosition(block.next().position(), QTextCursor::KeepAnchor);
    } else {
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    }
    cursor.removeSelectedText();
}

void MemoLines::Clear() {
    if (edit_->document()->isEmpty()) return;  // no change, Modified stays
    ReplaceText(QString());
}

void MemoLines::Load(std::string_view bytes) {
    const Fingerprint fingerprint{bytes.size(), std::hash<std::string_view>{}(bytes)};
    if (loaded_ == fingerprint) return;
    const QString text = ToEditorText(bytes);
    if (!TextEquals(text)) ReplaceText(text);
    loaded_ = fingerprint;
}

void MemoLines::AddAll(const EditorLines& lines) {
    if (lines.Empty()) return;
    if (edit_->document()->isEmpty()) {
        ReplaceText(lines.text_);  // the fast path: one layout of the whole text
        return;
    }
    QTextCursor cursor(edit_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(LastBlockEmpty() ? lines.text_ : u'\n' + lines.text_);
}

std::string MemoLines::SaveBytes() const {
    // The widget's raw text holds its blocks with U+2029 between them; one
    // copy of it is far quicker than asking a million blocks for their text.
    const QString raw = edit_->document()->toRawText();
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(raw.size()) + static_cast<std::size_t>(raw.size()) / 8);
    qsizetype start = 0;
    for (;;) {
        const qsizetype brk = raw.indexOf(QChar::ParagraphSeparator, start);
        const qsizetype end = brk < 0 ? raw.size() : brk;
        doctext::EncodeLine(View(raw, start, end), bytes);
        if (brk < 0) return bytes;
        bytes += "\r\n";
        start = brk + 1;
    }
}

bool MemoLines::Modified() const { return edit_->document()->isModified(); }

void MemoLines::SetModified(bool modified) { edit_->document()->setModified(modified); }

bool MemoLines::TextEquals(const QString& text) const {
    const QTextDocument* doc = edit_->document();
    // characterCount() counts one separator behind every block, the last included.
    if (doc->characterCount() - 1 != text.size()) return false;
    // The raw text has U+2029 where the editor text has '\n'.
    const QString raw = doc->toRawText();
    qsizetype start = 0;
    for (;;) {
        const qsizetype brk = text.indexOf(u'\n', start);
        const qsizetype end = brk < 0 ? text.size() : brk;
        if (QStringView(raw).mid(start, end - start) != QStringView(text).mid(start, end - start))
            return false;
        if (brk < 0) return true;
        if (raw[brk] != QChar::ParagraphSeparator) return false;
        start = brk + 1;
    }
}

void MemoLines::ReplaceText(const QString& text) {
    // setPlainText also forgets the undo history and clears Modified; every
    // change of the text sets it.
    edit_->setPlainText(text);
    SetModified(true);
}
