// The main window driven as a user would, with every dialog answered by the
// test: layout, the file commands, the save prompt and the error report.
#include <QAction>
#include <QApplication>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QClipboard>
#include <QGuiApplication>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QWindow>
#include <random>
#include <sys/stat.h>

#include "app/findbar.h"
#include "editortext.h"
#include "core/files.h"
#include "windowfixture.h"

// Drives a real main window through menu actions, key events and its line list, then checks the
// editor text, the files on disk, the window title, the current file name and the modified flag. A
// test queues its answers on dialogs_ before it triggers a command, because the command runs to
// its end inside trigger() and takes its answers from that queue. Afterwards dialogs_->log holds
// the prompts, file dialogs and error reports in the order they came, so comparing the whole log
// also proves that no further dialog appeared. Expected bytes come from literals or from
// model::LineList, a second implementation fed the same input.
class WindowTest : public WindowFixture {
    Q_OBJECT

    QStringList Titles(const QList<QAction*>& actions) {
        // A separator has no caption of its own, so it is written as "---"; a comparison of the
        // list then checks where the separators stand as well as the item texts.
        QStringList titles;
        for (QAction* a : actions) titles << (a->isSeparator() ? "---" : a->text());
        return titles;
    }

private slots:
    // Qt Test calls init and cleanup around each test function and around each row of its data, so
    // no test sees the text, flag or title left by another.
    void init() { SetUpWindow(); }
    void cleanup() { TearDownWindow(); }

