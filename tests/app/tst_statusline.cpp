// The status line at the window's foot, read as a screen reader reads it
// (the accessible name of the window's status bar): where the caret stands
// in bytes, the field under it, and that it follows whoever moves the caret;
// and F8 and Shift+F8 through the lines the sort would reject.
#include <QAccessible>
#include <QStatusBar>
#include <QTest>

#include "app/findbar.h"
#include "app/statusline.h"
#include "core/document.h"
#include "windowfixture.h"

namespace {

QByteArray Record(const QByteArray& name, const QByteArray& key, const QByteArray& scores) {
    return name.leftJustified(16, ' ') + key.leftJustified(14, ' ') + scores;
}
const QByteArray kGood = Record("Ivanov", "Volkov", "1  2  3");
QByteArray Bad(char c) { return Record("Petrov", "Petrov", QByteArray("1  ") + c + "  3"); }
const QString kInvalid = QStringLiteral("\"o\" is an invalid integer");

}  // namespace

class StatusLineTest : public WindowFixture {
    Q_OBJECT

    void Load(const QByteArray& text) {
        Put("in.txt", text);
        Open("in.txt");
        w_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w_));
        w_->Memo1->setFocus();
    }
    // What the bar says to assistive technology, once the events in hand
    // (the coalesced update among them) are done.
    QString Spoken() const {
        QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(w_->statusBar());
        return bar ? bar->text(QAccessible::Name) : QStringLiteral("<none>");
    }
    static QString Place(int line, int lines, int byte) {
        return QStringLiteral("Строка %1 из %2, байт %3").arg(line).arg(lines).arg(byte);
    }
    // The bar's words for the view's caret as it stands, for the cases where
    // what moved it, not where, is the point.
    QString PlaceOfCaret() const {
        const doc::Document& d = w_->Memo1->document();
        const std::uint64_t pos = w_->Memo1->cursorPosition(), line = d.LineOf(pos);
        return Place(static_cast<int>(line + 1), static_cast<int>(d.BlockCount()),
                     static_cast<int>(pos - d.LineStart(line) + 1));
    }

