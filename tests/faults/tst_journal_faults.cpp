// The recovery journal against faults: a state folder that cannot be written
// (a read-only file system, a path through a file), a full disk under the
// journal (a real small tmpfs), two programs on one file, and a file changed
// on disk before its changes are brought back.
//
// Editing and saving never stop for the journal: the user is told once, in a
// plain message, that the changes are not protected. The file systems are
// real tmpfs mounts in a private mount namespace (the tests run as root);
// where the machine cannot mount one, those rows are skipped with the reason
// and the path through a file still shows the message.
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QDir>
#include <QFileInfo>
#include <QTest>
#include <memory>

#include "app/recovery.h"
#include "core/document.h"
#include "core/journal.h"
#include "core/linelist.h"
#include "core/messages.h"
#include "faultkit.h"
#include "journalchild.h"

namespace {

QByteArray Records(int bytes) {
    QByteArray all;
    for (int i = 0; all.size() < bytes; ++i)
        all += ("Person" + QByteArray::number(i)).leftJustified(16, ' ') + "Volkov        1  2  3\r\n";
    return all;
}

QString Unprotected(const QString& folder, int err) {
    return "message: " + QString::fromStdString(core::messages::ChangesUnprotected(folder.toStdString(), err));
}

}  // namespace

class JournalFaultTest : public journalchild::JournalFixture {
    Q_OBJECT

    std::unique_ptr<faultkit::SmallDisk> disk_;

    // Lets the writer finish and its report reach the window.
    void Settle() {
        journal_->Flush(false);
        QCoreApplication::processEvents();
    }

private slots:
    void init() { QVERIFY(dir_.isValid()); }  // each test mounts first, then starts
    void cleanup() {
        delete journal_;
        journal_ = nullptr;
        disk_.reset();  // before the folder is emptied
        TearDownWindow();
    }

