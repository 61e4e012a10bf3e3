// The find bar and Ctrl+G through the window, driven by keys: what each
// search selects and notes, where the focus goes, and that finding leaves
// the text, its history and the Modified flag alone.
#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#include <private/qguiapplication_p.h>

#include "app/findbar.h"
#include "windowfixture.h"

namespace {
// What assistive technology is told while a test listens: each event's
// type and object, and a label's text when it is an alert.
struct Told {
    QAccessible::Event type;
    QObject* object;
    QString text;
};
QList<Told>* g_told = nullptr;
void Record(QAccessibleEvent* e) {
    if (!g_told) return;
    const auto* label = qobject_cast<QLabel*>(e->object());
    g_told->append({e->type(), e->object(), label ? label->text() : QString()});
}
}  // namespace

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
    QByteArray DocText() const {
        const doc::Document& d = w_->Memo1->document();
        return QByteArray::fromStdString(d.Text(0, d.Size()));
    }
    // Types into a field as a user would; what QTest cannot type (a break,
    // a letter beyond ASCII) as a paste would.
    static void TypeInto(QLineEdit* field, const QString& text) {
        if (text.contains('\n') || text.toLatin1() != text.toUtf8()) {
            field->setText(text);
            emit field->textEdited(text);
        } else {
            QTest::keyClicks(field, text);
        }
    }
    void Selection(std::uint64_t from, std::uint64_t to) const {
        QCOMPARE(w_->Memo1->selectionStart(), from);
        QCOMPARE(w_->Memo1->selectionEnd(), to);
    }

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

    // While a modal dialog is up, neither Ctrl+F, Ctrl+H, F3 nor Ctrl+G does anything.
    void noKeysUnderAModalDialog() {
        Load("one two one\r\n");
        QMessageBox* box = new QMessageBox(QMessageBox::NoIcon, "modal", "modal", QMessageBox::Ok, w_);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::ApplicationModal);
        box->show();
        QVERIFY(QTest::qWaitForWindowActive(box));
        for (const auto& [key, mods] : {std::pair{Qt::Key_F, Qt::ControlModifier}, {Qt::Key_F3, Qt::NoModifier},
                                        {Qt::Key_F3, Qt::ShiftModifier}, {Qt::Key_G, Qt::ControlModifier},
                                        {Qt::Key_H, Qt::ControlModifier}}) {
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
                                            {Qt::Key_G, Qt::ControlModifier}, {Qt::Key_H, Qt::ControlModifier}})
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

    // Ctrl+H, the field, the replacement, then ('r': Заменить, 'R': Enter in
    // the replacement's field, 'a': Заменить все): the text, the selection
    // (byte offsets of the document) and the note after.
    void replacesAsTheButtonsSay_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("caret");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("replacement");
        QTest::addColumn<bool>("matchCase");
        QTest::addColumn<QString>("actions");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<QString>("note");
        const QByteArray two = "one two one two";
        QTest::newRow("one, then the next found") << two << 0 << "two" << "2" << false << "r" << QByteArray("one 2 one two")
                                                  << 10 << 13 << "";
        QTest::newRow("one by Enter") << two << 0 << "two" << "2" << false << "R" << QByteArray("one 2 one two") << 10
                                      << 13 << "";
        QTest::newRow("all") << two << 0 << "two" << "2" << false << "a" << QByteArray("one 2 one 2") << 11 << 11
                             << "Заменено: 2";
        QTest::newRow("none, all") << two << 0 << "three" << "3" << false << "a" << two << 0 << 0 << "Не найдено";
        QTest::newRow("none, one") << two << 0 << "three" << "3" << false << "r" << two << 0 << 0 << "Не найдено";
        QTest::newRow("case ignored") << QByteArray("Мир мИР МИР") << 0 << "мир" << "мир" << false << "a"
                                      << QByteArray("мир мир мир") << 20 << 20 << "Заменено: 3";
        QTest::newRow("case matched") << QByteArray("Мир мИР МИР") << 0 << "МИР" << "мир" << true << "a"
                                      << QByteArray("Мир мИР мир") << 20 << 20 << "Заменено: 1";
        QTest::newRow("Cyrillic, one") << QByteArray("привет, Привет") << 0 << "привет" << "hi" << false << "r"
                                       << QByteArray("hi, Привет") << 4 << 16 << "";
        QTest::newRow("the replacement holds the needle, all") << QByteArray("a b a") << 0 << "a" << "aa" << true
                                                               << "a" << QByteArray("aa b aa") << 7 << 7
                                                               << "Заменено: 2";
        QTest::newRow("the replacement holds the needle, one by one")
            << QByteArray("a b a") << 0 << "a" << "aa" << true << "rr" << QByteArray("aa b aa") << 0 << 1
            << "Поиск продолжен с начала";
        QTest::newRow("at the end, nothing after") << QByteArray("x yz") << 0 << "yz" << "" << true << "r"
                                                   << QByteArray("x ") << 2 << 2 << "Не найдено";
        QTest::newRow("wraps to the next") << QByteArray("one two one") << 5 << "one" << "1" << true << "r"
                                           << QByteArray("one two 1") << 0 << 3 << "Поиск продолжен с начала";
        QTest::newRow("across a line break") << QByteArray("end\r\nstart end\r\nstart") << 0 << "end\nst" << "|"
                                             << true << "a" << QByteArray("|art |art") << 6 << 6 << "Заменено: 2";
    }
    void replacesAsTheButtonsSay() {
        QFETCH(QByteArray, text);
        QFETCH(int, caret);
        QFETCH(QString, typed);
        QFETCH(QString, replacement);
        QFETCH(bool, matchCase);
        QFETCH(QString, actions);
        QFETCH(QByteArray, after);
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(QString, note);
        Load(text, static_cast<std::uint64_t>(caret));
        const QByteArray before = DocText();
        QTest::keyClick(w_->Memo1, Qt::Key_H, Qt::ControlModifier);
        QVERIFY(Bar()->isVisible());
        QVERIFY(Bar()->replacing());
        QCOMPARE(QApplication::focusWidget(), Bar()->field());
        Bar()->matchCase()->setChecked(matchCase);
        TypeInto(Bar()->field(), typed);
        Bar()->replacementField()->setText(replacement);
        for (const QChar k : actions) {
            switch (k.unicode()) {
            case 'r': QTest::mouseClick(Bar()->replaceButton(), Qt::LeftButton); break;
            case 'R': QTest::keyClick(Bar()->replacementField(), Qt::Key_Return); break;
            case 'a': QTest::mouseClick(Bar()->replaceAllButton(), Qt::LeftButton); break;
            }
        }
        QCOMPARE(DocText(), after);
        Selection(static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to));
        QCOMPARE(Bar()->note(), note);
        QCOMPARE(w_->Lines.Modified(), after != before);
        QCOMPARE(dialogs_->log, QStringList());
    }

    // Заменить все is one undo step, however many it replaced; Ctrl+Z gives
    // the text back whole, Ctrl+Shift+Z the replacement.
    void replaceAllIsOneUndoStep() {
        QByteArray text;
        for (int i = 0; i < 500; ++i) text += "key" + QByteArray::number(i) + " 1 2 3\r\n";
        Load(text);
        const QByteArray before = DocText();
        QTest::keyClick(w_->Memo1, Qt::Key_H, Qt::ControlModifier);
        QTest::keyClicks(Bar()->field(), " 2 ");
        Bar()->replacementField()->setText(" 9 ");
        QTest::mouseClick(Bar()->replaceAllButton(), Qt::LeftButton);
        QCOMPARE(Bar()->note(), QString("Заменено: 500"));
        QByteArray want = before;
        want.replace(" 2 ", " 9 ");
        QCOMPARE(DocText(), want);
        QTest::keyClick(Bar()->field(), Qt::Key_Escape);
        QTest::keyClick(w_->Memo1, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(DocText(), before);
        QVERIFY(!w_->Memo1->document().CanUndo());
        QTest::keyClick(w_->Memo1, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(DocText(), want);
    }

    // Above a few MiB replacing is long work: stopped, the text, its history
    // and Modified are as they were; let run, it replaces.
    void aLongReplaceMayBeStopped() {
        const std::uint64_t far = std::uint64_t{6} << 20;
        Load(QByteArray(static_cast<int>(far), 'x') + "needle x\r\n");
        QTest::keyClick(w_->Memo1, Qt::Key_H, Qt::ControlModifier);
        Bar()->field()->setText("x");
        Bar()->replacementField()->setText("yy");
        dialogs_->progressLabels.clear();
        dialogs_->onProgress = [](const QString&, std::uint64_t, std::uint64_t) { return false; };
        QTest::mouseClick(Bar()->replaceAllButton(), Qt::LeftButton);
        QCOMPARE(dialogs_->progressLabels, QStringList({"Замена"}));
        QCOMPARE(w_->Memo1->document().Size(), far + 9);
        QVERIFY(!w_->Lines.Modified());
        QVERIFY(!w_->Memo1->document().CanUndo());
        QCOMPARE(Bar()->note(), QString());
        QVERIFY(!QGuiApplication::overrideCursor());
        dialogs_->onProgress = nullptr;
        Bar()->field()->setText("needle");
        QTest::mouseClick(Bar()->replaceAllButton(), Qt::LeftButton);
        QCOMPARE(Bar()->note(), QString("Заменено: 1"));
        QCOMPARE(w_->Memo1->document().Text(far, w_->Memo1->document().Size()), std::string("yy x\n"));
        QVERIFY(w_->Lines.Modified());
        QCOMPARE(dialogs_->log, QStringList());
    }

    // A read-only view is not changed from the bar.
    void aReadOnlyViewIsNotReplacedIn() {
        Load("one two one");
        w_->Memo1->setReadOnly(true);
        QTest::keyClick(w_->Memo1, Qt::Key_H, Qt::ControlModifier);
        QVERIFY(!Bar()->replaceButton()->isEnabled());
        QVERIFY(!Bar()->replaceAllButton()->isEnabled());
        QTest::keyClicks(Bar()->field(), "one");
        Bar()->replacementField()->setText("1");
        QTest::keyClick(Bar()->replacementField(), Qt::Key_Return);
        Bar()->ReplaceAll();
        QCOMPARE(DocText(), QByteArray("one two one"));
        QVERIFY(!w_->Lines.Modified());
    }

    // The buttons do what their keys do, and their tooltips name the keys.
    void theButtonsDoWhatTheKeysDo() {
        Load("one two one two one");
        QTest::keyClick(w_->Memo1, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(!Bar()->replacing());
        QTest::keyClicks(Bar()->field(), "one");
        Selection(0, 3);
        QTest::mouseClick(Bar()->nextButton(), Qt::LeftButton);
        Selection(8, 11);
        QTest::keyClick(Bar()->field(), Qt::Key_F3);
        Selection(16, 19);
        QTest::mouseClick(Bar()->nextButton(), Qt::LeftButton);
        Selection(0, 3);
        QCOMPARE(Bar()->note(), QString("Поиск продолжен с начала"));
        QTest::mouseClick(Bar()->previousButton(), Qt::LeftButton);
        Selection(16, 19);
        QCOMPARE(Bar()->note(), QString("Поиск продолжен с конца"));
        QTest::keyClick(Bar()->field(), Qt::Key_F3, Qt::ShiftModifier);
        Selection(8, 11);
        const std::pair<QToolButton*, QString> keys[] = {
            {Bar()->previousButton(), "Shift+F3"}, {Bar()->nextButton(), "F3"}, {Bar()->closeButton(), "Esc"}};
        for (const auto& [button, key] : keys) {
            QVERIFY2(button->toolTip().endsWith("(" + key + ")"), qPrintable(button->toolTip()));
            QVERIFY(!button->accessibleName().isEmpty());
            QVERIFY(!button->icon().isNull());
        }
        QTest::mouseClick(Bar()->closeButton(), Qt::LeftButton);
        QVERIFY(!Bar()->isVisible());
        QCOMPARE(QApplication::focusWidget(), w_->Memo1);
        Selection(8, 11);
    }

    // "k из n": the number of the match and how many there are, counted only
    // so far ("10000+").
    void countsTheMatches() {
        Load("one two one two one");
        QTest::keyClick(w_->Memo1, Qt::Key_F, Qt::ControlModifier);
        QTest::keyClicks(Bar()->field(), "one");
        QCOMPARE(Bar()->countText(), QString("1 из 3"));
        QTest::keyClick(Bar()->field(), Qt::Key_F3);
        QCOMPARE(Bar()->countText(), QString("2 из 3"));
        QTest::keyClick(Bar()->field(), Qt::Key_F3, Qt::ShiftModifier);
        QTest::keyClick(Bar()->field(), Qt::Key_F3, Qt::ShiftModifier);
        QCOMPARE(Bar()->countText(), QString("3 из 3"));
        QTest::keyClicks(Bar()->field(), "x");
        QCOMPARE(Bar()->countText(), QString());
        QCOMPARE(Bar()->note(), QString("Не найдено"));
        // An edit makes the count stale: it goes until the next find.
        QTest::keyClick(Bar()->field(), Qt::Key_Backspace);
        QCOMPARE(Bar()->countText(), QString("3 из 3"));
        w_->Memo1->document().Insert(0, "one ");
        QCOMPARE(Bar()->countText(), QString());
        QTest::keyClick(Bar()->field(), Qt::Key_F3);
        QCOMPARE(Bar()->countText(), QString("1 из 4"));
        QTest::keyClick(Bar()->field(), Qt::Key_Escape);
        w_->Lines.SetModified(false);  // no save prompt for the next file

        // Many: counting stops at ten thousand (or sooner, when it takes
        // long), and a match beyond where it stopped has no number.
        QByteArray many;
        for (int i = 0; i < 20000; ++i) many += "ab ";
        Load(many);
        QTest::keyClick(w_->Memo1, Qt::Key_F, Qt::ControlModifier);
        QTest::keyClicks(Bar()->field(), "ab");
        const QRegularExpression capped("^1 из (\\d+)\\+$");
        const auto first = capped.match(Bar()->countText());
        QVERIFY2(first.hasMatch(), qPrintable(Bar()->countText()));
        QVERIFY(first.captured(1).toInt() <= 10000);
        QTest::keyClick(Bar()->field(), Qt::Key_F3, Qt::ShiftModifier);
        Selection(59997, 59999);
        QVERIFY2(QRegularExpression("^\\? из \\d+\\+$").match(Bar()->countText()).hasMatch(), qPrintable(Bar()->countText()));
    }

    // Where typing searches from moves with the text: text put in or taken
    // out before it moves it.
    void theOriginFollowsEdits() {
        Load("one one", 4);
        QTest::keyClick(w_->Memo1, Qt::Key_F, Qt::ControlModifier);
        w_->Memo1->setFocus();
        w_->Memo1->setCursorPosition(0);
        Type("one ");  // the origin, the second "one", is now the third
        Bar()->field()->setFocus();
        QTest::keyClicks(Bar()->field(), "one");
        Selection(8, 11);
        // Taken out before it: back with the text.
        Bar()->field()->clear();
        w_->Memo1->document().Remove(0, 4);
        QTest::keyClicks(Bar()->field(), "one");
        Selection(4, 7);
    }

    // A screen reader hears the bar: the field's focus once the bar shows,
    // the notes as alerts and as the field's description, and a replace-all
    // as one change of the text.
    void aScreenReaderHearsTheBar() {
        QList<Told> told;
        g_told = &told;
        QAccessible::installUpdateHandler(Record);
        QPlatformAccessibility* platform = QGuiApplicationPrivate::platformIntegration()->accessibility();
        QVERIFY(platform);
        platform->setActive(true);
        const auto cleanUp = qScopeGuard([&] {
            platform->setActive(false);
            QAccessible::installUpdateHandler(nullptr);
            g_told = nullptr;
        });
        Load("one two one");
        told.clear();
        QTest::keyClick(w_->Memo1, Qt::Key_H, Qt::ControlModifier);
        const auto focusTold = [&] {
            return std::any_of(told.begin(), told.end(), [&](const Told& t) {
                return t.type == QAccessible::Focus && t.object == Bar()->field();
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(focusTold(), 60000);
        const auto alerted = [&](const QString& text) {
            return std::any_of(told.begin(), told.end(),
                               [&](const Told& t) { return t.type == QAccessible::Alert && t.text == text; });
        };
        QTest::keyClicks(Bar()->field(), "one");
        QVERIFY(alerted("1 из 2"));
        QCOMPARE(Bar()->field()->accessibleDescription(), QString("1 из 2"));
        QTest::keyClick(Bar()->field(), Qt::Key_F3);
        QTest::keyClick(Bar()->field(), Qt::Key_F3);
        QVERIFY(alerted("Поиск продолжен с начала"));
        QCOMPARE(Bar()->field()->accessibleDescription(), QString("Поиск продолжен с начала, 1 из 2"));
        QTest::keyClicks(Bar()->field(), "x");
        QVERIFY(alerted("Не найдено"));
        QCOMPARE(Bar()->field()->accessibleDescription(), QString("Не найдено"));
        Bar()->field()->setText("one");
        Bar()->replacementField()->setText("1");
        told.clear();
        QTest::mouseClick(Bar()->replaceAllButton(), Qt::LeftButton);
        QCOMPARE(DocText(), QByteArray("1 two 1"));
        QVERIFY(alerted("Заменено: 2"));
        const auto changes = std::count_if(told.begin(), told.end(), [&](const Told& t) {
            return (t.type == QAccessible::TextInserted || t.type == QAccessible::TextRemoved ||
                    t.type == QAccessible::TextUpdated) &&
                   t.object == w_->Memo1;
        });
        QCOMPARE(changes, 1);
    }
};

QTEST_MAIN(FindBarTest)
#include "tst_findbar.moc"
