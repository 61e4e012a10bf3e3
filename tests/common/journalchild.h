// A second program for the recovery journal's tests: the test binary started
// again as a child process that runs the real main window with its journal,
// works it from a script (typing, pasting, undo, redo, the menu commands),
// reports its text and waits to be killed (SIGKILL), as a program dies.
//
// A test binary that uses it calls RunChildIfAsked first thing in main.
#pragma once

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTest>
#include <csignal>
#include <sys/stat.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app/recovery.h"
#include "app/unit1.h"
#include "core/journal.h"
#include "core/messages.h"
#include "fakedialogs.h"
#include "testfiles.h"
#include "windowfixture.h"

extern char** environ;

namespace journalchild {

// Script lines: a command and its argument, hex-encoded (any bytes).
inline QString Line(const char* command, const QByteArray& argument = {}) {
    return QString::fromLatin1(command) + ' ' + QString::fromLatin1(argument.toHex());
}
// Typed key by key; '\n' is Return.
inline QString Type(const QString& text) { return Line("type", text.toUtf8()); }
// Put on the clipboard, then Ctrl+V.
inline QString Paste(const QString& text) { return Line("paste", text.toUtf8()); }
// A key: undo, redo, all (Ctrl+A), end (Ctrl+End), home (Ctrl+Home), back (Backspace), left.
inline QString Key(const char* name) { return Line("key", name); }
inline QString Open(const QString& path) { return Line("open", QFile::encodeName(path)); }
inline QString SaveAs(const QString& path) { return Line("save", QFile::encodeName(path)); }
// Выбор по маске with this mask.
inline QString Mask(const QString& mask) { return Line("mask", mask.toUtf8()); }
// The question at start answered Yes (the first journal offered).
inline QString RecoverYes() { return Line("recover"); }
// The start's look for journals, with no answer ready: a question is UNEXPECTED.
inline QString Offer() { return Line("offer"); }

struct Report {
    QByteArray text;  // the bytes saving would write
    QByteArray sf;    // the current file
    QStringList log;  // the dialogs it saw
};

// Runs the script in this process, when the test binary was started as a
// child; returns the exit code then, or -1 when it was not.
inline int RunChildIfAsked(int argc, char** argv) {
    const QByteArray script = qgetenv("PROJECT1_JOURNAL_CHILD");
    if (script.isEmpty()) return -1;
    QApplication app(argc, argv);
    QFile file(QString::fromLocal8Bit(script));
    if (!file.open(QIODevice::ReadOnly)) return 3;
    FakeDialogs dialogs;
    TForm1 window(dialogs);
    RecoveryJournal journal(window.Lines, SF, journal::DefaultFolder());
    window.Protect(journal);
    window.show();
    QCoreApplication::processEvents();
    TextView* edit = window.Memo1;
    edit->setFocus();
    auto key = [&](Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QTest::keyClick(edit, k, mods);
        QCoreApplication::processEvents();
    };
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const int space = raw.indexOf(' ');
        if (space < 0) continue;
        const QByteArray command = raw.left(space);
        const QByteArray arg = QByteArray::fromHex(raw.mid(space + 1));
        if (command == "type") {
            const QStringList lines = QString::fromUtf8(arg).split('\n');
            for (int i = 0; i < lines.size(); ++i) {
                if (i > 0) key(Qt::Key_Return);
                // A key a code point (QTest::keyClicks takes Latin-1 only).
                const QString& line = lines[i];
                for (qsizetype k = 0; k < line.size(); ++k) {
                    const qsizetype n = line[k].isHighSurrogate() && k + 1 < line.size() ? 2 : 1;
                    QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, line.mid(k, n), Qt::NoModifier);
                    k += n - 1;
                }
                QCoreApplication::processEvents();
            }
        } else if (command == "paste") {
            QGuiApplication::clipboard()->setText(QString::fromUtf8(arg));
            key(Qt::Key_V, Qt::ControlModifier);
        } else if (command == "key") {
            if (arg == "undo") key(Qt::Key_Z, Qt::ControlModifier);
            if (arg == "redo") key(Qt::Key_Y, Qt::ControlModifier);
            if (arg == "all") key(Qt::Key_A, Qt::ControlModifier);
            if (arg == "end") key(Qt::Key_End, Qt::ControlModifier);
            if (arg == "home") key(Qt::Key_Home, Qt::ControlModifier);
            if (arg == "back") key(Qt::Key_Backspace);
            if (arg == "left") key(Qt::Key_Left);
        } else if (command == "open") {
            if (window.Lines.Modified()) dialogs.Ask(Dialogs::SaveAnswer::No);
            dialogs.File(QFile::decodeName(arg));
            window.MenuItem2->trigger();
        } else if (command == "save") {
            dialogs.File(QFile::decodeName(arg));
            window.MenuItem3->trigger();
        } else if (command == "mask") {
            if (window.Lines.Modified()) dialogs.Ask(Dialogs::SaveAnswer::No);
            dialogs.Input(QString::fromUtf8(arg));
            window.MenuItem7->trigger();
        } else if (command == "recover") {
            dialogs.Recover(Dialogs::SaveAnswer::Yes);
            journal.OfferRecovery();
        } else if (command == "offer") {
            journal.OfferRecovery();
        } else if (command == "report") {
            QCoreApplication::processEvents();
            journal.Flush(false);  // written: what a killed program leaves
            const QString path = QFile::decodeName(arg);
            QFile text(path + ".text"), sf(path + ".sf"), log(path + ".log");
            if (!text.open(QIODevice::WriteOnly) || !sf.open(QIODevice::WriteOnly) || !log.open(QIODevice::WriteOnly))
                return 4;
            text.write(QByteArray::fromStdString(window.Lines.SaveBytes()));
            sf.write(QByteArray::fromStdString(SF));
            log.write(dialogs.log.join('\n').toUtf8());
            text.close();
            sf.close();
            log.close();
            QFile(path + ".part").open(QIODevice::WriteOnly);
            QFile::rename(path + ".part", path);
            // Waits to be killed; the event loop runs meanwhile, as a user's would.
            QApplication::exec();
            return 0;
        }
    }
    return 5;
}

