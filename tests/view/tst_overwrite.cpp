// Overwrite mode, played side by side with a QPlainTextEdit with
// setOverwriteMode(true): the same keys and input-method events over the
// same text must leave the same text, caret and caret box, except where the
// view types over on purpose (an input method's plain commit, one undo step
// for a run). The document is bytes: a character typed over a Cyrillic
// letter takes both of its bytes.
#include <QClipboard>
#include <QInputMethodEvent>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <memory>
#include <vector>

#include "app/textview.h"
#include "editorfont.h"

namespace {

std::string Utf8(const QString& s) { return s.toUtf8().toStdString(); }

// One thing a user does: a key, a typed text (one key a character), or an
// input method's event.
struct Act {
    enum Kind { Key, Type, Commit, Preedit } kind = Type;
    QString text;
    Qt::Key key = Qt::Key_unknown;
    Qt::KeyboardModifiers mods;
    int replaceFrom = 0, replaceLength = 0;  // Commit: the text it replaces, from the caret

    void Play(QWidget* w) const {
        switch (kind) {
        case Key: QTest::keyClick(w, key, mods); break;
        case Type:
            for (qsizetype i = 0; i < text.size(); ++i) {
                const qsizetype n = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
                QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, text.mid(i, n), Qt::NoModifier);
                i += n - 1;
            }
            break;
        case Commit: {
            QInputMethodEvent e;
            e.setCommitString(text, replaceFrom, replaceLength);
            QApplication::sendEvent(w, &e);
            break;
        }
        case Preedit: {
            QInputMethodEvent e(text, {{QInputMethodEvent::Cursor, static_cast<int>(text.size()), 1, {}}});
            QApplication::sendEvent(w, &e);
            break;
        }
        }
    }
};
Act Type(const QString& text) { return {Act::Type, text}; }
Act Key(Qt::Key key, Qt::KeyboardModifiers mods = {}) { return {Act::Key, {}, key, mods}; }
Act Commit(const QString& text, int from = 0, int length = 0) { return {Act::Commit, text, Qt::Key_unknown, {}, from, length}; }
Act Preedit(const QString& text) { return {Act::Preedit, text}; }

struct Case {
    const char* name;
    QString text;
    int anchor, caret;  // in UTF-16 units, as the peer counts
    std::vector<Act> acts;
    // Where the view differs from QPlainTextEdit on purpose: the text it
    // leaves, and its caret in bytes. Empty: as the peer.
    QString expected;
    std::uint64_t expectedCaret = 0;
};

// Two records: a key word in bytes 1-16 (a Cyrillic one takes 12 of them
// with six letters), scores at bytes 31, 34 and 37.
const QString kRecord = "Иванов    Volkov        7  8  9\nPetrov          Vilkovo       1  2  3\n";

