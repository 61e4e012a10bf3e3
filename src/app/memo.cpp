#include "memo.h"

#include <QMimeData>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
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

// The longest block a line is shown in: laid out in some 50 ms even with no
// place to wrap. Record lines are some fifty characters.
constexpr qsizetype kPiece = 8192;

// The text as the widget shows it: every line longer than kPiece cut into
// pieces of kPiece characters (never between the two halves of a surrogate
// pair). softBreaks gets the offset of each break put in.
QString Pieced(const QString& text, std::vector<int>& softBreaks) {
    softBreaks.clear();
    QString shown;
    qsizetype copied = 0;  // text[0, copied) is in shown
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf(u'\n', start);
        if (end < 0) end = text.size();
        for (qsizetype cut = start + kPiece; cut < end; cut += kPiece) {
            if (text[cut].isLowSurrogate() && text[cut - 1].isHighSurrogate()) ++cut;
            if (cut >= end) break;
            if (shown.isEmpty()) shown.reserve(text.size() + text.size() / kPiece + 1);
            shown.append(QStringView(text).mid(copied, cut - copied));
            softBreaks.push_back(static_cast<int>(shown.size()));
            shown.append(u'\n');
            copied = cut;
        }
        start = end + 1;
    }
    if (softBreaks.empty()) return text;
    shown.append(QStringView(text).mid(copied));
    return shown;
}

}  // namespace

MemoEdit::MemoEdit(QWidget* parent) : QPlainTextEdit(parent) {
    // Tracks the document the widget has when it is made; the line list
    // never gives it another one.
    connect(document(), &QTextDocument::contentsChange, this, &MemoEdit::OnContentsChange);
}

bool MemoEdit::IsSoftBreak(int position) const {
    return std::binary_search(softBreaks_.begin(), softBreaks_.end(), position);
}

void MemoEdit::AddSoftBreaks(int base, const std::vector<int>& offsets) {
    if (offsets.empty()) return;
    const auto at = std::lower_bound(softBreaks_.begin(), softBreaks_.end(), base);
    std::vector<int> added(offsets.size());
    std::transform(offsets.begin(), offsets.end(), added.begin(), [base](int offset) { return base + offset; });
    softBreaks_.insert(at, added.begin(), added.end());
}

void MemoEdit::OnContentsChange(int position, int removed, int added) {
    // Soft breaks in the removed text are gone; the ones behind it move. A
    // break in the added text is a real one.
    const auto from = std::lower_bound(softBreaks_.begin(), softBreaks_.end(), position);
    const auto to = std::lower_bound(from, softBreaks_.end(), position + removed);
    for (auto it = to; it != softBreaks_.end(); ++it) *it += added - removed;
    softBreaks_.erase(from, to);
}

QMimeData* MemoEdit::createMimeDataFromSelection() const {
    const QTextCursor cursor = textCursor();
    const int start = cursor.selectionStart();
    const auto from = std::lower_bound(softBreaks_.begin(), softBreaks_.end(), start);
    const auto to = std::lower_bound(from, softBreaks_.end(), cursor.selectionEnd());
    if (from == to) return QPlainTextEdit::createMimeDataFromSelection();
    // What the widget would copy, without the soft breaks.
    const QString selected = cursor.selectedText();
    QString text;
    text.reserve(selected.size());
    qsizetype copied = 0;
    for (auto it = from; it != to; ++it) {
        text.append(QStringView(selected).mid(copied, *it - start - copied));
        copied = *it - start + 1;
    }
    text.append(QStringView(selected).mid(copied));
    text.replace(QChar::ParagraphSeparator, u'\n').replace(QChar::LineSeparator, u'\n').replace(QChar::Nbsp, u' ');
    auto* data = new QMimeData;
    data->setText(text);
    return data;
}

bool MemoEdit::canInsertFromMimeData(const QMimeData* source) const {
    return source && QPlainTextEdit::canInsertFromMimeData(source);
}

void MemoEdit::insertFromMimeData(const QMimeData* source) {
    // With no program owning the clipboard the toolkit hands over no data at
    // all, and its own paste would crash on it; a paste of nothing is no change.
    if (!source || !source->hasText() || source->text().isEmpty()) return;
    QPlainTextEdit::insertFromMimeData(source);
}

QString ToEditorText(std::string_view bytes) {
    QString text;
    AppendEditorText(bytes, text);
    return text;
}

void EditorLines::Add(std::string_view line) {
    AppendEditorText(line, text_);
    text_ += u'\n';
}