private slots:
    void init() { SetUpWindow(); }
    void cleanup() { TearDownWindow(); }

    void isTheWindowsAccessibleStatusBar() {
        QCOMPARE(w_->statusBar(), static_cast<QStatusBar*>(w_->StatusLine1));
        QVERIFY(w_->StatusLine1->isVisible());
        QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(w_->statusBar());
        QVERIFY(bar);
        QCOMPARE(bar->role(), QAccessible::StatusBar);
        QTRY_COMPARE_WITH_TIMEOUT(Spoken(), Place(1, 1, 1), 60000);
        w_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w_));
        // Below the find bar, which opens above it.
        QTest::keyClick(w_->Memo1, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(w_->FindBar1->isVisible());
        QVERIFY(w_->FindBar1->mapTo(w_, QPoint(0, 0)).y() < w_->StatusLine1->mapTo(w_, QPoint(0, 0)).y());
    }

    // Each case: the file, the selection (anchor, caret; -1: the text's end)
    // and what the bar says.
    void saysWhereTheCaretIs_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("anchor");
        QTest::addColumn<int>("caret");
        QTest::addColumn<QString>("said");
        // 37 bytes and its break, a Cyrillic name of 12 bytes, a line that
        // stops before the first score, and the empty line after the break.
        const QByteArray file = kGood + "\r\n" + Record("Волков", "Petrov", "4  o  6") + "\r\n" +
                                Record("Short", "Sidorov", "").left(30) + "\r\n";
        const int second = 38, third = 76;
        QTest::newRow("the start") << file << 0 << 0 << Place(1, 4, 1);
        QTest::newRow("the name") << file << 5 << 5 << Place(1, 4, 6);
        QTest::newRow("the key word's first byte") << file << 16 << 16 << Place(1, 4, 17) + " · ключевое слово";
        QTest::newRow("the key word's last byte") << file << 21 << 21 << Place(1, 4, 22) + " · ключевое слово";
        QTest::newRow("behind the key word") << file << 22 << 22 << Place(1, 4, 23);
        QTest::newRow("score 1") << file << 30 << 30 << Place(1, 4, 31) + " · оценка 1";
        QTest::newRow("between the scores") << file << 31 << 31 << Place(1, 4, 32);
        QTest::newRow("score 2") << file << 33 << 33 << Place(1, 4, 34) + " · оценка 2";
        QTest::newRow("score 3") << file << 36 << 36 << Place(1, 4, 37) + " · оценка 3";
        QTest::newRow("the line's end") << file << 37 << 37 << Place(1, 4, 38);
        QTest::newRow("a Cyrillic name shifts the bytes") << file << second + 12 << second + 12 << Place(2, 4, 13);
        QTest::newRow("its key word, in bytes") << file << second + 16 << second + 16 << Place(2, 4, 17) + " · ключевое слово";
        QTest::newRow("a score the sort rejects") << file << second + 33 << second + 33
                                                  << Place(2, 4, 34) + " · оценка 2 · " + kInvalid;
        QTest::newRow("a line that stops before score 1") << file << third + 30 << third + 30
                                                          << Place(3, 4, 31) + " · оценка 1 · \"\" is an invalid integer";
        QTest::newRow("the line after the final break") << file << -1 << -1 << Place(4, 4, 1);
        QTest::newRow("a selection, in bytes") << file << second << second + 12 << Place(2, 4, 13) + " · выделено: 12 байт";
        QTest::newRow("a selection backwards") << file << 33 << 30
                                               << Place(1, 4, 31) + " · оценка 1 · выделено: 3 байт";
        QTest::newRow("a selection across the break") << file << 37 << second << Place(2, 4, 1) + " · выделено: 1 байт";
        // No record file: no field, whatever the byte.
        const QByteArray prose = "A line of prose, not a record file at all\r\nsecond";
        QTest::newRow("no record file") << prose << 30 << 30 << Place(1, 2, 31);
    }
    void saysWhereTheCaretIs() {
        QFETCH(QByteArray, file);
        QFETCH(int, anchor);
        QFETCH(int, caret);
        QFETCH(QString, said);
        Load(file);
        const std::uint64_t end = w_->Memo1->document().Size();
        w_->Memo1->setSelection(anchor < 0 ? end : std::uint64_t(anchor), caret < 0 ? end : std::uint64_t(caret));
        QTRY_COMPARE_WITH_TIMEOUT(Spoken(), said, 60000);
        QCOMPARE(w_->StatusLine1->text(), said);
    }

    // Whoever moves the caret or changes the lines: a load, Выбор по маске,
    // undo, a recovered text, a failed sort, keys.
    void followsWhoeverMovesTheCaret() {
        Load(kGood + "\r\n" + kGood + "\r\n" + Bad('o') + "\r\n");
        w_->Memo1->setCursorPosition(w_->Memo1->document().LineStart(2) + 30);
        QTRY_COMPARE_WITH_TIMEOUT(Spoken(), Place(3, 4, 31) + " · оценка 1", 60000);
        QTest::keyClick(w_->Memo1, Qt::Key_Right);
        QTest::keyClick(w_->Memo1, Qt::Key_Right);
        QTest::keyClick(w_->Memo1, Qt::Key_Right);
        QTRY_COMPARE_WITH_TIMEOUT(Spoken(), Place(3, 4, 34) + " · оценка 2 · " + kInvalid, 60000);

        // A failed sort selects the bad line: its number shows.
        dialogs_->File(Path("out.txt")).Error(Err::Ok);
        w_->MenuItem6->trigger();
        dialogs_->log.clear();
        QTRY_COMPARE_WITH_TIMEOUT(Spoken(), Place(3, 4, 1) + " · выделено: 37 байт", 60000);

        // Another file, shorter.
        Put("two.txt", "one\ntwo");
        Open("two.txt");
        QTRY_COMPARE_WITH_TIMEOUT(Spoken(), Place(1, 2, 1), 60000);

        // Выбор по маске over the first file: two lines and the empty one.
        Open("in.txt");
        dialogs_->Input(QStringLiteral("Volkov"));
        w_->MenuItem7->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(Spoken(), PlaceOfCaret(), 60000);
        QVERIFY2(Spoken().contains(" из 3, "), qPrintable(Spoken()));

        // Typed, then undone: the line count goes back too.
        w_->Memo1->setCursorPosition(0);
        QTest::keyClick(w_->Memo1, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(Spoken(), Place(2, 4, 1), 60000);
        QTest::keyClick(w_->Memo1, Qt::Key_Z, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(Spoken(), Place(1, 3, 1), 60000);

        // Lines added behind the caret, which stays: the count follows.
        w_->Lines.Text().Insert(w_->Memo1->document().Size(), "\nmore\nlines");
        QTRY_COMPARE_WITH_TIMEOUT(Spoken(), Place(1, 5, 1), 60000);

        // A recovered text comes as the journal gives it: in place of the
        // whole text.
        doc::Document recovered;
        recovered.Load("a\r\nb\r\nc\r\nd\r\ne");
        w_->Memo1->setCursorPosition(5);
        w_->Lines.Text().TakeText(recovered);
        QTRY_COMPARE_WITH_TIMEOUT(Spoken(), Place(1, 5, 1), 60000);
    }

    // ЗАМ while typing overwrites: Insert in the editor turns it on and off.
    void saysWhenTypingOverwrites() {
        Load(kGood);
        w_->Memo1->setCursorPosition(30);
        QTRY_COMPARE_WITH_TIMEOUT(Spoken(), Place(1, 1, 31) + " · оценка 1", 60000);
        QTest::keyClick(w_->Memo1, Qt::Key_Insert);
        QTRY_COMPARE_WITH_TIMEOUT(Spoken(), Place(1, 1, 31) + " · оценка 1 · ЗАМ", 60000);
        w_->Memo1->setSelection(29, 30);
        QTRY_COMPARE_WITH_TIMEOUT(Spoken(), Place(1, 1, 31) + " · оценка 1 · выделено: 1 байт · ЗАМ", 60000);
        QTest::keyClick(w_->Memo1, Qt::Key_Insert);
        QTRY_COMPARE_WITH_TIMEOUT(Spoken(), Place(1, 1, 31) + " · оценка 1 · выделено: 1 байт", 60000);
    }

    // Each case: the file, the caret, the keys ('n': F8, 'p': Shift+F8), the
    // selection then (-1: the text's end; the caret at its start, on the
    // rejected byte) and the note the bar ends with.
    void f8GoesThroughTheRejectedLines_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("caret");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<QString>("note");
        const QByteArray g = kGood + "\n", b = Bad('o') + "\n";
        const int line = 38;  // bytes of a record and its break
        const QString one = "ошибка 1 из 1: " + kInvalid;
        QTest::newRow("none") << g + g << 5 << "n" << 5 << 5 << "ошибок нет";
        QTest::newRow("none, backwards") << g + g << 5 << "p" << 5 << 5 << "ошибок нет";
        QTest::newRow("one, after the caret") << g + b + g << 0 << "n" << line + 33 << line + 34 << one;
        QTest::newRow("at the first line, the caret before it") << b + g + g << 0 << "n" << 33 << 34 << one;
        QTest::newRow("at the last line") << g + g + b << 0 << "n" << 2 * line + 33 << 2 * line + 34 << one;
        QTest::newRow("the last line without a break") << g + g + Bad('x') << 0 << "n" << 2 * line + 33 << 2 * line + 34
                                                        << "ошибка 1 из 1: \"x\" is an invalid integer";
        QTest::newRow("a short line: the caret at its end") << g + "Short line\n" + g << 0 << "n" << line + 10 << line + 10
                                                            << "ошибка 1 из 1: \"\" is an invalid integer";
        QTest::newRow("an empty last line after two breaks") << g + g + "\n" << 0 << "n" << 2 * line << 2 * line
                                                             << "ошибка 1 из 1: \"\" is an invalid integer";
        QTest::newRow("no line after a single final break") << g + g << 0 << "n" << 0 << 0 << "ошибок нет";
        QTest::newRow("F8 again goes on") << b + g + b << 0 << "nn" << 2 * line + 33 << 2 * line + 34
                                          << "ошибка 2 из 2: " + kInvalid;
        QTest::newRow("past the last wraps") << b + g + b << 0 << "nnn" << 33 << 34
                                             << "Поиск продолжен с начала · ошибка 1 из 2: " + kInvalid;
        QTest::newRow("the only one again wraps to itself") << g + b << 0 << "nn" << line + 33 << line + 34
                                                            << "Поиск продолжен с начала · " + one;
        QTest::newRow("Shift+F8, the previous") << b + g + b << 3 * line << "p" << 2 * line + 33 << 2 * line + 34
                                                << "ошибка 2 из 2: " + kInvalid;
        QTest::newRow("Shift+F8 after F8 comes back") << b + b + g << 0 << "nnp" << 33 << 34 << "ошибка 1 из 2: " + kInvalid;
        QTest::newRow("Shift+F8 before the first wraps") << g + b + g << 0 << "p" << line + 33 << line + 34
                                                         << "Поиск продолжен с конца · " + one;
        QTest::newRow("the caret's own line, behind the caret") << g + b << line + 35 << "p" << line + 33 << line + 34 << one;
        QTest::newRow("the caret's own line, before the caret, forward") << g + b << line + 35 << "n" << line + 33 << line + 34
                                                                         << "Поиск продолжен с начала · " + one;
        // The character holding the rejected byte, all of it.
        QTest::newRow("a two-byte character at the score") << g + Record("Волков", "Petrov", "Ж  2  3") + "\n" << 0 << "n"
                                                           << line + 30 << line + 32
                                                           << QString::fromStdString("ошибка 1 из 1: \"\xD0\" is an invalid integer");
    }
    void f8GoesThroughTheRejectedLines() {
        QFETCH(QByteArray, file);
        QFETCH(int, caret);
        QFETCH(QString, keys);
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(QString, note);
        Load(file);
        w_->Memo1->setCursorPosition(std::uint64_t(caret));
        for (const QChar k : keys)
            QTest::keyClick(w_->Memo1, Qt::Key_F8, k == 'p' ? Qt::ShiftModifier : Qt::NoModifier);
        const std::uint64_t end = w_->Memo1->document().Size();
        QCOMPARE(w_->Memo1->selectionStart(), from < 0 ? end : std::uint64_t(from));
        QCOMPARE(w_->Memo1->selectionEnd(), to < 0 ? end : std::uint64_t(to));
        QCOMPARE(w_->Memo1->cursorPosition(), w_->Memo1->selectionStart());
        QTRY_VERIFY_WITH_TIMEOUT(Spoken().endsWith(" · " + note), 60000);
        QVERIFY2(Spoken().startsWith(PlaceOfCaret()), qPrintable(Spoken()));
        // Only selects: the text and its history stay.
        QCOMPARE(Text(), QByteArray(file).replace("\n", "\r\n"));
        QVERIFY(!w_->Lines.Modified());
        // The next move forgets the note.
        w_->Memo1->setCursorPosition(w_->Memo1->cursorPosition() == 0 ? 1 : 0);
        QTRY_VERIFY_WITH_TIMEOUT(!Spoken().contains(note), 60000);
    }

    // A digit typed over the selected bad byte fixes the line: the count
    // follows the edit.
    void f8CountsWhatWasEdited() {
        const QByteArray g = kGood + "\n";
        Load(g + Bad('o') + "\n" + Bad('?') + "\n");
        QTest::keyClick(w_->Memo1, Qt::Key_F8);
        QTRY_VERIFY_WITH_TIMEOUT(Spoken().endsWith("ошибка 1 из 2: " + kInvalid), 60000);
        QTest::keyClicks(w_->Memo1, "5");
        QTest::keyClick(w_->Memo1, Qt::Key_F8);
        QTRY_VERIFY_WITH_TIMEOUT(Spoken().endsWith("ошибка 1 из 1: \"?\" is an invalid integer"), 60000);
        QCOMPARE(w_->Memo1->selectionStart(), std::uint64_t(2 * 38 + 33));
        QTest::keyClicks(w_->Memo1, "7");
        QTest::keyClick(w_->Memo1, Qt::Key_F8, Qt::ShiftModifier);
        QTRY_VERIFY_WITH_TIMEOUT(Spoken().endsWith("ошибок нет"), 60000);
        QCOMPARE(Text(), kGood + "\r\n" + Bad('5') + "\r\n" + Bad('7') + "\r\n");
        // A line broken in two: both halves stop short.
        w_->Memo1->setCursorPosition(38 + 20);
        QTest::keyClick(w_->Memo1, Qt::Key_Return);
        QTest::keyClick(w_->Memo1, Qt::Key_F8, Qt::ShiftModifier);
        QTRY_VERIFY_WITH_TIMEOUT(Spoken().endsWith("ошибка 1 из 2: \"\" is an invalid integer"), 60000);
        QCOMPARE(w_->Memo1->cursorPosition(), std::uint64_t(38 + 20));
    }

    // A million records, the bad one near the end: a long count, as a long
    // search, under the busy cursor with its progress; Cancel leaves the
    // caret where it was.
    void f8OverAMillionRecords() {
        constexpr int kLines = 1000000, kBad = kLines - 7;
        QByteArray file;
        file.reserve(qsizetype(kLines) * 39);
        for (int i = 0; i < kLines; ++i) file += (i == kBad ? Bad('o') : kGood) + "\r\n";
        Load(file);
        file.clear();
        dialogs_->progressLabels.clear();
        w_->Memo1->setCursorPosition(5);
        int reports = 0;
        dialogs_->onProgress = [&](const QString&, std::uint64_t, std::uint64_t) { return ++reports < 3; };
        QTest::keyClick(w_->Memo1, Qt::Key_F8);
        QCOMPARE(dialogs_->progressLabels, QStringList{"Поиск"});
        QCOMPARE(w_->Memo1->cursorPosition(), std::uint64_t(5));
        QVERIFY(!w_->Memo1->hasSelection());
        dialogs_->onProgress = {};
        QTest::keyClick(w_->Memo1, Qt::Key_F8);
        const std::uint64_t start = w_->Memo1->document().LineStart(kBad);
        QCOMPARE(w_->Memo1->selectionEnd(), start + 34);
        QCOMPARE(w_->Memo1->cursorPosition(), start + 33);
        QTRY_COMPARE_WITH_TIMEOUT(Spoken(), Place(kBad + 1, kLines + 1, 34) + " · оценка 2 · " + kInvalid +
                                                " · выделено: 1 байт · ошибка 1 из 1: " + kInvalid,
                                  60000);
        // In view, not at an edge.
        const QRect caret = w_->Memo1->cursorRect();
        const int height = w_->Memo1->viewport()->height();
        QVERIFY2(caret.top() > height / 4 && caret.bottom() < height * 3 / 4,
                 qPrintable(QString("caret at %1..%2 of %3").arg(caret.top()).arg(caret.bottom()).arg(height)));
    }
};

QTEST_MAIN(StatusLineTest)
#include "tst_statusline.moc"
