// How the window meets the desktop: a file named on the command line, the
// desktop entry it belongs to, a file dropped on the editor, the busy cursor
// and the progress of long work with its Cancel. Dialogs are answered by the
// test.
#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMimeData>
#include <QTextStream>
#include <QUrl>
#include <cstdint>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/commandline.h"
#include "app/desktopentry.h"
#include "app/filenames.h"
#include "app/firstscreen.h"
#include "app/statusline.h"
#include "app/textview.h"
#include "windowfixture.h"

namespace {

const QString kTitle = QStringLiteral("Лабораторная");

// A record: 16 bytes of name, the key word from byte 17, digits at 31, 34, 37.
QByteArray Rec(const QByteArray& key, int a, int b, int c) {
    QByteArray line = QByteArray("Person").leftJustified(16, ' ') + key + ' ';
    line = line.leftJustified(30, ' ');
    return line + QByteArray::number(a) + "  " + QByteArray::number(b) + "  " + QByteArray::number(c);
}

// Records enough for several progress calls (one about every MiB): 6 MiB.
QByteArray Large() {
    QByteArray bytes;
    const QByteArray a = Rec("Volkov", 1, 2, 3) + "\r\n", b = Rec("Petrov", 9, 9, 9) + "\r\n";
    while (bytes.size() < 6 * (1 << 20)) bytes += (bytes.size() / a.size()) % 3 ? a : b;
    return bytes;
}

// Whole files under names that are bytes, UTF-8 or not.
void PutBytes(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
}
std::string ReadBytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "<missing>";
}

}  // namespace

class DesktopTest : public WindowFixture {
    Q_OBJECT

    // Drags mime data onto the editor's viewport and drops it, as a file
    // manager does; the window opens a dropped file once the drop is over.
    bool Drop(QMimeData& mime) {
        QWidget* viewport = w_->Memo1->viewport();
        const QPoint at(30, 30);
        const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
        QDragEnterEvent enter(at, actions, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &enter);
        if (!enter.isAccepted()) return false;
        QDragMoveEvent move(at, actions, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &move);
        QDropEvent drop(QPointF(at), actions, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &drop);
        QCoreApplication::processEvents();
        return drop.isAccepted();
    }
    static std::unique_ptr<QMimeData> Files(const QStringList& paths) {
        auto mime = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
        mime->setUrls(urls);  // also what a file manager offers as text
        return mime;
    }
    void ExpectOpened(const QString& name, const QByteArray& text) {
        QCOMPARE(QString::fromStdString(SF), Path(name));
        QCOMPARE(w_->windowTitle(), Path(name));
        QCOMPARE(Text(), text);
        QVERIFY(!w_->Lines.Modified());
    }
    void ExpectUnchanged(const QByteArray& text, bool modified, const std::string& sf, const QString& title) {
        QCOMPARE(Text(), text);
        QCOMPARE(w_->Lines.Modified(), modified);
        QCOMPARE(SF, sf);
        QCOMPARE(w_->windowTitle(), title);
    }
    // Answers the progress of the command's work: stops it once it is past
    // `from` bytes, recording whether it was stopped in the middle.
    void CancelAfter(std::uint64_t from, bool* inTheMiddle) {
        dialogs_->onProgress = [from, inTheMiddle](const QString&, std::uint64_t done, std::uint64_t total) {
            if (done < from) return true;
            *inTheMiddle = done < total;
            return false;
        };
    }

private slots:
    void init() { SetUpWindow(); }
    void cleanup() { TearDownWindow(); }

    // --- project1 FILE

