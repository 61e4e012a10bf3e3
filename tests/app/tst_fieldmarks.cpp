// The record fields marked on screen: where the tints and the error marks
// fall on the rendered viewport, the message a mark's tooltip shows, and that
// the marks leave the text's layout and the caret where they were.
#include <QHelpEvent>
#include <QTest>
#include <QToolTip>
#include <memory>
#include <string>
#include <vector>

#include "app/textview.h"
#include "editorfont.h"

namespace {

// A record line: 16 bytes, the key word and its space, then the three score
// digits at bytes 31, 34 and 37 (counted from 1).
std::string Record(const std::string& key, char a, char b, char c) {
    std::string line = "2024-01-01 12:00" + key + ' ';
    line.resize(30, '.');
    return line + a + ".." + b + ".." + c + " done";
}

const std::string kValid = Record("alpha", '1', '2', '3');
const std::string kLetter = Record("beta", '4', 'o', '6');
// Two-byte letters before byte 31: the digits stand further on, and byte 31
// is the second half of a letter.
const std::string kCyrillic = "2024-01-01 12:00Петров Иван 1 2 3";
const std::string kShort = "2024-01-01 12:00gamma ";  // stops before byte 31

bool Reddish(QColor c) { return c.red() > 150 && c.green() < 120 && c.blue() < 120; }

}  // namespace

class FieldMarksTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TextView> v_;

    std::unique_ptr<TextView> NewView() {
        auto v = std::make_unique<TextView>();
        v->setFont(EditorFont());
        v->resize(900, 400);
        v->show();
        return v;
    }
    void Load(TextView& v, const std::string& text) {
        v.document().Load(text);
        v.document().ClearHistory();
    }
    // Where byte `at` of the text is drawn: its character's cell, from its
    // caret position to the next character's.
    QRect Cell(std::uint64_t at) const {
        while (at > 0 && (static_cast<unsigned char>(v_->document().ByteAt(at)) & 0xC0) == 0x80) --at;
        std::uint64_t next = at + 1;
        while (next < v_->document().Size() && (static_cast<unsigned char>(v_->document().ByteAt(next)) & 0xC0) == 0x80) ++next;
        const QRect a = v_->cursorRect(at), b = v_->cursorRect(next);
        return QRect(QPoint(a.left(), a.top()), QPoint(b.left() - 1, a.bottom()));
    }
    QRect EndOf(std::uint64_t line) const {
        const std::uint64_t end = v_->document().LineStart(line) + v_->document().LineLength(line);
        const QRect a = v_->cursorRect(end);
        return QRect(a.left() + 1, a.top(), a.height() / 2, a.height());
    }
    std::uint64_t Byte(std::uint64_t line, std::uint64_t position) const {  // position counted from 1
        return v_->document().LineStart(line) + position - 1;
    }