    // The folder cannot take a journal: said once, and editing and saving go on.
    void anUnwritableFolderIsReportedOnce_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("err");
        QTest::newRow("read-only file system") << "readonly" << EROFS;
        QTest::newRow("a file where the folder should be") << "file" << ENOTDIR;
        QTest::newRow("full disk before the journal") << "full" << ENOSPC;
        QTest::newRow("full disk under a paste") << "paste" << ENOSPC;
    }
    void anUnwritableFolderIsReportedOnce() {
        QFETCH(QString, fault);
        QFETCH(int, err);
        if (fault == "file") {
            QDir().mkpath(State());
            Put("state/project1", "a file");
        } else {
            QDir().mkpath(State());
            disk_ = std::make_unique<faultkit::SmallDisk>(QFile::encodeName(Folder()).toStdString(), 64);
            if (!disk_->Mounted()) QSKIP(qPrintable("no tmpfs could be mounted here: " + QString::fromStdString(disk_->Why())));
            if (fault == "readonly" && !disk_->MakeReadOnly()) QSKIP(disk_->Why().c_str());
            if (fault == "full") Put("state/project1/filler", QByteArray(200 << 10, 'f'));
        }
        Start();
        const QString text = fault == "paste" ? QString(100 << 10, 'p') : QString("typed");
        if (fault == "paste") {
            Type("small");  // fits: no word yet
            Settle();
            QCOMPARE(dialogs_->log, QStringList());
            QCOMPARE(Journals().size(), 1);
            QGuiApplication::clipboard()->setText(text);
            w_->Memo1->selectAll();
            w_->Memo1->paste();
        } else {
            Type(text);
        }
        Settle();
        QCOMPARE(dialogs_->log, QStringList{Unprotected(Folder(), err)});
        // No half journal is left to offer a text older than the one shown.
        QCOMPARE(Journals(), QStringList());
        Type("!");
        Settle();
        QCOMPARE(Text(), (text + "!").toUtf8());
        dialogs_->File(Path("saved.txt"));
        w_->MenuItem3->trigger();
        QCOMPARE(Read("saved.txt"), (text + "!").toUtf8());
        QVERIFY(!w_->Lines.Modified());
        // The next changes try again, and are not reported again.
        Type("?");
        Settle();
        QCOMPARE(dialogs_->log.size(), 2);  // the message and the save dialog
    }

    // Two programs on one file: each writes a journal of its own, neither is
    // offered while they run, and each text comes back after both died.
    void twoProgramsOnOneFile() {
        Put("in.txt", "shared\r\n");
        namespace j = journalchild;
        j::Program first(State(), {j::Open(Path("in.txt")), j::Key("end"), j::Type("first")}, dir_.path());
        const auto a = first.WaitForReport();
        QVERIFY(a);
        QTest::qWait(20);  // a later modification time
        j::Program second(State(), {j::Open(Path("in.txt")), j::Type("second ")}, dir_.path());
        const auto b = second.WaitForReport();
        QVERIFY(b);
        QCOMPARE(Journals().size(), 2);
        Start();
        journal_->OfferRecovery();
        QCOMPARE(dialogs_->log, QStringList());
        second.Kill();
        first.Kill();
        dialogs_->Recover(Ask::Yes).Recover(Ask::Yes).Ask(Ask::No);
        journal_->OfferRecovery();
        QCOMPARE(dialogs_->log.size(), 3);
        QVERIFY(dialogs_->log[0].contains(Path("in.txt")));
        QCOMPARE(dialogs_->log[2], Prompt(Path("in.txt")));
        QCOMPARE(Text(), a->text);  // the older one last
        QCOMPARE(b->text, QByteArray("second shared\r\n"));
        QCOMPARE(a->text, QByteArray("shared\r\nfirst"));
    }

    // The file changed on disk before its changes come back: a copy kept in
    // the journal rebuilds the text; without one (a large file) recovery is
    // refused and the journal kept, so that a file brought back from a
    // backup can still take the changes.
    void aFileChangedBeforeRecovery_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("changedTo");  // "<gone>": removed
        QTest::addColumn<bool>("recovered");
        const QByteArray large = Records(RecoveryJournal::kCopyLimit + RecoveryJournal::kCopyLimit / 8);
        QTest::newRow("small file, changed") << QByteArray("one\r\ntwo\r\n") << QByteArray("other") << true;
        QTest::newRow("small file, removed") << QByteArray("one\r\ntwo\r\n") << QByteArray("<gone>") << true;
        QTest::newRow("large file, changed") << large << QByteArray(large).replace("Person1 ", "Person9 ") << false;
        QTest::newRow("large file, removed") << large << QByteArray("<gone>") << false;
        QTest::newRow("large file, same text with LF breaks")
            << large << QByteArray(large).replace("\r\n", "\n") << true;
    }
    void aFileChangedBeforeRecovery() {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, changedTo);
        QFETCH(bool, recovered);
        Put("in.txt", file);
        namespace j = journalchild;
        const j::Report report = RunAndKill({j::Open(Path("in.txt")), j::Type("head "), j::Key("end"), j::Type("tail")});
        if (changedTo == "<gone>") {
            QVERIFY(QFile::remove(Path("in.txt")));
        } else {
            Put("in.txt", changedTo);
        }
        Start();
        const QString journal = Journals().value(0);
        dialogs_->Recover(Ask::Yes);
        journal_->OfferRecovery();
        if (recovered) {
            QCOMPARE(Text(), report.text);
            QCOMPARE(SF, Path("in.txt").toStdString());
            return;
        }
        QCOMPARE(dialogs_->log.size(), 2);
        QCOMPARE(dialogs_->log[1], "message: " + QString::fromStdString(core::messages::RecoveryRefused(
                                                      Path("in.txt").toStdString(), (Folder() + "/" + journal).toStdString())));
        QCOMPARE(Text(), QByteArray());
        QVERIFY(!w_->Lines.Modified());
        QCOMPARE(Journals(), QStringList{journal});
        // The file back as it was: the changes come back.
        Put("in.txt", file);
        Restart();
        dialogs_->Recover(Ask::Yes);
        journal_->OfferRecovery();
        QCOMPARE(Text(), report.text);
    }

    // A journal damaged beyond its header is reported and kept.
    void anUnreadableJournalIsReportedAndKept() {
        QDir().mkpath(Folder());
        Put("state/project1/1-1.journal", "not a journal at all");
        Start();
        journal_->OfferRecovery();
        QCOMPARE(dialogs_->log, QStringList{"message: " + QString::fromStdString(core::messages::JournalUnreadable(
                                                              (Folder() + "/1-1.journal").toStdString(),
                                                              "это не журнал этой программы"))});
        QCOMPARE(Journals(), QStringList{"1-1.journal"});
    }

    // A journal torn at its end (the machine died mid-write): every complete
    // edit comes back, and the text goes on in that journal.
    void aTornJournalGivesItsCompleteEdits() {
        const journalchild::Report report = RunAndKill({journalchild::Type("whole"), journalchild::Key("end")});
        const QString path = Folder() + "/" + Journals().value(0);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::Append));
            f.write(QByteArray("\x20" "E\x05\x00half of a record", 20));
        }
        Start();
        dialogs_->Recover(Ask::Yes);
        journal_->OfferRecovery();
        QCOMPARE(Text(), report.text);
        // Taken over, the journal loses its torn tail and goes on.
        w_->Memo1->setCursorPosition(w_->Memo1->document().Size());
        Type(" more");
        journal_->Flush(true);
        QCOMPARE(journal_->Path(), path.toStdString());
        const journal::Contents contents = journal::Read(Read("state/project1/" + QFileInfo(path).fileName()).toStdString());
        QVERIFY(!contents.Torn());
        doc::Document rebuilt;
        QCOMPARE(journal::Rebuild(contents, rebuilt), journal::Outcome::Rebuilt);
        QCOMPARE(QByteArray::fromStdString(doc::SaveBytes(rebuilt)), report.text + " more");
    }
};

JOURNAL_TEST_MAIN(JournalFaultTest)

#include "tst_journal_faults.moc"