    void startUpOpen_data() {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<int>("reportAnswer");  // -1: no report
        QTest::newRow("readable file") << true << -1;
        QTest::newRow("missing file, report OK: an empty editor") << false << int(Err::Ok);
        QTest::newRow("missing file, report Cancel: the program ends") << false << int(Err::Cancel);
    }
    void startUpOpen() {
        QFETCH(bool, exists);
        QFETCH(int, reportAnswer);
        const QByteArray bytes = "first\r\nвторая\r\n";
        if (exists) Put("given.txt", bytes);
        if (reportAnswer >= 0) dialogs_->Error(Err(reportAnswer));
        // A name relative to the current folder becomes the full name, as
        // the open dialog gives it; the dialog starts there next time.
        const QString before = QDir::currentPath();
        QDir::setCurrent(dir_.path());
        w_->OpenAtStart("given.txt");
        QDir::setCurrent(before);
        QCOMPARE(w_->OpenDialog1.fileName, Path("given.txt"));
        if (exists) {
            QCOMPARE(dialogs_->log, QStringList());
            ExpectOpened("given.txt", bytes);
        } else {
            QCOMPARE(dialogs_->log, QStringList({Report("Unable to open file \"" + Path("given.txt") + "\".")}));
            ExpectUnchanged("", false, "", kTitle);
            QCOMPARE(w_->Lines.Count(), 0);
            QCOMPARE(w_->Terminated(), reportAnswer == int(Err::Cancel));
        }
    }

