// The recovery journal from the window's side: a program killed (SIGKILL)
// after typing, pasting, undo and redo gives its text back at the next start,
// byte for byte; the answers to the question; the ends of a program that
// leave no journal and the one that keeps it.
//
// The killed program is this test binary started again as a child that runs
// the real window and journal (journalchild.h).
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QDir>
#include <QFileInfo>
#include <QTest>
#include <sys/stat.h>

#include "app/recovery.h"
#include "app/statusline.h"
#include "core/document.h"
#include "core/messages.h"
#include "journalchild.h"

namespace {

QByteArray Record(const QByteArray& name, const QByteArray& key, const char* scores) {
    return name.leftJustified(16, ' ') + key.leftJustified(14, ' ') + scores;
}

QByteArray Records(int bytes) {
    QByteArray all;
    for (int i = 0; all.size() < bytes; ++i)
        all += Record("Person" + QByteArray::number(i), i % 3 ? "Volkov" : "Petrov", "1  2  3") + "\r\n";
    return all;
}

}  // namespace

class JournalTest : public journalchild::JournalFixture {
    Q_OBJECT

private slots:
    void init() { SetUpJournal(); }
    void cleanup() { TearDownJournal(); }

    void killedProgramsTextComesBack_data() {
        QTest::addColumn<QByteArray>("file");  // in.txt, when not empty
        QTest::addColumn<QStringList>("script");
        namespace j = journalchild;
        const QString in = "%1/in.txt";
        QTest::newRow("typed into the empty editor")
            << QByteArray() << QStringList{j::Type("Первая строка\nвторая 2"), j::Key("back"), j::Type("я")};
        QTest::newRow("typed, pasted, undone and redone over a file")
            << QByteArray("one\r\ntwo\r\nthree\r\n")
            << QStringList{j::Open(in),         j::Key("end"),  j::Type("four"), j::Paste("вставка\nещё\n"), j::Type("x"),
                           j::Key("undo"),      j::Key("undo"), j::Key("redo"),  j::Key("home"),             j::Type("zero "),
                           j::Key("back"),      j::Key("left"), j::Paste("€")};
        QTest::newRow("everything selected and replaced")
            << QByteArray("old\r\ntext\r\n") << QStringList{j::Open(in), j::Key("all"), j::Paste("новый\nтекст"), j::Type("!")};
        QTest::newRow("Выбор по маске, then typed")
            << (Record("Волков", "Volkov", "1  2  3") + "\r\n" + Record("Other", "Petrov", "3  3  3") + "\r\n")
            << QStringList{j::Open(in), j::Mask("V?lk?v"), j::Type("tail")};
        QTest::newRow("saved, then typed on")
            << QByteArray() << QStringList{j::Type("before"), j::SaveAs("%1/saved.txt"), j::Key("end"), j::Type(" after")};
        QTest::newRow("LF breaks and bytes that are not UTF-8")
            << QByteArray("a\nb\xFF\xFE\nc\n") << QStringList{j::Open(in), j::Key("end"), j::Type("Ж"), j::Key("home"), j::Type("^")};
        QTest::newRow("a file larger than the copy the journal keeps")
            << Records(RecoveryJournal::kCopyLimit + RecoveryJournal::kCopyLimit / 8)
            << QStringList{j::Open(in), j::Type("start "), j::Key("end"), j::Type("end"), j::Key("undo")};
    }
    void killedProgramsTextComesBack() {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, script);
        if (!file.isEmpty()) Put("in.txt", file);
        for (QString& line : script) {
            // Paths into this test's folder.
            const int space = line.indexOf(' ');
            const QByteArray arg = QByteArray::fromHex(line.mid(space + 1).toLatin1());
            if (arg.contains("%1")) line = line.left(space + 1) + QString::fromLatin1(QString::fromUtf8(arg).arg(dir_.path()).toUtf8().toHex());
        }
        const journalchild::Report report = RunAndKill(script);
        QVERIFY2(!report.log.contains("UNEXPECTED"), qPrintable(report.log.join(" / ")));
        QCOMPARE(Journals().size(), 1);
        const QString question = Question(report.sf, Journals().constFirst());