MemoLines::MemoLines(MemoEdit* edit) : edit_(edit) {
    QObject::connect(edit_->document(), &QTextDocument::contentsChanged, edit_,
                     [this] { loaded_.reset(); });
}

int MemoLines::LineBlocks() const {
    return edit_->document()->blockCount() - static_cast<int>(edit_->SoftBreaks().size());
}

QTextBlock MemoLines::LineStart(int i) const {
    const QTextDocument* doc = edit_->document();
    if (edit_->SoftBreaks().empty()) return doc->findBlockByNumber(i);
    QTextBlock block = doc->begin();
    for (;;) {
        if (!edit_->IsSoftBreak(block.position() - 1) && i-- == 0) return block;
        block = block.next();
    }
}

QTextBlock MemoLines::LineEnd(const QTextBlock& start) const {
    QTextBlock block = start;
    while (block.next().isValid() && edit_->IsSoftBreak(block.next().position() - 1)) block = block.next();
    return block;
}

bool MemoLines::LastLineEmpty() const {
    QTextBlock block = edit_->document()->lastBlock();
    for (; edit_->IsSoftBreak(block.position() - 1); block = block.previous())
        if (block.length() > 1) return false;
    return block.length() == 1;
}

QString MemoLines::LineText() const {
    const QString raw = edit_->document()->toRawText();
    const std::vector<int>& soft = edit_->SoftBreaks();
    if (soft.empty()) return raw;
    QString text;
    text.reserve(raw.size() - static_cast<qsizetype>(soft.size()));
    qsizetype from = 0;
    for (const int at : soft) {
        text.append(QStringView(raw).mid(from, at - from));
        from = at + 1;
    }
    text.append(QStringView(raw).mid(from));
    return text;
}

int MemoLines::Count() const { return static_cast<int>(doctext::LineCount(LineBlocks(), LastLineEmpty())); }

std::string MemoLines::Get(int i) const {
    QString text;
    const QTextBlock start = LineStart(i);
    const QTextBlock end = LineEnd(start);
    for (QTextBlock block = start;; block = block.next()) {
        text += block.text();
        if (block == end) break;
    }
    std::string bytes;
    doctext::EncodeLine(View(text), bytes);
    return bytes;
}

int MemoLines::Add(std::string_view line) {
    const int before = Count();
    QString text = LastLineEmpty() ? QString() : QStringLiteral("\n");
    AppendEditorText(line, text);
    text += u'\n';
    QTextCursor cursor(edit_->document());
    cursor.movePosition(QTextCursor::End);
    Insert(cursor, text);
    return before;
}

void MemoLines::Delete(int i) {
    const QTextBlock start = LineStart(i);
    const QTextBlock end = LineEnd(start);
    QTextCursor cursor(start);
    if (doctext::DeleteTakesBreak(i, LineBlocks())) {
        cursor.setPosition(end.next().position(), QTextCursor::KeepAnchor);
    } else {
        cursor.setPosition(end.position() + end.length() - 1, QTextCursor::KeepAnchor);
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
    Insert(cursor, LastLineEmpty() ? lines.text_ : u'\n' + lines.text_);
}

std::string MemoLines::SaveBytes() const {
    // The raw text holds the lines with U+2029 between them; one copy of it
    // is far quicker than asking a million blocks for their text.
    const QString raw = LineText();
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
    if (doc->characterCount() - 1 - static_cast<qsizetype>(edit_->SoftBreaks().size()) != text.size()) return false;
    // The raw text has U+2029 where the editor text has '\n'.
    const QString raw = LineText();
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
    std::vector<int> softBreaks;
    const QString shown = Pieced(text, softBreaks);
    // setPlainText also forgets the undo history and clears Modified; every
    // change of the text sets it.
    edit_->setPlainText(shown);
    edit_->AddSoftBreaks(0, softBreaks);
    SetPieced(!softBreaks.empty());
    SetModified(true);
}

void MemoLines::Insert(QTextCursor& cursor, const QString& text) {
    std::vector<int> softBreaks;
    const QString shown = Pieced(text, softBreaks);
    const int base = cursor.position();
    cursor.insertText(shown);
    edit_->AddSoftBreaks(base, softBreaks);
    if (!softBreaks.empty()) SetPieced(true);
}

void MemoLines::SetPieced(bool pieced) {
    // Off also empties the undo history, which could bring a soft break back
    // as a real one.
    edit_->document()->setUndoRedoEnabled(!pieced);
    edit_->setAcceptDrops(!pieced);
}