    void startsEmptyWithTheLayout() {
        QCOMPARE(w_->windowTitle(), QString("Лабораторная"));
        QCOMPARE(w_->size(), QSize(1143, 625));
        // Form1 and SF are globals: the one must point at the window under test, and the other
        // holds the current file name, empty until a file has been opened or saved.
        QCOMPARE(Form1, w_);
        QCOMPARE(SF, std::string());
        QVERIFY(!w_->Lines.Modified());
        QCOMPARE(w_->Lines.Count(), 0);
        // The editor fills the window's client area; the find bar under it is closed.
        QCOMPARE(w_->Memo1->parentWidget(), w_->centralWidget());
        // isHidden() is used because it is about the bar itself; !isVisible() would also hold
        // while the parent window is not shown, and would then prove nothing.
        QVERIFY(w_->FindBar1->isHidden());
        // A layout gives its widgets their final geometry when the window is shown, so the
        // comparison is made only for a visible window. Equality with the full rect also rules out
        // margins round the editor.
        if (w_->isVisible()) QCOMPARE(w_->Memo1->geometry(), w_->centralWidget()->rect());
        QCOMPARE(w_->menuBar(), w_->MainMenu1);
        QCOMPARE(Titles(w_->MainMenu1->actions()), QStringList({"Файл", "Работа"}));
        QCOMPARE(Titles(w_->MenuItem1->actions()),
                 QStringList({"Открыть", "Сохранить как", "---", "Выход"}));
        QCOMPARE(Titles(w_->MenuItem5->actions()),
                 QStringList({"Сортировка при выводе", "Выбор по маске"}));
        // An '&' in a caption would become a mnemonic, so both it and a shortcut are ruled out for
        // all actions, including those that stand for the menus themselves.
        for (QAction* a : w_->findChildren<QAction*>()) {
            QVERIFY2(a->shortcut().isEmpty() && !a->text().contains('&'), qPrintable(a->text()));
            QVERIFY(a->isEnabled());
        }
        // findChild looks up the object name, not the member, so this checks that the names are
        // set at run time. MenuItem1 and MenuItem5 are absent from the list because they are
        // menus, not actions.
        for (const char* name : {"MenuItem2", "MenuItem3", "MenuItem4", "MenuItem6", "MenuItem7", "MenuItem8"})
            QVERIFY2(w_->findChild<QAction*>(name), name);
        const QFont font = w_->Memo1->font();
        QCOMPARE(font.family(), QString("Courier"));
        QCOMPARE(font.pixelSize(), 27);
        QVERIFY(font.fixedPitch());
        // The style strategy is a set of flags, so the one flag is tested with & and others may be
        // set beside it.
        QVERIFY(font.styleStrategy() & QFont::NoAntialias);
        QCOMPARE(w_->Memo1->lineWrapMode(), TextView::WidgetWidth);
        QCOMPARE(w_->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(w_->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QVERIFY(!w_->Memo1->isReadOnly());
        QCOMPARE(w_->Memo1->maximumBlockCount(), 0);
    }

    // Alt, then Down, opens Файл also as Qt's screen reader bridge hands the
    // keys on: it lets the shortcut check and the release through as they
    // come, and posts copies of the press and the release once the registry
    // has answered, which on a busy machine is after the release.
    void altOpensTheMenusWhenAScreenReaderPassesItOnLate() {
        QWindow* window = w_->windowHandle();
        QVERIFY(QTest::qWaitForWindowActive(w_));
        w_->Memo1->setFocus();
        // The first press and release go in as ordinary input and must move the focus to the menu
        // bar. The second pair below plays the late copies; if the window took them for a new Alt
        // stroke, it would leave the menu bar again.
        QTest::keyPress(window, Qt::Key_Alt, Qt::AltModifier);
        QTest::keyRelease(window, Qt::Key_Alt);
        QTRY_VERIFY(w_->MainMenu1->hasFocus());
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
        QCoreApplication::sendEvent(window, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &release);
        // sendEvent returns after the event has been handled, so the focus is checked at once. A
        // waiting check could pass on a focus that was lost and came back.
        QVERIFY(w_->MainMenu1->hasFocus());
        QTest::keyClick(window, Qt::Key_Down);
        QTRY_VERIFY(w_->MenuItem1->isVisible());
        QTest::keyClick(w_->MenuItem1, Qt::Key_Escape);
        QTRY_VERIFY(!w_->MenuItem1->isVisible());
    }

    // F10 opens Файл whatever the style, also one that gives the menu bar no
    // Alt navigation, and the arrows go on from there; nothing is typed and
    // no caption changes.
    void f10OpensTheFirstMenuOnAnyStyle_data() {
        QTest::addColumn<QString>("style");
        QTest::newRow("Fusion") << "Fusion";
        QTest::newRow("Windows") << "Windows";
        QTest::newRow("no Alt navigation") << "";
    }
    void f10OpensTheFirstMenuOnAnyStyle() {
        QFETCH(QString, style);
        // A style that says the menu bar has no Alt navigation, as some
        // desktops' styles do.
        class NoAltNavigation : public QProxyStyle {
        public:
            NoAltNavigation() : QProxyStyle("Fusion") {}
            int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                          QStyleHintReturn* data) const override {
                // One hint is changed and the others go on to Fusion, so this row differs from the
                // Fusion row in nothing but Alt navigation.
                if (hint == SH_MenuBar_AltKeyNavigation) return 0;
                return QProxyStyle::styleHint(hint, option, widget, data);
            }
        };
        QStyle* const before = QApplication::style();
        // The name is copied before the switch because setStyle deletes the style it replaces; the
        // pointer in before must not be used after that.
        const QString beforeName = before->name();
        QApplication::setStyle(style.isEmpty() ? new NoAltNavigation : QStyleFactory::create(style));
        // The style belongs to the whole application and a failed check returns from the function
        // early. Restoring it in a destructor covers those early returns too, so later tests do
        // not run under the wrong style.
        struct Restore {
            QString name;
            ~Restore() { QApplication::setStyle(QStyleFactory::create(name)); }
        } restore{beforeName};
        // Makes sure the proxy is really the style the window asks; otherwise this row would pass
        // without testing a menu bar that lacks Alt navigation.
        if (style.isEmpty()) QCOMPARE(w_->style()->styleHint(QStyle::SH_MenuBar_AltKeyNavigation), 0);
        const QStringList captions = Titles(w_->MainMenu1->actions()) + Titles(w_->MenuItem1->actions()) +
                                     Titles(w_->MenuItem5->actions());
        QWindow* window = w_->windowHandle();
        QVERIFY(QTest::qWaitForWindowActive(w_));
        w_->Memo1->setFocus();
        // The key goes to the window while the editor has the focus, as it would for a user who is
        // typing. The later keys go to the open menu directly.
        QTest::keyClick(window, Qt::Key_F10);
        QTRY_VERIFY(w_->MenuItem1->isVisible());
        QCOMPARE(w_->MainMenu1->activeAction(), w_->MenuItem1->menuAction());
        // Down goes to its first item, Right on to Работа, Left back.
        QTest::keyClick(w_->MenuItem1, Qt::Key_Down);
        QTRY_COMPARE(w_->MenuItem1->activeAction(), w_->MenuItem2);
        QTest::keyClick(w_->MenuItem1, Qt::Key_Right);
        QTRY_VERIFY(w_->MenuItem5->isVisible());
        QVERIFY(!w_->MenuItem1->isVisible());
        QTest::keyClick(w_->MenuItem5, Qt::Key_Left);
        QTRY_VERIFY(w_->MenuItem1->isVisible());
        QTest::keyClick(w_->MenuItem1, Qt::Key_Escape);
        QTest::keyClick(w_->MenuItem1, Qt::Key_Escape);
        QTRY_VERIFY(!w_->MenuItem1->isVisible());
        QCOMPARE(Text(), QByteArray());
        QVERIFY(!w_->Lines.Modified());
        QCOMPARE(Titles(w_->MainMenu1->actions()) + Titles(w_->MenuItem1->actions()) + Titles(w_->MenuItem5->actions()),
                 captions);
        // F10 has to work without being any action's shortcut, so that is checked again after the
        // key has been used.
        for (QAction* a : w_->findChildren<QAction*>()) QVERIFY2(a->shortcut().isEmpty(), qPrintable(a->text()));
    }

    void tabInsertsNothingEnterBreaksTheLine() {
        Type("ab");
        // Keys are sent to the editor itself, so Return and "c" arrive there even if Tab has moved
        // the focus. The expected "ab\r\nc" shows that Tab left no character and that Return is
        // stored as CR LF.
        QTest::keyClick(w_->Memo1, Qt::Key_Tab);
        QTest::keyClick(w_->Memo1, Qt::Key_Return);
        Type("c");
        QCOMPARE(Text(), QByteArray("ab\r\nc"));
        QVERIFY(w_->Lines.Modified());
    }

    void longLineWrapsButStaysOneLine() {
        const QByteArray line(5000, 'w');
        Put("long.txt", line + " " + line + "\r\n");
        Open("long.txt");
        QCOMPARE(w_->Lines.Count(), 1);
        // repaint() draws at once instead of waiting for the event loop, so the rows are asked for
        // after a paint. value_or(0) turns a missing row count into a plain failure.
        w_->Memo1->viewport()->repaint();
        QVERIFY(w_->Memo1->visualRows(0).value_or(0) > 1);
        QCOMPARE(w_->Lines.Get(0), (line + " " + line).toStdString());
    }

    // A line far longer than a screen is still one line to the line list,
    // to saving and to the user's edits, and keeps undo and drops.
    void veryLongLineStaysOneLine_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("ascii, several segments") << QByteArray(20000, 'w');
        // A four-byte character across the place where a segment would end.
        QTest::newRow("four-byte character on a segment edge")
            << QByteArray(TextView::kSegment - 2, 'a') + "\xF0\x9F\x98\x80" + QByteArray(9000, 'b');
        // The piece is 3 + 3 + 1 + 3 = 10 bytes, and the two bytes of "Я" make it 12; repeated
        // 2000 times this gives a line of 24000 bytes.
        QTest::newRow("separators, private use and bad bytes")
            << (QByteArray("\xE2\x80\xA9\xEE\x80\x80\xFF\xEF\xB7\x90", 10) + "Я").repeated(2000);
    }
    void veryLongLineStaysOneLine() {
        QFETCH(QByteArray, line);
        const QByteArray bytes = "head\r\n" + line + "\r\ntail\r\n";
        Put("in.txt", bytes);
        Open("in.txt");
        // The expected text is taken from the model and not from bytes, because a line with
        // invalid UTF-8 does not come back unchanged: such bytes are saved as question marks.
        const model::LineList model(bytes.toStdString());
        QCOMPARE(w_->Lines.Count(), 3);
        // Cuts the middle line out of the saved bytes: "head\r\n" takes 6 bytes in front and
        // "\r\ntail\r\n" takes 8 at the end, so the length is the total less 14.
        QCOMPARE(w_->Lines.Get(1), model.SaveBytes().substr(6, model.SaveBytes().size() - 14));
        QCOMPARE(w_->Lines.Get(2), std::string("tail"));
        dialogs_->File(Path("out.txt"));
        w_->MenuItem3->trigger();
        QCOMPARE(Read("out.txt"), QByteArray::fromStdString(model.SaveBytes()));
        // Opening the same file again finds the same text: no change.
        w_->Lines.SetModified(false);
        Open("in.txt");
        QVERIFY(!w_->Lines.Modified());
        // Undo and drops stay on.
        QVERIFY(w_->Memo1->viewport()->acceptDrops());
        // Puts the cursor exactly where one segment of the long line meets the next. Return there
        // must make a real break, 3 lines becoming 4, and undo must take that break away without
        // leaving one at the segment edge.
        w_->Memo1->setCursorPosition(w_->Memo1->document().LineStart(1) + TextView::kSegment);
        QTest::keyClick(w_->Memo1, Qt::Key_Return);
        QCOMPARE(w_->Lines.Count(), 4);
        QTest::keyClick(w_->Memo1, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(Text(), QByteArray::fromStdString(model.SaveBytes()));
    }

    void copyingAcrossTheSegmentsOfALongLineCopiesNoBreak() {
        Put("in.txt", QByteArray(TextView::kSegment, 'a') + QByteArray(TextView::kSegment, 'b') + "\r\nnext");
        Open("in.txt");
        const std::uint64_t edge = TextView::kSegment;
        // Two characters before the edge and five after it give "aabbbbb"; a line break in the
        // clipboard would mean that the inner edge had been taken for the end of a line.
        w_->Memo1->setSelection(edge - 2, edge + 5);
        w_->Memo1->copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("aabbbbb"));
        const std::uint64_t next = w_->Memo1->document().LineStart(1);
        w_->Memo1->setSelection(next - 2, next + 2);
        w_->Memo1->copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("b\nne"));  // a real break stays
    }

    void openLoadsTheFileAndNamesTheWindow() {
        Put("a.txt", "one\r\ntwo\r\n");
        dialogs_->File(Path("a.txt"));
        w_->MenuItem2->trigger();
        QCOMPARE(dialogs_->log, QStringList({"file: Open existing file"}));
        QCOMPARE(Text(), QByteArray("one\r\ntwo\r\n"));
        // The final CR LF ends the second line and does not start a third, so the count is 2
        // although the saved text keeps that break.
        QCOMPARE(w_->Lines.Count(), 2);
        QCOMPARE(SF, Path("a.txt").toStdString());
        QCOMPARE(w_->windowTitle(), Path("a.txt"));
        QVERIFY(!w_->Lines.Modified());
        QCOMPARE(w_->OpenDialog1.fileName, Path("a.txt"));  // the next run starts there
    }

    void openCancelledChangesNothing() {
        Put("a.txt", "one");
        Open("a.txt");
        Type("x");
        // The prompt comes before the file dialog. Answering No lets the command go on but must
        // not drop the text yet: with the file dialog cancelled, the edit and its modified flag
        // are still there. "xone" also shows that the cursor stands at the start after a file is
        // opened.
        dialogs_->Ask(Ask::No).File(std::nullopt);
        w_->MenuItem2->trigger();
        QCOMPARE(dialogs_->log, QStringList({Prompt(Path("a.txt")), "file: Open existing file"}));
        QCOMPARE(Text(), QByteArray("xone"));
        QVERIFY(w_->Lines.Modified());
        QCOMPARE(SF, Path("a.txt").toStdString());
    }

    void openOfAMissingFileReportsAndKeepsTheCurrentFile() {
        Put("a.txt", "one");
        Open("a.txt");
        // Err::Ok means carry on, so the program must not be terminated at the end; the answer
        // Err::Cancel to the same report ends it, as cancelInTheErrorReportEndsTheProgram checks.
        dialogs_->File(Path("none.txt")).Error(Err::Ok);
        w_->MenuItem2->trigger();
        QCOMPARE(dialogs_->log, QStringList({"file: Open existing file",
                                             Report("Unable to open file \"" + Path("none.txt") + "\".")}));
        QCOMPARE(Text(), QByteArray("one"));
        // The failed name does not become the current file.
        QCOMPARE(SF, Path("a.txt").toStdString());
        QCOMPARE(w_->windowTitle(), Path("a.txt"));
        QVERIFY(!w_->Terminated());
    }

    void openOfAFolderReports() {
        // A folder exists but cannot be loaded as text, so it has to be reported like a missing
        // file and must not become the current file.
        dialogs_->File(dir_.path()).Error(Err::Ok);
        w_->MenuItem2->trigger();
        QCOMPARE(dialogs_->log.last(), Report("Unable to open file \"" + dir_.path() + "\"."));
        QCOMPARE(SF, std::string());
        QCOMPARE(w_->windowTitle(), QString("Лабораторная"));
    }

    void promptCancelStopsTheCommandBeforeAnyDialog() {
        Type("x");
        dialogs_->Ask(Ask::Cancel);
        w_->MenuItem2->trigger();
        // Nothing was opened or saved yet: two spaces around the empty name.
        QCOMPARE(dialogs_->log, QStringList({"ask: Файл  был изменен. Сохранить данные в файле по выбору?"}));
        QVERIFY(w_->Lines.Modified());
    }

    void promptYesSavesThenTheCommandGoesOn() {
        Put("b.txt", "bee");
        Type("mine");
        // The two file answers are used in order: the first goes to the save dialog that follows
        // Yes, the second to the open dialog of the command itself. With the prompt that makes the
        // three log entries.
        dialogs_->Ask(Ask::Yes).File(Path("saved.txt")).File(Path("b.txt"));
        w_->MenuItem2->trigger();
        QCOMPARE(dialogs_->log.size(), 3);
        QCOMPARE(Read("saved.txt"), QByteArray("mine"));
        QCOMPARE(Text(), QByteArray("bee"));
        QCOMPARE(SF, Path("b.txt").toStdString());
    }

    void promptYesWithTheSaveCancelledStopsTheCommand() {
        Put("b.txt", "bee");
        Type("mine");
        // One file answer is queued, for the save dialog. Cancelling it has to count as cancelling
        // the whole command, or opening would go on and replace text that was never saved.
        dialogs_->Ask(Ask::Yes).File(std::nullopt);
        w_->MenuItem2->trigger();
        QCOMPARE(dialogs_->log, QStringList({Prompt(""), "file: Save file as"}));
        QCOMPARE(Text(), QByteArray("mine"));
        QVERIFY(w_->Lines.Modified());
    }

    void promptYesWithAFailedSaveStopsTheCommand() {
        Type("mine");
        // The folders in this path do not exist, so the file cannot be created. The log must end
        // with the report: an open dialog after it would put the unsaved text at risk.
        dialogs_->Ask(Ask::Yes).File(Path("no/such/folder.txt")).Error(Err::Ok);
        w_->MenuItem2->trigger();
        QCOMPARE(dialogs_->log, QStringList({Prompt(""), "file: Save file as",
                                             Report("Unable to create file \"" + Path("no/such/folder.txt") + "\".")}));
        QCOMPARE(Text(), QByteArray("mine"));
        QVERIFY(w_->Lines.Modified());
        QCOMPARE(SF, std::string());
    }

    void saveAsWritesTheTextAndNamesTheWindow() {
        // The old contents are longer than the new text, so a save that wrote over them without
        // cutting the file would leave a tail behind.
        Put("old.txt", "old contents that are longer");
        Type("new");
        dialogs_->File(Path("old.txt"));
        w_->MenuItem3->trigger();  // no prompt before, no overwrite question
        QCOMPARE(dialogs_->log, QStringList({"file: Save file as"}));
        QCOMPARE(Read("old.txt"), QByteArray("new"));
        QCOMPARE(SF, Path("old.txt").toStdString());
        QCOMPARE(w_->windowTitle(), Path("old.txt"));
        QVERIFY(!w_->Lines.Modified());
        // The listing shows that the save left no extra file next to the target.
        QCOMPARE(Entries(), QStringList({"old.txt"}));
    }

    void saveAsOfAnUnmodifiedEmptyEditorWritesZeroBytes() {
        dialogs_->File(Path("empty.txt"));
        w_->MenuItem3->trigger();
        QCOMPARE(Read("empty.txt"), QByteArray());
    }

    void saveAsCancelledChangesNothing() {
        Type("x");
        dialogs_->File(std::nullopt);
        w_->MenuItem3->trigger();
        QVERIFY(w_->Lines.Modified());
        QCOMPARE(w_->windowTitle(), QString("Лабораторная"));
    }

    void saveAsFailureKeepsTheTargetAndTheState() {
        Put("a.txt", "one");
        Open("a.txt");
        Type("x");
        Put("keep.txt", "precious");
        // Set after the files are prepared and just before the save, because it makes the next
        // write through core::OutputFile fail, here with the error for a full disk.
        core::OutputFile::FailNextWriteForTest(ENOSPC);
        dialogs_->File(Path("keep.txt")).Error(Err::Ok);
        w_->MenuItem3->trigger();
        QCOMPARE(dialogs_->log.last(), Report("Stream write error."));
        // A failed save must leave the old contents whole, so the target may not be emptied before
        // the new text has been written. The listing below checks that no partly written file
        // stays behind either.
        QCOMPARE(Read("keep.txt"), QByteArray("precious"));
        QCOMPARE(Entries(), QStringList({"a.txt", "keep.txt"}));
        QCOMPARE(SF, Path("a.txt").toStdString());
        QCOMPARE(w_->windowTitle(), Path("a.txt"));
        QVERIFY(w_->Lines.Modified());
    }

    void saveAsKeepsTheFilesPermissions() {
        Put("p.txt", "old");
        // Owner read and write is 0600, a mode without the group and other rights that a newly
        // created file commonly gets, so a save that replaced the file without carrying its mode
        // over would show.
        QFile::setPermissions(Path("p.txt"), QFile::ReadOwner | QFile::WriteOwner);
        dialogs_->File(Path("p.txt"));
        w_->MenuItem3->trigger();
        struct stat st {};
        QCOMPARE(stat(QFile::encodeName(Path("p.txt")).constData(), &st), 0);
        // st_mode also holds the file type; the mask 07777 leaves the permission bits and the
        // set-id and sticky bits.
        QCOMPARE(st.st_mode & 07777, 0600u);
    }

    void openThenSaveWritesBackTheSameBytes_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("saved");
        QTest::newRow("crlf") << QByteArray("a\r\nb\r\n") << QByteArray("a\r\nb\r\n");
        QTest::newRow("lf becomes crlf, no final break added") << QByteArray("a\nb") << QByteArray("a\r\nb");
        QTest::newRow("two final breaks") << QByteArray("a\r\n\r\n") << QByteArray("a\r\n\r\n");
        QTest::newRow("byte order mark kept") << QByteArray("\xEF\xBB\xBFx\r\n") << QByteArray("\xEF\xBB\xBFx\r\n");
        // The length 20 is given because the bytes contain a NUL, at which a QByteArray made from
        // a plain C string would stop. The count is 2 + 3 + 1 + 3 + 1 + 3 + 3 + 1 + 1 + 2, with
        // the final CR LF as the last two.
        QTest::newRow("separators, no-break space, frame marks, nul")
            << QByteArray("\xC2\xA0\xE2\x80\xA8|\xE2\x80\xA9|\xEF\xB7\x90\xEF\xB7\x91\0z\r\n", 20)
            << QByteArray("\xC2\xA0\xE2\x80\xA8|\xE2\x80\xA9|\xEF\xB7\x90\xEF\xB7\x91\0z\r\n", 20);
        // C2 and EE each start a longer sequence but are not followed by a continuation byte, so
        // each gives one question mark. D1 80 is a complete character and stays.
        QTest::newRow("invalid utf-8 saved as question marks")
            << QByteArray("\xC2\xEE\xD1\x80\r\n") << QByteArray("??\xD1\x80\r\n");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }
    void openThenSaveWritesBackTheSameBytes() {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, saved);
        Put("in.txt", bytes);
        Open("in.txt");
        dialogs_->File(Path("out.txt"));
        w_->MenuItem3->trigger();
        QCOMPARE(Read("out.txt"), saved);
    }

    void separatorInALineStaysOneLineOnScreen() {
        // E2 80 A9 is U+2029, which Qt's own text documents use as the paragraph separator. Here
        // it must stay a character inside the line, so both the line list and the editor's
        // document count 2.
        Put("in.txt", "a\xE2\x80\xA9z\r\nnext");
        Open("in.txt");
        QCOMPARE(w_->Lines.Count(), 2);
        QCOMPARE(w_->Memo1->document().BlockCount(), 2u);
        QCOMPARE(w_->Lines.Get(0), std::string("a\xE2\x80\xA9z"));
    }

    void lineListMatchesTheModel() {
        // Random appends and deletes on the widget and on the reference model.
        std::mt19937 rng(3);
        // Some lines long enough to be shown in pieces.
        const std::string longLine(20000, 'L');
        for (const std::string& start : {std::string(), std::string("a"), std::string("a\r\n"), std::string("a\r\n\r\n"),
                                         std::string("x\r\ny"), longLine + "\r\n" + longLine, "x\r\n" + longLine + "\r\n"}) {
            Put("s.txt", QByteArray::fromStdString(start));
            // The round before leaves the text modified, and opening would then ask about saving.
            // Clearing the flag keeps the prompt away, so the file answer is the one answer
            // needed.
            w_->Lines.SetModified(false);
            dialogs_->File(Path("s.txt"));
            w_->MenuItem2->trigger();
            model::LineList model(start);
            for (int step = 0; step < 30; ++step) {
                // Nothing can be deleted from an empty list, so the count is tested first; an
                // empty list always gets an append, and rng() % model.Count() never divides by
                // zero.
                if (model.Count() > 0 && rng() % 2) {
                    const int i = static_cast<int>(rng() % model.Count());
                    model.Delete(i);
                    w_->Lines.Delete(i);
                } else {
                    // Gives 0 to 2 letters and perhaps a two-byte one, so empty lines occur too.
                    // About one line in six grows by 8000 to 19999 characters.
                    std::string line = std::string(rng() % 3, 'q') + (rng() % 2 ? "Я" : "");
                    if (rng() % 6 == 0) line += std::string(8000 + rng() % 12000, 'M');
                    // The widget takes the raw bytes while the model takes the decoded line. Both
                    // return the index of the new line, and these must agree.
                    QCOMPARE(w_->Lines.Add(line), static_cast<int>(model.Add(model::DecodeForEditor(line))));
                }
                QCOMPARE(w_->Lines.Count(), static_cast<int>(model.Count()));
                // The whole text is compared after each step, which catches a wrong line break as
                // soon as a delete or an append makes one.
                QCOMPARE(w_->Lines.SaveBytes(), model.SaveBytes());
                if (model.Count() > 0) {
                    const std::size_t i = rng() % model.Count();
                    std::string expected;
                    model::EncodeLine(model.Get(i), expected);
                    QCOMPARE(w_->Lines.Get(static_cast<int>(i)), expected);
                }
            }
            QVERIFY(w_->Lines.Modified());
        }
        dialogs_->log.clear();
    }

    void exitWithoutChangesEndsAtOnce() {
        w_->MenuItem4->trigger();
        QVERIFY(w_->Terminated());
        QVERIFY(dialogs_->log.isEmpty());
    }

    void exitWithChanges_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("saveDialogCancelled");
        QTest::addColumn<bool>("ends");
        QTest::newRow("cancel keeps running") << int(Ask::Cancel) << false << false;
        QTest::newRow("no ends without saving") << int(Ask::No) << false << true;
        QTest::newRow("yes and saved ends") << int(Ask::Yes) << false << true;
        QTest::newRow("yes but nothing saved keeps running") << int(Ask::Yes) << true << false;
    }
    void exitWithChanges() {
        QFETCH(int, answer);
        QFETCH(bool, saveDialogCancelled);
        QFETCH(bool, ends);
        Type("x");
        dialogs_->Ask(Ask(answer));
        // A save dialog follows the prompt only after Yes, so a file answer is queued for those
        // rows alone.
        if (Ask(answer) == Ask::Yes) dialogs_->File(saveDialogCancelled ? std::nullopt : std::optional(Path("s.txt")));
        w_->MenuItem4->trigger();
        QCOMPARE(w_->Terminated(), ends);
    }

    void closingAModifiedWindowAsks_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closes");
        QTest::newRow("cancel keeps the window") << int(Ask::Cancel) << false;
        QTest::newRow("no closes") << int(Ask::No) << true;
    }
    void closingAModifiedWindowAsks() {
        QFETCH(int, answer);
        QFETCH(bool, closes);
        Type("x");
        dialogs_->Ask(Ask(answer));
        // close() returns false when the window refuses the close event, which is how Cancel shows
        // here. The log holds nothing but the prompt, so No goes on without a save dialog.
        QCOMPARE(w_->close(), closes);
        QCOMPARE(dialogs_->log, QStringList({Prompt("")}));
    }

    void closingAnUnmodifiedWindowAsksNothing() {
        QVERIFY(w_->close());
        QVERIFY(dialogs_->log.isEmpty());
    }

    void cancelInTheErrorReportEndsTheProgram() {
        // The same failed open as in openOfAMissingFileReportsAndKeepsTheCurrentFile, but with
        // Cancel as the answer to the report, which must end the program.
        dialogs_->File(Path("none.txt")).Error(Err::Cancel);
        w_->MenuItem2->trigger();
        QVERIFY(w_->Terminated());
    }
};

// Supplies main() with a QApplication and runs the private slots as tests. The class has Q_OBJECT
// in a .cpp file, so the moc output has to be included after it; without that include the program
// does not link.
QTEST_MAIN(WindowTest)
#include "tst_unit1.moc"