// The child, from the test's side.
class Program {
public:
    // Starts the test binary again with `script`, its state folder under stateHome.
    Program(const QString& stateHome, const QStringList& script, const QString& work) {
        static int serial = 0;
        scriptPath_ = work + "/child" + QString::number(++serial) + ".script";
        reportPath_ = scriptPath_ + ".report";
        QFile f(scriptPath_);
        if (!f.open(QIODevice::WriteOnly)) return;
        f.write((script + QStringList{Line("report", QFile::encodeName(reportPath_))}).join('\n').toUtf8());
        f.close();
        pid_ = testfiles::SpawnSelf({"PROJECT1_JOURNAL_CHILD=" + QFile::encodeName(scriptPath_).toStdString(),
                                     "XDG_STATE_HOME=" + QFile::encodeName(stateHome).toStdString(),
                                     "QT_QPA_PLATFORM=offscreen"});
    }
    ~Program() { Kill(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Its report, once it has done the script; nothing when it ended first
    // or took too long.
    std::optional<Report> WaitForReport(int ms = 60000) {
        for (int waited = 0; waited < ms; waited += 20) {
            if (QFile::exists(reportPath_)) {
                auto read = [&](const char* suffix) {
                    QFile f(reportPath_ + suffix);
                    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
                };
                const QByteArray log = read(".log");
                return Report{read(".text"), read(".sf"),
                              log.isEmpty() ? QStringList() : QString::fromUtf8(log).split('\n')};
            }
            int status = 0;
            if (pid_ < 0 || waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return std::nullopt;
            }
            usleep(20000);
        }
        return std::nullopt;
    }
    // SIGKILL: no handler runs, nothing is flushed, the locks go.
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    bool Running() const { return pid_ > 0; }

private:
    QString scriptPath_, reportPath_;
    pid_t pid_ = -1;
};

// The window fixture with the recovery journal, its state folder in the
// test's folder, and programs of its own to kill.
class JournalFixture : public WindowFixture {
protected:
    RecoveryJournal* journal_ = nullptr;

    void SetUpJournal() {
        QVERIFY(dir_.isValid());
        Start();
    }
    void TearDownJournal() {
        delete journal_;
        journal_ = nullptr;
        TearDownWindow();
    }

    QString State() const { return Path("state"); }
    QString Folder() const { return State() + "/project1"; }
    QStringList Journals() const { return QDir(Folder()).entryList({"*.journal"}, QDir::Files); }

    // A program start: the window, its journal; no recovery asked yet.
    void Start() {
        dialogs_ = new FakeDialogs;
        w_ = new TForm1(*dialogs_);
        w_->show();
        journal_ = new RecoveryJournal(w_->Lines, SF, QFile::encodeName(Folder()).toStdString());
        w_->Protect(*journal_);
    }
    // Its end, as main() ends it.
    void Stop() {
        delete journal_;
        journal_ = nullptr;
        QVERIFY2(dialogs_->Drained(), "an answer was queued for a dialog that never came");
        delete w_;
        delete dialogs_;
        w_ = nullptr;
        dialogs_ = nullptr;
    }
    void Restart() {
        Stop();
        Start();
    }

    // The question for a journal in the folder, as the program words it.
    QString Question(const QByteArray& sf, const QString& journal) const {
        struct stat st {};
        stat(QFile::encodeName(Folder() + "/" + journal).constData(), &st);
        const std::int64_t ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
        return "recover: " + QString::fromStdString(core::messages::RecoverQuestion(sf.toStdString(), ns));
    }

    // Runs the script in a program of its own, then kills it.
    journalchild::Report RunAndKill(const QStringList& script) {
        Program child(State(), script, dir_.path());
        const auto report = child.WaitForReport();
        child.Kill();
        if (!report) qFatal("the child program did not report");
        return *report;
    }
};

}  // namespace journalchild

// main() of a test binary that kills programs of its own.
#define JOURNAL_TEST_MAIN(TestClass)                                                                \
    int main(int argc, char** argv) {                                                               \
        if (const int child = journalchild::RunChildIfAsked(argc, argv); child >= 0) return child; \
        QApplication app(argc, argv);                                                               \
        TestClass test;                                                                             \
        return QTest::qExec(&test, argc, argv);                                                     \
    }
