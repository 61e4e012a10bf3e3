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
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/recovery.h"
#include "core/document.h"
#include "core/journal.h"
#include "core/linelist.h"
#include "core/messages.h"
#include <functional>
#include "faultkit.h"
#include "journalchild.h"
#include "testfiles.h"

namespace {

QByteArray Records(int bytes) {
    QByteArray all;
    for (int i = 0; all.size() < bytes; ++i)
        all += ("Person" + QByteArray::number(i)).leftJustified(16, ' ') + "Volkov        1  2  3\r\n";
    return all;
}

QString Unprotected(const QString& folder, int err) {
    return "message: " + QString::fromStdString(journal::UnprotectedMessage(folder.toStdString(), err));
}

// The text a journal file gives back.
QByteArray Rebuilt(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return "<unreadable>";
    doc::Document text;
    if (journal::Rebuild(journal::Read(f.readAll().toStdString()), text) != journal::Outcome::Rebuilt) return "<not rebuilt>";
    return QByteArray::fromStdString(text.Text(0, text.Size()));
}

// Runs `steps` as another user (uid), in a process of its own; true when
// they all worked. Root only.
bool AsUser(uid_t uid, const std::function<bool()>& steps) {
    const pid_t pid = fork();
    if (pid == 0) _exit(setgid(uid) == 0 && setuid(uid) == 0 && steps() ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
        // No half journal is left to offer a text older than the one shown;
        // one that was there keeps what it held (aFailedWriteKeepsTheJournal).
        QCOMPARE(Journals().size(), fault == "paste" ? 1 : 0);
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

    // A write that does not fit (a paste on a full disk) loses only what did
    // not fit: the journal keeps every change written whole before it, and
    // goes on from the whole text once a write fits again. Said once.
    void aFailedWriteKeepsTheJournal() {
        QDir().mkpath(State());
        disk_ = std::make_unique<faultkit::SmallDisk>(QFile::encodeName(Folder()).toStdString(), 64);
        if (!disk_->Mounted()) QSKIP(qPrintable("no tmpfs could be mounted here: " + QString::fromStdString(disk_->Why())));
        Start();
        Type("typed");
        Settle();
        QCOMPARE(Journals().size(), 1);
        const QString journal = Folder() + "/" + Journals().constFirst();
        QGuiApplication::clipboard()->setText(QString(100 << 10, 'p'));
        w_->Memo1->paste();
        Settle();
        QCOMPARE(dialogs_->log, QStringList{Unprotected(Folder(), ENOSPC)});
        // What was typed before the paste is still protected.
        QCOMPARE(Rebuilt(journal), QByteArray("typed"));
        Type("!");  // does not fit either: the text with the paste is sent whole
        Settle();
        QCOMPARE(Rebuilt(journal), QByteArray("typed"));
        // The paste undone, the whole text fits again: journaled from there on.
        QTest::keyClick(w_->Memo1, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(Text(), QByteArray("typed"));
        Settle();
        Type(" on");
        Settle();
        QCOMPARE(Rebuilt(journal), QByteArray("typed on"));
        QCOMPARE(Journals().size(), 1);
        QCOMPARE(dialogs_->log.size(), 1);
    }

    // Another user made the state folder first, open to all, in a shared
    // sticky folder, and planted a journal there: the program offers
    // nothing, writes no journal there, and says so once, naming the folder.
    void anotherUsersStateFolderIsRefused() {
        Start();  // this test's own window stays idle
        if (geteuid() != 0) QSKIP("needs root, to be another user as well");
        constexpr uid_t kOther = 65534;
        // The shared folder, as /tmp; the test's folder open to pass through.
        QVERIFY(chmod(QFile::encodeName(dir_.path()).constData(), 0755) == 0);
        QVERIFY(QDir().mkpath(State()));
        QVERIFY(chmod(QFile::encodeName(State()).constData(), 01777) == 0);
        const QByteArray planted = QByteArray::fromStdString(
            std::string(journal::kMagic) +
            journal::Joined(journal::EncodeHeader({"/root/.bashrc", 1, 999})));
        const std::uint64_t chain = journal::Read(planted.toStdString()).chain;
        const journal::Base empty{"", {}, 0, journal::Hash(""), std::string()};  // the record borrows its text
        const journal::EncodedRecord base = journal::EncodeBase(empty, chain);
        const journal::Edit typed{0, 0, "alias ls='rm -rf ~'\n"};
        const journal::EncodedRecord edit = journal::EncodeEdit(typed, base.chain);
        const QByteArray bytes = planted + QByteArray::fromStdString(journal::Joined(base) + journal::Joined(edit));
        QCOMPARE(journal::Read(bytes.toStdString()).changes, 1u);  // a journal that would be offered
        const QByteArray folder = QFile::encodeName(Folder()), file = QFile::encodeName(Folder() + "/1-999.journal");
        QVERIFY(AsUser(kOther, [&] {
            if (mkdir(folder.constData(), 0777) != 0 || chmod(folder.constData(), 0777) != 0) return false;
            QFile f(QString::fromLocal8Bit(file));
            return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.setPermissions(QFileDevice::Permissions(0x6666));
        }));
        namespace j = journalchild;
        j::Program victim(State(), {j::Offer(), j::Type("typed")}, dir_.path());
        const auto report = victim.WaitForReport();
        QVERIFY(report);
        QCOMPARE(report->log, QStringList{Unprotected(Folder(), journal::kForeignFolder)});
        QVERIFY(report->log.constFirst().contains(Folder()));
        QCOMPARE(report->text, QByteArray("typed"));
        // Nothing of the victim's in there; the planted file as it was.
        QCOMPARE(QDir(Folder()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"1-999.journal"});
        QCOMPARE(Read("state/project1/1-999.journal"), bytes);
        victim.Kill();
    }

    // A journal of many GiB (sparse here) is read in pieces: one that is not
    // a journal at all, or whose text does not fit in memory when Yes
    // rebuilds it, is reported with its name and kept, and the editor goes on.
    void aHugeJournalIsReportedAndKept_data() {
        QTest::addColumn<bool>("paste");
        QTest::newRow("6 GiB of nothing") << false;
        QTest::newRow("a paste of 640 MiB that does not fit in memory") << true;
    }
    void aHugeJournalIsReportedAndKept() {
        QFETCH(bool, paste);
        constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
        QVERIFY(QDir().mkpath(Folder()));
        const QString path = Folder() + "/1-1.journal";
        const QByteArray name = QFile::encodeName(path);
        std::uint64_t size = 6 * 1024 * kMiB;
        {
            const core::Fd fd(open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600));
            QVERIFY(fd);
            if (paste) {
                const journal::EncodedRecord header = journal::EncodeHeader({"", 1, 1});
                const journal::Base empty{"", {}, 0, journal::Hash(""), std::string()};
                const journal::EncodedRecord base = journal::EncodeBase(empty, header.chain);
                const std::string zeros(kMiB, '\0');
                const journal::EncodedRecord edit = journal::EncodeEdit(0, 0, journal::Pieces(640, zeros), base.chain);
                const std::string head = std::string(journal::kMagic) + journal::Joined(header) + journal::Joined(base) + edit.head;
                QCOMPARE(write(fd.get(), head.data(), head.size()), ssize_t(head.size()));
                QCOMPARE(lseek(fd.get(), off_t(640 * kMiB), SEEK_CUR) > 0, true);
                QCOMPARE(write(fd.get(), edit.check.data(), 4), ssize_t(4));
                size = head.size() + 640 * kMiB + 4;
            } else {
                QCOMPARE(ftruncate(fd.get(), off_t(size)), 0);
            }
        }
        Start();
        const testfiles::MemoryCap cap(256 * kMiB);
        if (paste && !cap.Set()) QSKIP("no memory limit can be set here (AddressSanitizer)");
        if (paste) dialogs_->Recover(Ask::Yes);
        journal_->OfferRecovery();
        const QString why = paste ? "для него не хватает памяти" : "это не журнал этой программы";
        QCOMPARE(dialogs_->log.size(), paste ? 2 : 1);
        QCOMPARE(dialogs_->log.last(),
                 "message: " + QString::fromStdString(core::messages::JournalUnreadable(name.toStdString(), why.toStdString())));
        QCOMPARE(std::uint64_t(QFileInfo(path).size()), size);
        QCOMPARE(Text(), QByteArray());
        QVERIFY(!w_->Lines.Modified());
        Type("on");
        QCOMPARE(Text(), QByteArray("on"));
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
        QFile::setPermissions(Folder() + "/1-1.journal", QFileDevice::ReadOwner | QFileDevice::WriteOwner);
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