std::vector<Case> Cases() {
    return {
        {"over Latin", "abcde\nfgh", 1, 1, {Type("XY")}},
        {"over Cyrillic: both bytes of a letter", "ЖЖЖЖ 12\n", 1, 1, {Type("5a")}},
        {"a Cyrillic letter over Latin", "abc\n", 0, 0, {Type("Жж")}},
        {"a digit over a score", kRecord, 27, 27, {Type("4")}},
        {"over the first field's Cyrillic", kRecord, 0, 0, {Type("Sidorov")}},
        {"at the line's end: inserted", "ab\ncd", 2, 2, {Type("xyz")}},
        {"on past the line's end", "ab\ncd", 1, 1, {Type("xyz")}},
        {"at the text's end", "ab", 2, 2, {Type("c")}},
        {"over a selection, then over the text", "abcdef", 1, 3, {Type("ZQ")}},
        {"over a selection backwards", "abcdef", 4, 1, {Type("Z")}},
        {"over a selection across lines", "ab\ncd\nef", 1, 4, {Type("Z")}},
        {"Backspace takes the character before", "abcdef", 3, 3, {Key(Qt::Key_Backspace), Type("x")}},
        {"Delete takes the character after", "abcdef", 1, 1, {Key(Qt::Key_Delete), Type("x")}},
        {"Return breaks the line, replacing nothing", "abcdef", 2, 2, {Key(Qt::Key_Return), Type("x")}},
        {"a paste inserts", "abcdef", 1, 1, {Key(Qt::Key_V, Qt::ControlModifier), Type("x")}},
        {"a paste over a selection replaces it", "abcdef", 1, 4, {Key(Qt::Key_V, Qt::ControlModifier)}},
        {"over a combining mark and an emoji", "e\u0301x 😀y", 0, 0, {Type("1"), Key(Qt::Key_Right), Key(Qt::Key_Right), Type("2")}},
        {"over a tab", "a\tb", 1, 1, {Type("x")}},
        {"a moved caret types over where it is", "abcdef\nghij", 0, 0, {Type("1"), Key(Qt::Key_Down), Type("2"), Key(Qt::Key_End), Type("3")}},
        // An input method: its replacement is what QPlainTextEdit replaces;
        // a pre-edit replaces nothing until it is committed.
        {"a commit replacing the character before", "abcdef", 2, 2, {Commit("R", -1, 1)}},
        {"a commit over a selection", "abcdef", 1, 3, {Commit("Z")}},
        {"a pre-edit replaces nothing", "abcdef", 2, 2, {Preedit("pp")}},
        {"a commit at the line's end", "ab\ncd", 2, 2, {Commit("xy")}},
        // A plain commit types over as keys do; QPlainTextEdit inserts it.
        {"a commit types over", "abcdef", 1, 1, {Commit("XY")}, "aXYdef", 3},
        {"a commit over a Cyrillic letter", "ЖЖЖ", 1, 1, {Commit("5")}, "Ж5Ж", 3},
        {"a pre-edit, then its commit", "abcdef", 2, 2, {Preedit("p"), Preedit("pq"), Commit("Q")}, "abQdef", 3},
    };
}

}  // namespace

class OverwriteTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TextView> v_;

    std::string Text() const { return v_->document().Text(0, v_->document().Size()); }
    void Load(const QString& text) {
        v_->document().Load(Utf8(text));
        v_->document().SetModified(false);
        v_->document().ClearHistory();
    }
    static std::uint64_t Bytes(const QString& text, int units) { return static_cast<std::uint64_t>(text.left(units).toUtf8().size()); }

    // The caret's box: as wide as the character it would replace (within a
    // pixel: each rounds its own fractional x), in a pre-edit as wide as
    // what follows its caret; at the line's end a space of the view's font,
    // where QPlainTextEdit measures a space of the application's font.
    void CompareCaretBox(const QPlainTextEdit& peer, const QString& raw) {
        const QTextCursor c = peer.textCursor();
        const bool lineEnd = c.atBlockEnd() && c.block().layout()->preeditAreaText().isEmpty();
        const int width = v_->cursorRect().width();
        if (lineEnd) QCOMPARE(width, 1 + v_->fontMetrics().horizontalAdvance(u' '));
        else QVERIFY2(qAbs(width - peer.cursorRect().width()) <= 1,
                      qPrintable(QString("caret %1 wide, expected %2 (%3)").arg(width).arg(peer.cursorRect().width()).arg(raw)));
    }