    void commandLineTakesTheFirstFile_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("file");  // empty: none
        QTest::addColumn<QString>("errors");
        QTest::newRow("none") << QStringList() << QString() << QString();
        QTest::newRow("one") << QStringList({"a.txt"}) << "a.txt" << QString();
        QTest::newRow("a file named like an option, after --") << QStringList({"--", "-v"}) << "-v" << QString();
        QTest::newRow("three") << QStringList({"a.txt", "b c.txt", "d.txt"}) << "a.txt"
                               << QCoreApplication::applicationName() +
                                      ": only the first file is opened; ignored: b c.txt d.txt\n";
    }
    void commandLineTakesTheFirstFile() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, file);
        QFETCH(QString, errors);
        QCommandLineParser parser;
        DescribeCommandLine(parser);
        QVERIFY(parser.parse(QStringList({"project1"}) + arguments));
        QString said;
        QTextStream stream(&said);
        const auto chosen = FileToOpen(parser.positionalArguments(), stream);
        QCOMPARE(chosen.value_or(QString()), file);
        QCOMPARE(said, errors);
    }

    // --- the desktop entry

    // Docks and task switchers match the window to the entry by the desktop
    // file name (the Wayland app_id) and show the icon the window carries:
    // the entry's SVG, drawn at each size a desktop asks for. Without the
    // compiled-in file or Qt's SVG icon engine the window has no icon of its
    // own, and the desktop shows a generic one.
    void windowCarriesTheDesktopEntry() {
        TieToDesktopEntry();
        QCOMPARE(QGuiApplication::desktopFileName(), QString("org.example.project1"));
        const QIcon icon = w_->windowIcon();
        for (const int size : {16, 32, 48, 128}) {
            const QImage image = icon.pixmap(QSize(size, size), 1.0).toImage();
            QCOMPARE(image.size(), QSize(size, size));
            // The sheet alone covers half the square.
            int drawn = 0;
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x) drawn += qAlpha(image.pixel(x, y)) > 0;
            QVERIFY2(drawn > size * size / 3, qPrintable(QString("%1 of %2² pixels drawn").arg(drawn).arg(size)));
        }
    }

    // --- drops

    void droppedFileOpensAsOpenDoes_data() {
        QTest::addColumn<QStringList>("dropped");
        QTest::addColumn<bool>("typed");
        QTest::addColumn<int>("askAnswer");  // -1: no prompt
        QTest::addColumn<bool>("opened");
        QTest::newRow("unchanged text: no prompt") << QStringList({"in.txt"}) << false << -1 << true;
        QTest::newRow("two files: the first") << QStringList({"in.txt", "other.txt"}) << false << -1 << true;
        QTest::newRow("changed text, No") << QStringList({"in.txt"}) << true << int(Ask::No) << true;
        QTest::newRow("changed text, Cancel keeps it") << QStringList({"in.txt"}) << true << int(Ask::Cancel)
                                                       << false;
    }
    void droppedFileOpensAsOpenDoes() {
        QFETCH(QStringList, dropped);
        QFETCH(bool, typed);
        QFETCH(int, askAnswer);
        QFETCH(bool, opened);
        const QByteArray bytes = "dropped\r\nfile\r\n";
        Put("in.txt", bytes);
        Put("other.txt", "other\r\n");
        if (typed) Type("typed");
        if (askAnswer >= 0) dialogs_->Ask(Ask(askAnswer));
        QStringList paths;
        for (const QString& name : dropped) paths << Path(name);
        const auto mime = Files(paths);
        QVERIFY(Drop(*mime));
        QCOMPARE(dialogs_->log, askAnswer >= 0 ? QStringList({Prompt("")}) : QStringList());
        if (opened) {
            ExpectOpened("in.txt", bytes);
            QCOMPARE(w_->OpenDialog1.fileName, Path("in.txt"));
        } else {
            ExpectUnchanged("typed", true, "", kTitle);
        }
    }

    void droppedMissingFileIsReported() {
        dialogs_->Error(Err::Ok);
        const auto mime = Files({Path("gone.txt")});
        QVERIFY(Drop(*mime));
        QCOMPARE(dialogs_->log, QStringList({Report("Unable to open file \"" + Path("gone.txt") + "\".")}));
        ExpectUnchanged("", false, "", kTitle);
    }

    // --- a name that is not UTF-8

    // File names are bytes. Decoded as UTF-8, \xFF\xFE shows as two U+FFFD,
    // whose UTF-8 is the name of another file here: each way a name comes
    // in keeps the bytes, so that the file named is the one opened or
    // written, and the caption shows the name readably.
    void aNameThatIsNotUtf8KeepsItsBytes_data() {
        QTest::addColumn<QString>("way");
        for (const char* way : {"command line", "drop", "open dialog", "save dialog", "sorted output"})
            QTest::newRow(way) << way;
    }
    void aNameThatIsNotUtf8KeepsItsBytes() {
        QFETCH(QString, way);
        const std::string folder = dir_.path().toStdString();
        const std::string name = "bad\xFF\xFEname.txt", named = folder + "/" + name;
        const std::string alike = folder + "/bad\xEF\xBF\xBD\xEF\xBF\xBDname.txt";
        const QByteArray record = "Person          Volkov        1  2  3\r\n";
        PutBytes(named, "the file named\r\n");
        PutBytes(alike, "its look-alike\r\n");
        struct Remove {  // Qt cannot name the first to remove it
            std::vector<std::string> names;
            ~Remove() {
                for (const std::string& n : names) unlink(n.c_str());
            }
        } remove{{named, alike}};
        std::string expectedSf = named;
        QByteArray shown = "the file named\r\n";
        if (way == "command line") {
            const std::vector<const char*> argv = {"project1", name.c_str()};
            QCommandLineParser parser;
            DescribeCommandLine(parser);
            QVERIFY(parser.parse(ArgumentsOf(int(argv.size()), argv.data())));
            QString said;
            QTextStream errors(&said);
            const auto file = FileToOpen(parser.positionalArguments(), errors);
            QVERIFY(file);
            const QString before = QDir::currentPath();
            QDir::setCurrent(dir_.path());
            w_->OpenAtStart(*file);
            QDir::setCurrent(before);
        } else if (way == "drop") {
            // As a file manager offers it: the bytes percent-encoded.
            QMimeData mime;
            mime.setData("text/uri-list", "file://" + QByteArray::fromStdString(named).toPercentEncoding("/") + "\r\n");
            QVERIFY(Drop(mime));
        } else if (way == "open dialog") {
            dialogs_->File(FileNameText(named));
            w_->MenuItem2->trigger();
        } else if (way == "save dialog") {
            Type("typed");
            dialogs_->File(FileNameText(named));
            w_->MenuItem3->trigger();
            QCOMPARE(ReadBytes(named), std::string("typed"));
            shown = "typed";
        } else {
            Put("in.txt", record);
            Open("in.txt");
            dialogs_->File(FileNameText(named));
            w_->MenuItem6->trigger();
            QCOMPARE(ReadBytes(named), record.toStdString());
            expectedSf = Path("in.txt").toStdString();
            shown = record;
        }
        QVERIFY(!dialogs_->log.contains("UNEXPECTED"));
        QVERIFY2(!dialogs_->log.join("").contains("error"), qPrintable(dialogs_->log.join(" / ")));
        QCOMPARE(ReadBytes(alike), std::string("its look-alike\r\n"));
        QCOMPARE(SF, expectedSf);
        QCOMPARE(Text(), shown);
        QCOMPARE(w_->windowTitle(), QString::fromUtf8(expectedSf));
        if (way != "save dialog" && way != "sorted output") QCOMPARE(w_->OpenDialog1.fileName, FileNameText(named));
    }

    void droppedTextIsInserted_data() {
        QTest::addColumn<QString>("url");  // empty: text alone
        QTest::newRow("text") << QString();
        QTest::newRow("a web address, not a local file") << "https://example.org/a.txt";
    }
    void droppedTextIsInserted() {
        QFETCH(QString, url);
        QMimeData mime;
        if (!url.isEmpty()) mime.setUrls({QUrl(url)});
        mime.setText("dropped text");
        QVERIFY(Drop(mime));
        QCOMPARE(dialogs_->log, QStringList());
        QCOMPARE(Text(), QByteArray("dropped text"));
        QVERIFY(w_->Lines.Modified());
        QCOMPARE(SF, std::string());
    }

    // --- the busy cursor and progress

    void busyCursorWhileTheWorkRuns_data() {
        QTest::addColumn<QString>("command");
        for (const char* c : {"open", "save as", "sort", "select", "start-up", "drop"}) QTest::newRow(c) << c;
    }
    void busyCursorWhileTheWorkRuns() {
        QFETCH(QString, command);
        Put("in.txt", Large());
        if (command != "open" && command != "start-up" && command != "drop") Open("in.txt");
        QList<int> shapes;
        dialogs_->onProgress = [&shapes](const QString&, std::uint64_t, std::uint64_t) {
            const QCursor* cursor = QGuiApplication::overrideCursor();
            shapes << (cursor ? int(cursor->shape()) : -1);
            return true;
        };
        if (command == "open") {
            dialogs_->File(Path("in.txt"));
            w_->MenuItem2->trigger();
        } else if (command == "save as") {
            dialogs_->File(Path("out.txt"));
            w_->MenuItem3->trigger();
        } else if (command == "sort") {
            dialogs_->File(Path("out.txt"));
            w_->MenuItem6->trigger();
            dialogs_->log.removeAll("message: Сохранено с сортировкой!");
        } else if (command == "select") {
            dialogs_->Input("V?lk?v");
            w_->MenuItem7->trigger();
        } else if (command == "start-up") {
            w_->OpenAtStart(Path("in.txt"));
        } else {
            const auto mime = Files({Path("in.txt")});
            QVERIFY(Drop(*mime));
        }
        dialogs_->onProgress = nullptr;
        QVERIFY(!dialogs_->log.contains("UNEXPECTED"));
        QVERIFY2(!shapes.isEmpty(), "the work reported no progress");
        QCOMPARE(shapes, QList<int>(shapes.size(), int(Qt::WaitCursor)));
        // The dialogs of the command (checked by the fixture) came without it.
    }

    void noOtherCommandNorCloseWhileWorkRuns() {
        // A shown progress dialog lets events through: a command or a close
        // coming then must wait, the document is under the work.
        const QByteArray large = Large();
        Put("in.txt", large);
        Open("in.txt");
        bool tried = false, closed = true;
        dialogs_->onProgress = [&](const QString&, std::uint64_t, std::uint64_t) {
            if (!tried) {
                tried = true;
                w_->MenuItem2->trigger();
                w_->MenuItem7->trigger();
                closed = w_->close();
            }
            return true;
        };
        dialogs_->File(Path("out.txt"));
        w_->MenuItem3->trigger();
        dialogs_->onProgress = nullptr;
        QVERIFY(tried);
        QVERIFY(!closed);
        QVERIFY(w_->isVisible());
        QCOMPARE(dialogs_->log, QStringList({"file: Save file as"}));
        QCOMPARE(Read("out.txt"), large);
        ExpectOpened("out.txt", large);
    }

    void loadCancelledKeepsTheEditor() {
        Put("old.txt", "old\r\n");
        Open("old.txt");
        Type("typed ");
        Put("large.txt", Large());
        bool inTheMiddle = false;
        CancelAfter(2 << 20, &inTheMiddle);
        dialogs_->Ask(Ask::No).File(Path("large.txt"));
        w_->MenuItem2->trigger();
        QVERIFY(inTheMiddle);
        QCOMPARE(dialogs_->log, QStringList({Prompt(Path("old.txt")), "file: Open existing file"}));
        ExpectUnchanged("typed old\r\n", true, Path("old.txt").toStdString(), Path("old.txt"));
        // The editor still works as it did.
        w_->Memo1->undo();
        QCOMPARE(Text(), QByteArray("old\r\n"));
    }

    // A large file shows its first lines while it opens: the view on the
    // file's head, not editable, the status line saying the count is an
    // estimate; when the load ends, or is cancelled, the view is on the
    // window's text again, as editable as before.
    void aLargeFileShowsItsHeadWhileItOpens_data() {
        QTest::addColumn<bool>("large");
        QTest::addColumn<bool>("cancel");
        QTest::newRow("large") << true << false;
        QTest::newRow("large, cancelled") << true << true;
        QTest::newRow("small") << false << false;
    }
    void aLargeFileShowsItsHeadWhileItOpens() {
        QFETCH(bool, large);
        QFETCH(bool, cancel);
        FirstScreen::SetFromForTest(large ? 1 << 20 : 64 << 20);
        struct Reset {
            ~Reset() { FirstScreen::SetFromForTest(0); }
        } reset;
        Put("old.txt", "old\r\n");
        Open("old.txt");
        w_->Memo1->setSelection(3, 1);
        const QByteArray bytes = Large();
        Put("large.txt", bytes);
        const int lines = static_cast<int>(bytes.count('\n'));
        bool asked = false, head = false, readOnly = false;
        QString status, first;
        dialogs_->onProgress = [&](const QString&, std::uint64_t, std::uint64_t) {
            if (!asked) {
                asked = true;
                head = &w_->Memo1->document() != &w_->Lines.Text();
                readOnly = w_->Memo1->isReadOnly();
                status = w_->StatusLine1->text();
                first = QString::fromStdString(w_->Memo1->document().Line(0));
            }
            return !cancel;
        };
        dialogs_->File(Path("large.txt"));
        w_->MenuItem2->trigger();
        dialogs_->onProgress = nullptr;
        QVERIFY(asked);
        QCOMPARE(head, large);
        QCOMPARE(readOnly, large);
        if (large) {
            QCOMPARE(first, QString::fromLatin1(bytes.left(bytes.indexOf('\r'))));
            // The estimate from the head's lines a byte: this file's exact.
            QCOMPARE(status, FirstScreen::Note(static_cast<std::uint64_t>(lines)));
        }
        QVERIFY(&w_->Memo1->document() == &w_->Lines.Text());
        QVERIFY(!w_->Memo1->isReadOnly());
        if (cancel) {
            ExpectUnchanged("old\r\n", false, Path("old.txt").toStdString(), Path("old.txt"));
        } else {
            ExpectOpened("large.txt", bytes);
            QCOMPARE(w_->StatusLine1->text(), QStringLiteral("Строка 1 из %1, байт 1").arg(lines + 1));
        }
        // The selection as it was in a text that stays (typed over), the
        // caret at the start of a new one.
        Type("z");
        QCOMPARE(Text().left(4), cancel ? QByteArray("oz\r\n") : "z" + bytes.left(3));
    }

    void saveCancelledKeepsTheTarget_data() {
        QTest::addColumn<bool>("targetExists");
        QTest::newRow("over a file") << true;
        QTest::newRow("a new file") << false;
    }
    void saveCancelledKeepsTheTarget() {
        QFETCH(bool, targetExists);
        const QByteArray large = Large();
        Put("in.txt", large);
        Open("in.txt");
        Type("x");
        if (targetExists) Put("out.txt", "old bytes\r\n");
        const QStringList before = Entries();
        bool inTheMiddle = false;
        CancelAfter(2 << 20, &inTheMiddle);
        dialogs_->File(Path("out.txt"));
        w_->MenuItem3->trigger();
        QVERIFY(inTheMiddle);
        QCOMPARE(dialogs_->log, QStringList({"file: Save file as"}));
        QCOMPARE(Entries(), before);
        if (targetExists) QCOMPARE(Read("out.txt"), QByteArray("old bytes\r\n"));
        ExpectUnchanged("x" + large, true, Path("in.txt").toStdString(), Path("in.txt"));
    }

    void saveCancelledFromThePromptStopsTheCommand() {
        // Yes in the save prompt, the save cancelled: Открыть does not go on.
        Put("in.txt", Large());
        Open("in.txt");
        Type("x");
        Put("other.txt", "other\r\n");
        bool inTheMiddle = false;
        CancelAfter(1 << 20, &inTheMiddle);
        dialogs_->Ask(Ask::Yes).File(Path("saved.txt"));
        w_->MenuItem2->trigger();
        QVERIFY(inTheMiddle);
        QCOMPARE(dialogs_->log, QStringList({Prompt(Path("in.txt")), "file: Save file as"}));
        QCOMPARE(Entries(), QStringList({"in.txt", "other.txt"}));
        QCOMPARE(SF, Path("in.txt").toStdString());
        QVERIFY(w_->Lines.Modified());
    }

    void sortCancelledKeepsTheTarget_data() {
        // The progress counts the input scored, then the output written.
        QTest::addColumn<int>("mib");
        QTest::newRow("while scoring") << 3;
        QTest::newRow("while writing") << 9;
    }
    void sortCancelledKeepsTheTarget() {
        QFETCH(int, mib);
        const QByteArray large = Large();
        Put("in.txt", large);
        Open("in.txt");
        Put("out.txt", "old bytes\r\n");
        bool inTheMiddle = false;
        CancelAfter(std::uint64_t(mib) << 20, &inTheMiddle);
        dialogs_->File(Path("out.txt"));
        w_->MenuItem6->trigger();
        dialogs_->onProgress = nullptr;
        QVERIFY(inTheMiddle);
        // Ends as when no output was chosen: no message that it was saved.
        QCOMPARE(dialogs_->log, QStringList({"file: Save file as"}));
        QCOMPARE(Entries(), QStringList({"in.txt", "out.txt"}));
        QCOMPARE(Read("out.txt"), QByteArray("old bytes\r\n"));
        ExpectUnchanged(large, false, Path("in.txt").toStdString(), Path("in.txt"));
    }

    void selectCancelledRestoresTheText_data() {
        QTest::addColumn<bool>("typed");
        QTest::newRow("text as opened") << false;
        QTest::newRow("changed text, kept unsaved") << true;
    }
    void selectCancelledRestoresTheText() {
        QFETCH(bool, typed);
        const QByteArray large = Large();
        Put("in.txt", large);
        Open("in.txt");
        if (typed) {
            Type("x");
            dialogs_->Ask(Ask::No);
        }
        bool inTheMiddle = false;
        CancelAfter(2 << 20, &inTheMiddle);
        dialogs_->Input("V?lk?v");
        w_->MenuItem7->trigger();
        QVERIFY(inTheMiddle);
        QCOMPARE(dialogs_->log.size(), typed ? 2 : 1);
        ExpectUnchanged(typed ? "x" + large : large, typed, Path("in.txt").toStdString(), Path("in.txt"));
    }
};

QTEST_MAIN(DesktopTest)
#include "tst_desktop.moc"