        dialogs_->Recover(Ask::Yes);
        journal_->OfferRecovery();
        QCOMPARE(dialogs_->log, QStringList{question});
        QCOMPARE(Text(), report.text);
        QCOMPARE(QByteArray::fromStdString(SF), report.sf);
        QVERIFY(w_->Lines.Modified());
        QCOMPARE(w_->windowTitle(), report.sf.isEmpty() ? QString("Лабораторная") : QString::fromUtf8(report.sf));
        // Saved, it gives what the killed program would have saved, and the
        // journal goes.
        dialogs_->File(Path("out.txt"));
        w_->MenuItem3->trigger();
        QCOMPARE(Read("out.txt"), report.text);
        journal_->Flush(false);
        QCOMPARE(Journals(), QStringList());
    }

    // The base of a large file is summed up a step at a time while the
    // window goes on: edits that come meanwhile, before, across and behind
    // what has been summed, leave it the text the file gave, so the next
    // start rebuilds from the file (no copy is kept of so large a base).
    void editsWhileTheBaseIsSummedUp_data() {
        QTest::addColumn<bool>("idle");  // the window's idle time between the edits
        QTest::newRow("all edits before the first step") << false;
        QTest::newRow("a step between each edit") << true;
    }
    void editsWhileTheBaseIsSummedUp() {
        QFETCH(bool, idle);
        constexpr std::uint64_t kMiB = 1 << 20;
        Put("in.txt", Records(20 << 20));
        Open("in.txt");
        doc::Document& d = w_->Lines.Text();
        const auto step = [idle] {
            if (idle) QCoreApplication::processEvents();
        };
        d.Insert(d.Size(), "tail");
        step();
        d.Remove(6 * kMiB, 4 * kMiB);
        step();
        d.Insert(12 * kMiB, "вставка\n");
        step();
        d.Replace(kMiB, 100, "x");
        step();
        d.Remove(d.Size() - kMiB, kMiB - 2);
        step();
        d.Insert(0, "head");
        const QByteArray edited = Text();
        journal_->KeepAtEnd();
        Stop();
        Start();
        dialogs_->Recover(Ask::Yes);
        journal_->OfferRecovery();
        QCOMPARE(dialogs_->log.size(), 1);
        QCOMPARE(Text(), edited);
    }

    // Cancel leaves the journal for the next start; No removes it.
    void noRemovesTheJournalCancelKeepsIt() {
        RunAndKill({journalchild::Type("unsaved")});
        dialogs_->Recover(Ask::Cancel);
        journal_->OfferRecovery();
        QCOMPARE(Text(), QByteArray());
        QVERIFY(!w_->Lines.Modified());
        QCOMPARE(Journals().size(), 1);
        Restart();
        dialogs_->Recover(Ask::No);
        journal_->OfferRecovery();
        QCOMPARE(dialogs_->log.size(), 1);
        QCOMPARE(Text(), QByteArray());
        QCOMPARE(Journals(), QStringList());
        Restart();
        journal_->OfferRecovery();
        QCOMPARE(dialogs_->log, QStringList());
    }

    // A text brought back goes on in the journal it came from: killed again,
    // the next start has it all.
    void aRecoveredTextGoesOnInItsJournal() {
        RunAndKill({journalchild::Type("one")});
        const journalchild::Report second = RunAndKill({journalchild::RecoverYes(), journalchild::Key("end"), journalchild::Type(" two")});
        QCOMPARE(second.text, QByteArray("one two"));
        QCOMPARE(Journals().size(), 1);
        dialogs_->Recover(Ask::Yes);
        journal_->OfferRecovery();
        QCOMPARE(Text(), QByteArray("one two"));
    }

    // The status line follows the recovered text, whose lines it counts.
    void theStatusLineFollowsARecoveredText() {
        RunAndKill({journalchild::Type("one\ntwo\nthree")});
        w_->Lines.Text().Insert(0, "a\nb\nc\nd\ne\nf");
        w_->Memo1->setCursorPosition(11);
        w_->Lines.SetModified(false);
        QTRY_COMPARE_WITH_TIMEOUT(w_->StatusLine1->text(), QString("Строка 6 из 6, байт 2"), 60000);
        dialogs_->Recover(Ask::Yes);
        journal_->OfferRecovery();
        QCOMPARE(Text(), QByteArray("one\r\ntwo\r\nthree"));
        const doc::Document& d = w_->Memo1->document();
        const std::uint64_t caret = w_->Memo1->cursorPosition(), line = d.LineOf(caret);
        QTRY_COMPARE_WITH_TIMEOUT(w_->StatusLine1->text(),
                                  QString("Строка %1 из 3, байт %2").arg(line + 1).arg(caret - d.LineStart(line) + 1),
                                  60000);
    }

    // Newest first; a second Yes asks to save the first text, as "Открыть" does.
    void severalJournalsAreOfferedNewestFirst() {
        RunAndKill({journalchild::Type("older")});
        QTest::qWait(20);  // another modification time
        RunAndKill({journalchild::Type("newer")});
        QStringList journals = Journals();
        QCOMPARE(journals.size(), 2);
        std::sort(journals.begin(), journals.end(), [&](const QString& a, const QString& b) {
            return QFileInfo(Folder() + "/" + a).lastModified() > QFileInfo(Folder() + "/" + b).lastModified();
        });
        const QStringList questions{Question({}, journals[0]), Question({}, journals[1])};
        dialogs_->Recover(Ask::Yes).Recover(Ask::Yes).Ask(Ask::No);
        journal_->OfferRecovery();
        QCOMPARE(dialogs_->log, (QStringList{questions[0], questions[1], Prompt("")}));
        QCOMPARE(Text(), QByteArray("older"));
        journal_->Flush(false);
        QCOMPARE(Journals().size(), 1);  // the text shown, and its journal
    }

    // A journal whose program still runs is never offered.
    void aRunningProgramsJournalIsNotOffered() {
        journalchild::Program child(State(), {journalchild::Type("alive")}, dir_.path());
        QVERIFY(child.WaitForReport());
        journal_->OfferRecovery();
        QCOMPARE(dialogs_->log, QStringList());
        child.Kill();
        dialogs_->Recover(Ask::Yes);
        journal_->OfferRecovery();
        QCOMPARE(Text(), QByteArray("alive"));
    }

    void aNormalEndLeavesNoJournal_data() {
        QTest::addColumn<QString>("end");
        QTest::newRow("Выход, changes not saved") << "exit";
        QTest::newRow("the close box, changes not saved") << "close";
        QTest::newRow("Сохранить как") << "save";
        QTest::newRow("Открыть of another file") << "open";
        QTest::newRow("Сортировка при выводе") << "sort";
    }
    void aNormalEndLeavesNoJournal() {
        QFETCH(QString, end);
        Put("records.txt", Record("Волков", "Volkov", "1  2  3") + "\r\n");
        Open("records.txt");
        QCOMPARE(Journals(), QStringList());
        Type("typed");
        journal_->Flush(false);
        QCOMPARE(Journals().size(), 1);
        QCOMPARE(QFileInfo(Folder()).permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                        QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
        QCOMPARE(QFileInfo(Folder() + "/" + Journals().constFirst()).permissions(),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        if (end == "exit") {
            dialogs_->Ask(Ask::No);
            w_->MenuItem4->trigger();
            QVERIFY(w_->Terminated());
            Stop();
        } else if (end == "close") {
            dialogs_->Ask(Ask::No);
            QVERIFY(w_->close());
            Stop();
        } else if (end == "save") {
            dialogs_->File(Path("out.txt"));
            w_->MenuItem3->trigger();
        } else if (end == "open") {
            dialogs_->Ask(Ask::No).File(Path("records.txt"));
            w_->MenuItem2->trigger();
        } else if (end == "sort") {
            dialogs_->Ask(Ask::No).File(Path("sorted.txt"));
            w_->MenuItem6->trigger();
            QCOMPARE(Read("sorted.txt"), Record("Волков", "Volkov", "1  2  3") + "\r\n");
        }
        if (journal_) journal_->Flush(false);
        QCOMPARE(Journals(), QStringList());
        if (!w_) Start();
    }

    // The journal's thread reads a paste from the document's own memory; a
    // load that frees that memory waits until it is done (under the address
    // sanitizer a read after the free would stop the test).
    void aLoadRightAfterALargePasteWaitsForTheWriter() {
        Put("in.txt", "small\r\n");
        Type("x");
        journal_->Flush(false);
        QGuiApplication::clipboard()->setText(QString(64 << 20, 'q'));
        w_->Memo1->paste();
        QCoreApplication::processEvents();  // handed over; the load comes at once
        dialogs_->Ask(Ask::No).File(Path("in.txt"));
        w_->MenuItem2->trigger();
        QCOMPARE(Text(), QByteArray("small\r\n"));
        journal_->Flush(false);
        QCOMPARE(Journals(), QStringList());
    }

    // "Cancel" in the error report ends the program as if it were killed:
    // the journal stays, and the next start offers it.
    void cancelInTheErrorReportKeepsTheJournal() {
        Type("kept");
        dialogs_->Ask(Ask::No).File(Path("missing.txt")).Error(Err::Cancel);
        w_->MenuItem2->trigger();
        QVERIFY(w_->Terminated());
        Stop();
        QCOMPARE(Journals().size(), 1);
        Start();
        dialogs_->Recover(Ask::Yes);
        journal_->OfferRecovery();
        QCOMPARE(Text(), QByteArray("kept"));
    }
};

JOURNAL_TEST_MAIN(JournalTest)

#include "tst_journal.moc"