private slots:
    void init() {
        // No blinking: the caret is drawn whenever a test looks.
        QGuiApplication::styleHints()->setCursorFlashTime(0);
        v_ = std::make_unique<TextView>();
        v_->setFont(EditorFont());
        v_->resize(600, 300);
        v_->show();
        QVERIFY(QTest::qWaitForWindowExposed(v_.get()));
        v_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(v_.get()));
        v_->setFocus();
    }
    void cleanup() { v_.reset(); }

    void typingOverAsQPlainTextEdit_data() {
        QTest::addColumn<int>("index");
        const std::vector<Case> cases = Cases();
        for (std::size_t i = 0; i < cases.size(); ++i) QTest::newRow(cases[i].name) << static_cast<int>(i);
    }
    void typingOverAsQPlainTextEdit() {
        QFETCH(int, index);
        const Case c = Cases()[static_cast<std::size_t>(index)];
        QPlainTextEdit peer;
        peer.setFont(EditorFont());
        peer.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        peer.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        peer.resize(v_->size());
        peer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&peer));
        peer.setPlainText(c.text);
        peer.setOverwriteMode(true);
        QTextCursor cursor = peer.textCursor();
        cursor.setPosition(c.anchor);
        cursor.setPosition(c.caret, QTextCursor::KeepAnchor);
        peer.setTextCursor(cursor);
        Load(c.text);
        v_->setOverwriteMode(true);
        v_->setSelection(Bytes(c.text, c.anchor), Bytes(c.text, c.caret));

        QGuiApplication::clipboard()->setText("PQ");
        for (const Act& a : c.acts) a.Play(&peer);
        for (const Act& a : c.acts) a.Play(v_.get());

        if (!c.expected.isNull()) {
            QCOMPARE(QString::fromStdString(Text()), c.expected);
            QCOMPARE(v_->cursorPosition(), c.expectedCaret);
            return;
        }
        const QString raw = peer.document()->toRawText().replace(QChar::ParagraphSeparator, u'\n');
        QCOMPARE(QString::fromStdString(Text()), raw);
        QCOMPARE(v_->cursorPosition(), Bytes(raw, peer.textCursor().position()));
        QCOMPARE(v_->anchorPosition(), Bytes(raw, peer.textCursor().anchor()));
        CompareCaretBox(peer, raw);
    }

    // The caret's box at each place of a line, against QPlainTextEdit's, and
    // a thin one again when the mode is off.
    void caretIsAsWideAsTheCharacter() {
        const QString text = "aЖ\t😀W \r\nx";
        QPlainTextEdit peer;
        peer.setFont(EditorFont());
        peer.resize(v_->size());
        peer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&peer));
        peer.setPlainText(text);
        peer.setOverwriteMode(true);
        Load(text);
        v_->setOverwriteMode(true);
        // The CR is no character of QPlainTextEdit's: the view's caret before
        // a CR LF is the line end's.
        for (const int unit : {0, 1, 2, 3, 5, 6, 7, 9}) {
            QTextCursor cursor = peer.textCursor();
            cursor.setPosition(unit <= 7 ? unit : unit - 1);  // no CR in the peer
            peer.setTextCursor(cursor);
            v_->setCursorPosition(Bytes(text, unit));
            CompareCaretBox(peer, text);
        }
        v_->setCursorPosition(Bytes(text, 2));  // a tab: wide
        QVERIFY(v_->cursorRect().width() > 2 * v_->fontMetrics().horizontalAdvance(u'a'));
        v_->setCursorPosition(Bytes(text, 7));  // before the CR
        QCOMPARE(v_->cursorRect().width(), 1 + v_->fontMetrics().horizontalAdvance(u' '));
        v_->setOverwriteMode(false);
        QCOMPARE(v_->cursorRect().width(), 1);
        v_->setCursorPosition(Bytes(text, 1));
        QCOMPARE(v_->cursorRect().width(), 1);
    }

    // The character under the caret is drawn in the base colour on the
    // text's; at the line's end the caret is thin.
    void caretIsDrawnAsABlock() {
        Load("aЖ\n");
        const QColor text = v_->palette().color(QPalette::Active, QPalette::Text);
        const auto textPixels = [this, text](QRect box) {
            const QImage image = v_->viewport()->grab().toImage();
            int n = 0;
            for (int y = box.top(); y <= box.bottom(); ++y)
                for (int x = box.left() + 1; x <= box.right(); ++x) n += QColor(image.pixel(x, y)) == text;
            return static_cast<double>(n) / ((box.width() - 1) * box.height());
        };
        v_->setOverwriteMode(true);
        for (const std::uint64_t at : {0, 1}) {
            v_->setCursorPosition(at);
            QVERIFY(v_->cursorVisibleNow());
            QVERIFY2(textPixels(v_->cursorRect()) > 0.5, "the character under the caret is a block of the text's colour");
        }
        v_->setCursorPosition(3);  // the line's end
        const QRect end = v_->cursorRect();
        QCOMPARE(textPixels(end), 0.0);
        v_->setOverwriteMode(false);
        v_->setCursorPosition(1);
        QVERIFY(textPixels(v_->cursorRect().adjusted(0, 0, v_->fontMetrics().horizontalAdvance(u'Ж'), 0)) < 0.5);
    }

    // Insert toggles the mode, told by a signal; it starts off, and other
    // keys with Insert (Shift+Insert pastes, Ctrl+Insert copies) leave it.
    void insertTogglesTheMode() {
        QVERIFY(!v_->overwriteMode());
        QSignalSpy told(v_.get(), &TextView::overwriteModeChanged);
        QTest::keyClick(v_.get(), Qt::Key_Insert);
        QVERIFY(v_->overwriteMode());
        QTest::keyClick(v_.get(), Qt::Key_Insert, Qt::ControlModifier);
        QVERIFY(v_->overwriteMode());
        QTest::keyClick(v_.get(), Qt::Key_Insert);
        QVERIFY(!v_->overwriteMode());
        QCOMPARE(told.size(), 2);
        QCOMPARE(told[0][0].toBool(), true);
        QCOMPARE(told[1][0].toBool(), false);
        v_->setOverwriteMode(false);  // no change: not told
        QCOMPARE(told.size(), 2);
        // Kept when the view is given another document, as a property of the view.
        v_->setOverwriteMode(true);
        doc::Document other;
        other.Load("xyz");
        v_->setDocument(&other);
        QVERIFY(v_->overwriteMode());
        QTest::keyClick(v_.get(), Qt::Key_Q);
        QCOMPARE(other.Text(0, other.Size()), "qyz");
        v_->setDocument(nullptr);
        // A read-only view keeps the key from toggling, as it types nothing.
        v_->setReadOnly(true);
        QTest::keyClick(v_.get(), Qt::Key_Insert);
        QVERIFY(v_->overwriteMode());
    }

    // A run of typing over the text is one undo step, back to the text
    // before the run; QPlainTextEdit takes two steps a character (its
    // removal and its insert), through texts the user never saw.
    void aRunIsOneUndoStep_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("caret");  // bytes
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("undos");  // to the text before
        QTest::addRow("over Latin") << "abcdef" << 1 << "123" << "a123ef" << 1;
        QTest::addRow("over Cyrillic") << "ЖЖЖЖ" << 2 << "12" << "Ж12Ж" << 1;
        QTest::addRow("on past the line's end") << "abc\nd" << 1 << "1234" << "a1234\nd" << 1;
        QTest::addRow("a score of a record") << kRecord << 33 << "5" << QString(kRecord).replace(27, 1, "5") << 1;
    }
    void aRunIsOneUndoStep() {
        QFETCH(QString, text);
        QFETCH(int, caret);
        QFETCH(QString, typed);
        QFETCH(QString, after);
        QFETCH(int, undos);
        Load(text);
        v_->setOverwriteMode(true);
        v_->setCursorPosition(static_cast<std::uint64_t>(caret));
        Type(typed).Play(v_.get());
        QCOMPARE(QString::fromStdString(Text()), after);
        for (int i = 0; i < undos; ++i) v_->undo();
        QCOMPARE(QString::fromStdString(Text()), text);
        QVERIFY(!v_->document().CanUndo());
        v_->redo();
        QCOMPARE(QString::fromStdString(Text()), after);
        QCOMPARE(v_->cursorPosition(), static_cast<std::uint64_t>(caret) + Utf8(typed).size());
    }

    // A run ends where typing leaves off: a move away and back, a Delete.
    void aMoveOrADeleteEndsTheRun() {
        Load("abcdef");
        v_->setOverwriteMode(true);
        Type("1").Play(v_.get());
        QTest::keyClick(v_.get(), Qt::Key_Right);
        Type("2").Play(v_.get());  // over c: not behind the run
        QTest::keyClick(v_.get(), Qt::Key_Delete);
        Type("3").Play(v_.get());
        QCOMPARE(QString::fromStdString(Text()), "1b23f");
        for (const char* before : {"1b2ef", "1b2def", "1bcdef", "abcdef"}) {
            v_->undo();
            QCOMPARE(QString::fromStdString(Text()), QString(before));
        }
    }
};

QTEST_MAIN(OverwriteTest)
#include "tst_overwrite.moc"