private slots:
    void init() {
        v_ = NewView();
        QVERIFY(QTest::qWaitForWindowExposed(v_.get()));
        v_->clearFocus();  // no caret to blink into the pictures
    }
    void cleanup() { v_.reset(); }

    // Each line on its own, then its marks: the tint of the key word and of
    // a valid score's character; a rejected score's red wave under its
    // character, or behind the line's end, and its message.
    void marksWhereTheFieldsAre_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("keyPosition");   // a byte of the key word, from 1 (0: none)
        QTest::addColumn<int>("validScore");    // a score position holding a digit (0: none)
        QTest::addColumn<int>("errorScore");    // a score position the sort rejects (0: none; -1: behind the end)
        QTest::addColumn<QString>("message");
        QTest::newRow("valid record") << QByteArray::fromStdString(kValid) << 18 << 34 << 0 << QString();
        QTest::newRow("letter for a digit") << QByteArray::fromStdString(kLetter) << 17 << 31 << 34
                                            << QStringLiteral("\"o\" is an invalid integer");
        QTest::newRow("Cyrillic name") << QByteArray::fromStdString(kCyrillic) << 20 << 0 << 31
                                       << QStringLiteral("\"\uFFFD\" is an invalid integer");
        QTest::newRow("short line") << QByteArray::fromStdString(kShort) << 19 << 0 << -1
                                    << QStringLiteral("\"\" is an invalid integer");
    }
    void marksWhereTheFieldsAre() {
        QFETCH(QByteArray, line);
        QFETCH(int, keyPosition);
        QFETCH(int, validScore);
        QFETCH(int, errorScore);
        QFETCH(QString, message);
        // The first line makes it a record file whatever the line under test.
        Load(*v_, kValid + '\n' + line.toStdString() + "\nplain words here, not a record at all");
        QVERIFY(v_->fieldMarksShown());
        const QImage image = v_->viewport()->grab().toImage();
        const QColor paper = v_->palette().color(QPalette::Inactive, QPalette::Base);
        // A tint shows in the cell's top row, above the letters' ink.
        const auto tinted = [&](const QRect& cell) {
            const QColor c = image.pixelColor(cell.center().x(), cell.top() + 1);
            return c != paper && !Reddish(c);
        };
        const auto waved = [&](const QRect& cell) {
            for (int y = cell.bottom() - 5; y <= cell.bottom(); ++y)
                for (int x = cell.left(); x <= cell.right(); ++x)
                    if (Reddish(image.pixelColor(x, y))) return true;
            return false;
        };
        QVERIFY(!tinted(Cell(Byte(1, 1))));
        QVERIFY(!tinted(Cell(Byte(1, 16))));
        QVERIFY(!tinted(Cell(Byte(2, 1))));  // a line of words: no fields
        QVERIFY(!waved(Cell(Byte(2, 1))));
        if (keyPosition) QVERIFY(tinted(Cell(Byte(1, static_cast<std::uint64_t>(keyPosition)))));
        if (validScore) {
            QVERIFY(tinted(Cell(Byte(1, static_cast<std::uint64_t>(validScore)))));
            QVERIFY(!waved(Cell(Byte(1, static_cast<std::uint64_t>(validScore)))));
        }
        if (errorScore == 0) {
            QCOMPARE(v_->fieldTipAt(Cell(Byte(1, 31)).center()), std::nullopt);
            return;
        }
        const QRect error = errorScore > 0 ? Cell(Byte(1, static_cast<std::uint64_t>(errorScore))) : EndOf(1);
        QVERIFY(waved(error));
        QCOMPARE(v_->fieldTipAt(error.center()), std::optional<QString>(message));
        QCOMPARE(v_->fieldTipAt(Cell(Byte(1, 1)).center()), std::nullopt);
        // The tooltip itself, as a hover asks for it.
        QHelpEvent help(QEvent::ToolTip, error.center(), v_->viewport()->mapToGlobal(error.center()));
        QCoreApplication::sendEvent(v_->viewport(), &help);
        QTRY_COMPARE(QToolTip::text(), message);
        QToolTip::hideText();
    }

    void noMarksInAFileOfWords() {
        Load(*v_, "Dear friend,\nthe weather here is fine and the sea is warm.\nYours, Ann");
        QVERIFY(!v_->fieldMarksShown());
        QCOMPARE(v_->fieldTipAt(Cell(Byte(1, 31)).center()), std::nullopt);
        // A record file loaded over it is marked.
        Load(*v_, kLetter);
        QVERIFY(v_->fieldMarksShown());
    }

    // The same text with the marks and without: every caret rectangle and
    // every row the same, the caret included.
    void marksLeaveTheLayoutAlone() {
        const std::string text = kValid + '\n' + kLetter + '\n' + kCyrillic + '\n' + kShort + '\n';
        qputenv("PROJECT1_NO_FIELD_MARKS", "1");
        std::unique_ptr<TextView> plain = NewView();
        qunsetenv("PROJECT1_NO_FIELD_MARKS");
        QVERIFY(QTest::qWaitForWindowExposed(plain.get()));
        Load(*v_, text);
        Load(*plain, text);
        QVERIFY(v_->fieldMarksShown());
        QVERIFY(!plain->fieldMarksShown());
        v_->setCursorPosition(Byte(1, 34));
        plain->setCursorPosition(Byte(1, 34));
        v_->viewport()->grab();
        plain->viewport()->grab();
        for (std::uint64_t at = 0; at <= text.size(); ++at) QCOMPARE(v_->cursorRect(at), plain->cursorRect(at));
        for (std::uint64_t block = 0; block < 5; ++block) QCOMPARE(v_->visualRows(block), plain->visualRows(block));
        QCOMPARE(v_->cursorRect(), plain->cursorRect());
    }
};

QTEST_MAIN(FieldMarksTest)
#include "tst_fieldmarks.moc"
