// The find bar and Ctrl+G through the window, driven by keys: what each
// search selects and notes, where the focus goes, and that finding leaves
// the text, its history and the Modified flag alone.
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "app/findbar.h"
#include "windowfixture.h"

class FindBarTest : public WindowFixture {
    Q_OBJECT

    // Loads text as a file opened through the menu, the caret at `caret`.
    void Load(const QByteArray& text, std::uint64_t caret = 0) {
        Put("find.txt", text);
        Open("find.txt");
        w_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w_));
        w_->Memo1->setFocus();
        w_->Memo1->setCursorPosition(caret);
    }
    QString Selected() const { return w_->Memo1->selectedText(); }
    FindBar* Bar() const { return w_->FindBar1; }

private slots:
    void init() { SetUpWindow(); }
    void cleanup() { TearDownWindow(); }

    // Each case: the text, the caret, what is typed in the field, the keys
    // after it ('n': F3, 'p': Shift+F3, 'e': Enter, 's': Shift+Enter), then
    // the selection (byte offsets) and the bar's note.
    void findsAsTheKeysSay_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("caret");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("matchCase");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<QString>("note");
        const QByteArray abc = "one two one two one\r\n";
        QTest::newRow("typed, from the caret") << abc << 1 << "one" << false << "" << 8 << 11 << "";
        QTest::newRow("F3, the next") << abc << 1 << "one" << false << "n" << 16 << 19 << "";
        QTest::newRow("Enter, the next") << abc << 0 << "two" << false << "e" << 12 << 15 << "";
        QTest::newRow("F3 past the last wraps") << abc << 9 << "one" << false << "n" << 0 << 3 << "Поиск продолжен с начала";
        QTest::newRow("Shift+F3, the previous") << abc << 9 << "one" << false << "p" << 8 << 11 << "";
        QTest::newRow("Shift+Enter before the first wraps") << abc << 0 << "one" << false << "s" << 16 << 19
                                                            << "Поиск продолжен с конца";
        QTest::newRow("case ignored") << QByteArray("Мир мИР МИР") << 2 << "мир" << false << "" << 7 << 13 << "";
        QTest::newRow("case matched") << QByteArray("Мир мИР МИР мир") << 2 << "МИР" << true << "" << 14 << 20 << "";
        QTest::newRow("across a CR LF") << QByteArray("end\r\nstart\r\nend\r\nstop") << 0 << "end\r\nst" << false << "n"
                                        << 10 << 16 << "";
        QTest::newRow("none") << abc << 0 << "three" << false << "" << 0 << 0 << "Не найдено";
    }
    void findsAsTheKeysSay() {
        QFETCH(QByteArray, text);
        QFETCH(int, caret);
        QFETCH(QString, typed);
        QFETCH(bool, matchCase);
        QFETCH(QString, keys);
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(QString, note);
        Load(text, static_cast<std::uint64_t>(caret));
        const bool steps = w_->Memo1->document().CanUndo();
        QTest::keyClick(w_->Memo1, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(Bar()->isVisible());
        QCOMPARE(QApplication::focusWidget(), Bar()->field());
        Bar()->matchCase()->setChecked(matchCase);
        // No key types a break, and QTest types ASCII only: as a paste would.
        if (typed.contains('\n') || typed.toLatin1() != typed.toUtf8()) {
            Bar()->field()->setText(typed);
            emit Bar()->field()->textEdited(typed);
        } else {
            QTest::keyClicks(Bar()->field(), typed);
        }
        for (const QChar k : keys) {
            switch (k.unicode()) {
            case 'n': QTest::keyClick(Bar()->field(), Qt::Key_F3); break;
            case 'p': QTest::keyClick(Bar()->field(), Qt::Key_F3, Qt::ShiftModifier); break;
            case 'e': QTest::keyClick(Bar()->field(), Qt::Key_Return); break;
            case 's': QTest::keyClick(Bar()->field(), Qt::Key_Return, Qt::ShiftModifier); break;
            }
        }
        QCOMPARE(w_->Memo1->selectionStart(), static_cast<std::uint64_t>(from));
        QCOMPARE(w_->Memo1->selectionEnd(), static_cast<std::uint64_t>(to));
        QCOMPARE(Bar()->note(), note);
        // Esc: the editor has the focus back, the match still selected.
        QTest::keyClick(Bar()->field(), Qt::Key_Escape);
        QVERIFY(!Bar()->isVisible());
        QCOMPARE(QApplication::focusWidget(), w_->Memo1);
        QCOMPARE(w_->Memo1->selectionStart(), static_cast<std::uint64_t>(from));
        QCOMPARE(w_->Memo1->selectionEnd(), static_cast<std::uint64_t>(to));
        QCOMPARE(Text(), text);
        QVERIFY(!w_->Lines.Modified());
        QCOMPARE(w_->Memo1->document().CanUndo(), steps);
        QCOMPARE(dialogs_->log, QStringList());
    }

    // Ctrl+F takes a selection within one line as the text to find; F3 from
    // the editor finds on with it.
    void ctrlFTakesTheSelection() {
        Load("alpha beta\r\nbeta alpha\r\n");
        w_->Memo1->setSelection(6, 10);
        QTest::keyClick(w_->Memo1, Qt::Key_F, Qt::ControlModifier);
        QCOMPARE(Bar()->field()->text(), QString("beta"));
        QCOMPARE(Bar()->field()->selectedText(), QString("beta"));
        QTest::keyClick(Bar()->field(), Qt::Key_Escape);
        QTest::keyClick(w_->Memo1, Qt::Key_F3);
        QCOMPARE(Selected(), QString("beta"));
        QCOMPARE(w_->Memo1->selectionStart(), std::uint64_t{11});
        // A selection over a break is not taken: the field keeps its text.
        w_->Memo1->setSelection(0, 14);
        QTest::keyClick(w_->Memo1, Qt::Key_F, Qt::ControlModifier);
        QCOMPARE(Bar()->field()->text(), QString("beta"));
    }

    // F3 in the editor with the bar closed shows it again for its note,
    // leaving the focus in the editor, where Esc closes it.
    void f3ShowsTheClosedBar() {
        Load("one two one\r\n");
        QTest::keyClick(w_->Memo1, Qt::Key_F, Qt::ControlModifier);
        QTest::keyClicks(Bar()->field(), "one");
        QTest::keyClick(Bar()->field(), Qt::Key_Escape);
        QVERIFY(!Bar()->isVisible());
        QTest::keyClick(w_->Memo1, Qt::Key_F3);
        QCOMPARE(w_->Memo1->selectionStart(), std::uint64_t{8});
        QTest::keyClick(w_->Memo1, Qt::Key_F3);
        QCOMPARE(w_->Memo1->selectionStart(), std::uint64_t{0});
        QVERIFY(Bar()->isVisible());
        QCOMPARE(Bar()->note(), QString("Поиск продолжен с начала"));
        QCOMPARE(QApplication::focusWidget(), w_->Memo1);
        QTest::keyClick(w_->Memo1, Qt::Key_Escape);
        QVERIFY(!Bar()->isVisible());
        QCOMPARE(QApplication::focusWidget(), w_->Memo1);
        QCOMPARE(w_->Memo1->selectionStart(), std::uint64_t{0});
        QCOMPARE(w_->Memo1->selectionEnd(), std::uint64_t{3});
    }

    // Ctrl+G: the caret at the start of the line asked for, from 1 to the
    // number of lines; a number past the last is refused by the box.
    void ctrlGGoesToTheLine_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("caret");
        QTest::newRow("first") << 1 << 0;
        QTest::newRow("last") << 300 << 299 * 6;
        QTest::newRow("past the last") << 301 << 5;
    }
    void ctrlGGoesToTheLine() {
        QFETCH(int, answer);
        QFETCH(int, caret);
        QByteArray text;
        for (int i = 0; i < 300; ++i) text += QByteArray::number(10000 + i) + (i < 299 ? "\n" : "");
        Load(text, 5);
        dialogs_->Integer(answer);
        QTest::keyClick(w_->Memo1, Qt::Key_G, Qt::ControlModifier);
        QCOMPARE(dialogs_->log, QStringList({"integer: Перейти к строке|Номер строки (1–300):|1|1..300"}));
        QCOMPARE(w_->Memo1->cursorPosition(), static_cast<std::uint64_t>(caret));
        QVERIFY(!w_->Memo1->hasSelection());
        // The caret's line is on screen.
        const QRect at = w_->Memo1->cursorRect();
        QVERIFY(w_->Memo1->viewport()->rect().contains(at.center()));
    }

    // A search through megabytes runs as the window's long work: with its
    // progress, which may stop it; a stopped search leaves all as it was.
    void aLongSearchMayBeStopped() {
        const std::uint64_t far = std::uint64_t{6} << 20;
        Load(QByteArray(static_cast<int>(far), 'x') + "needle\r\n");
        dialogs_->progressLabels.clear();
        dialogs_->onProgress = [](const QString&, std::uint64_t, std::uint64_t) { return false; };
        QTest::keyClick(w_->Memo1, Qt::Key_F, Qt::ControlModifier);
        QTest::keyClicks(Bar()->field(), "n");
        QCOMPARE(dialogs_->progressLabels, QStringList({"Поиск"}));
        QVERIFY(!w_->Memo1->hasSelection());
        QCOMPARE(Bar()->note(), QString());
        QVERIFY(!QGuiApplication::overrideCursor());
        dialogs_->onProgress = nullptr;
        QTest::keyClicks(Bar()->field(), "eedle");
        QCOMPARE(w_->Memo1->selectionStart(), far);
        QCOMPARE(Selected(), QString("needle"));
        // Deep in one long line: the match is scrolled into view.
        QVERIFY(w_->Memo1->viewport()->rect().contains(w_->Memo1->cursorRect().center()));
    }

    // Every match on screen is highlighted while the bar is open, the one
    // found in the selection's colours.
    void matchesOnScreenAreHighlighted() {
        Load("one two one\r\ntwo one\r\n");
        QTest::keyClick(w_->Memo1, Qt::Key_F, Qt::ControlModifier);
        QTest::keyClicks(Bar()->field(), "one");
        QCOMPARE(w_->Memo1->selectionStart(), std::uint64_t{0});
        const auto tinted = [&](std::uint64_t at) {
            const QImage image = w_->Memo1->viewport()->grab().toImage();
            const QRect a = w_->Memo1->cursorRect(at), b = w_->Memo1->cursorRect(at + 1);
            return image.pixelColor((a.left() + b.left()) / 2, a.top() + 1) !=
                   w_->Memo1->palette().color(QPalette::Base);
        };
        QVERIFY(tinted(8));
        QVERIFY(tinted(16));
        QVERIFY(!tinted(4));
        QTest::keyClick(Bar()->field(), Qt::Key_Escape);
        QVERIFY(!tinted(8));
    }

    // While a modal dialog is up, neither Ctrl+F, F3 nor Ctrl+G does anything.
    void noKeysUnderAModalDialog() {
        Load("one two one\r\n");
        QMessageBox* box = new QMessageBox(QMessageBox::NoIcon, "modal", "modal", QMessageBox::Ok, w_);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::ApplicationModal);
        box->show();
        QVERIFY(QTest::qWaitForWindowActive(box));
        for (const auto& [key, mods] : {std::pair{Qt::Key_F, Qt::ControlModifier}, {Qt::Key_F3, Qt::NoModifier},
                                        {Qt::Key_F3, Qt::ShiftModifier}, {Qt::Key_G, Qt::ControlModifier}}) {
            QTest::keyClick(box, key, mods);
            QTest::keyClick(w_->Memo1, key, mods);
        }
        QVERIFY(!Bar()->isVisible());
        QCOMPARE(w_->Memo1->cursorPosition(), std::uint64_t{0});
        QCOMPARE(dialogs_->log, QStringList());
        box->close();
    }

    // Nor while a command runs: here a long open, whose progress lets events through.
    void noKeysWhileACommandRuns() {
        Load("one two one\r\n", 4);
        Bar()->field()->setText("one");
        Put("big.txt", QByteArray(3 << 20, 'x'));
        int reports = 0;
        dialogs_->onProgress = [&](const QString&, std::uint64_t, std::uint64_t) {
            ++reports;
            for (const auto& [key, mods] : {std::pair{Qt::Key_F, Qt::ControlModifier}, {Qt::Key_F3, Qt::NoModifier},
                                            {Qt::Key_G, Qt::ControlModifier}})
                QTest::keyClick(w_->Memo1, key, mods);
            return true;
        };
        dialogs_->File(Path("big.txt"));
        w_->MenuItem2->trigger();
        QVERIFY(reports > 0);
        QVERIFY(!Bar()->isVisible());
        QCOMPARE(w_->Memo1->cursorPosition(), std::uint64_t{0});
        QCOMPARE(dialogs_->log, QStringList({"file: Open existing file"}));
    }
};

QTEST_MAIN(FindBarTest)
#include "tst_findbar.moc"
