// A main window over a temporary folder, with its dialogs answered by the
// test, and the helpers that the window tests share.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include "fakedialogs.h"
#include "app/unit1.h"

// Gives each window test a shown TForm1 over a folder of its own, with FakeDialogs standing in for
// the user's answers. SetUpWindow must run before the helpers that use the window or its dialogs,
// and TearDownWindow after them. Tests put files in the folder, drive the window, then compare
// text, files and dialog messages with the strings built here.
class WindowFixture : public QObject {
protected:
    using Ask = Dialogs::SaveAnswer;
    using Err = Dialogs::ErrorAnswer;

    QTemporaryDir dir_;
    FakeDialogs* dialogs_ = nullptr;
    TForm1* w_ = nullptr;

    // Called from each test class's init() and cleanup() slots.
    void SetUpWindow() {
        QVERIFY(dir_.isValid());
        dialogs_ = new FakeDialogs;
        w_ = new TForm1(*dialogs_);
        w_->show();
    }
    void TearDownWindow() {
        // Both results are taken before the deletes, and checked last: a failing QVERIFY2 returns
        // at once and would skip the cleanup.
        const bool drained = dialogs_->Drained();
        const QStringList busy = dialogs_->underBusyCursor;
        // The window goes first, as it was built on a reference to the dialogs.
        delete w_;
        delete dialogs_;
        // dir_ outlives a single test, so the folder is emptied and made again under the same
        // path.
        QDir(dir_.path()).removeRecursively();
        QDir().mkpath(dir_.path());
        QVERIFY2(drained, "an answer was queued for a dialog that never came");
        QVERIFY2(busy.isEmpty(), qPrintable("dialogs under the busy cursor: " + busy.join(" / ")));
        QVERIFY2(!QGuiApplication::overrideCursor(), "the busy cursor outlived its command");
    }

    QString Path(const QString& name) const { return dir_.filePath(name); }
    void Put(const QString& name, const QByteArray& bytes) const {
        QFile f(Path(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray Read(const QString& name) const {
        QFile f(Path(name));
        // A file that cannot be opened gives a marker, so it does not compare equal to an empty
        // one.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    QStringList Entries() const { return QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden); }
    QByteArray Text() const { return QByteArray::fromStdString(w_->Lines.SaveBytes()); }
    static QString Prompt(const QString& sf) {
        return "ask: Файл " + sf + " был изменен. Сохранить данные в файле по выбору?";
    }
    static QString Report(const QString& message) {
        return "error: " + QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName() + "|" +
               message + "\n\nPress OK to ignore and risk data corruption.\nPress Cancel to kill the program.";
    }
    // Opens a file through the menu, as a user would, and forgets its dialogs.
    void Open(const QString& name) {
        // The answer is queued first, because the triggered command asks for it while it runs.
        dialogs_->File(Path(name));
        w_->MenuItem2->trigger();
        dialogs_->log.clear();
    }
    void Type(const QString& text) { QTest::keyClicks(w_->Memo1, text); }
};
