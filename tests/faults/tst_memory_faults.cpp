// The window when memory runs out: a paste, a drop or a cut of more than
// fits and "Открыть" of a file larger than memory are refused with "Not
// enough memory to ..." in the error report; the text stays as it was (a cut
// whose copy failed removes nothing) and the program goes on.
// Each runs in a child process (this binary again) under an address-space
// limit a few MB above what it uses, so that the allocation really fails;
// the child reports what it saw to files and ends. And an exception that a
// handler lets out is caught at the application's edge, reported in words.
#include <QAction>
#include <QClipboard>
#include <QFile>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QTest>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/failures.h"
#include "testfiles.h"
#include "windowfixture.h"

extern char** environ;

namespace {

// What the child may take beyond what it uses when the action starts.
constexpr rlim_t kHeadroom = rlim_t{32} << 20;
// More than the headroom: what is pasted, the file that is opened.
constexpr qsizetype kTooMuch = qsizetype{48} << 20;

const char* const kChildVariable = "PROJECT1_MEMORY_CHILD";

// The process's address space now, in bytes.
rlim_t AddressSpace() {
    QFile statm("/proc/self/statm");
    if (!statm.open(QIODevice::ReadOnly)) return 0;
    return static_cast<rlim_t>(statm.readAll().split(' ').value(0).toULongLong()) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

class Limit {
public:
    Limit() {
        getrlimit(RLIMIT_AS, &saved_);
        rlimit tight = saved_;
        tight.rlim_cur = AddressSpace() + kHeadroom;
        setrlimit(RLIMIT_AS, &tight);
    }
    ~Limit() { setrlimit(RLIMIT_AS, &saved_); }
    Limit(const Limit&) = delete;
    Limit& operator=(const Limit&) = delete;

private:
    rlimit saved_{};
};

// The child: `what` is "paste", "paste over a selection", "drop", "cut" (of
// all of a text of kTooMuch bytes) or "open FILE";
// the report goes to `report`.text, .log and .state, then `report` itself.
int RunChild(const QString& what, const QString& report) {
    FakeDialogs dialogs;
    TForm1 window(dialogs);
    window.show();
    if (what == "cut") window.Memo1->document().Load(std::string(static_cast<std::size_t>(kTooMuch), 'x'));
    else QTest::keyClicks(window.Memo1, "typed text");
    window.Lines.SetModified(false);
    if (what == "cut") window.Memo1->selectAll();
    if (what == "paste over a selection") window.Memo1->setSelection(2, 7);
    std::optional<QString> file;
    QMimeData dropped;
    if (what == "cut") {
        dialogs.Error(Dialogs::ErrorAnswer::Ok);
    } else if (what == "drop") {
        dropped.setText(QString(kTooMuch, u'x'));
        dialogs.Error(Dialogs::ErrorAnswer::Ok);
    } else if (what.startsWith("open ")) {
        file = what.mid(5);
        dialogs.File(*file).Error(Dialogs::ErrorAnswer::Ok);
    } else {
        QGuiApplication::clipboard()->setText(QString(kTooMuch, u'x'));
        dialogs.Error(Dialogs::ErrorAnswer::Ok);
    }
    QCoreApplication::processEvents();
    {
        const Limit limit;
        if (file) {
            window.MenuItem2->trigger();
        } else if (what == "drop") {
            QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(window.Memo1->viewport(), &enter);  // makes the view the drop's target
            QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(window.Memo1->viewport(), &drop);
        } else {
            QTest::keyClick(window.Memo1, what == "cut" ? Qt::Key_X : Qt::Key_V, Qt::ControlModifier);
        }
        // The view's report comes once the key's event has ended.
        for (int waited = 0; dialogs.log.isEmpty() && waited < 60000; waited += 10) {
            QCoreApplication::processEvents();
            QTest::qWait(10);
        }
    }
    QFile text(report + ".text"), log(report + ".log"), state(report + ".state");
    if (!text.open(QIODevice::WriteOnly) || !log.open(QIODevice::WriteOnly) || !state.open(QIODevice::WriteOnly)) return 4;
    text.write(QByteArray::fromStdString(window.Lines.SaveBytes()));
    log.write(dialogs.log.join('\n').toUtf8());
    state.write(QByteArray::number(qulonglong(window.Memo1->anchorPosition())) + ' ' +
                QByteArray::number(qulonglong(window.Memo1->cursorPosition())) + ' ' +
                (window.Lines.Modified() ? "modified" : "unmodified") + ' ' + QByteArray::fromStdString(SF));
    text.close();
    log.close();
    state.close();
    QFile(report + ".part").open(QIODevice::WriteOnly);
    QFile::rename(report + ".part", report);
    return 0;
}

struct ChildReport {
    int status = -1;  // the wait status; -1: no child
    QByteArray text, log, state;
};

ChildReport RunInChild(const QString& what, const QString& report) {
    ChildReport result;
    const pid_t pid = testfiles::SpawnSelf({std::string(kChildVariable) + "=" + (what + '\n' + report).toStdString()});
    if (pid < 0) return result;
    waitpid(pid, &result.status, 0);
    auto read = [&](const char* suffix) {
        QFile f(report + suffix);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    };
    result.text = read(".text");
    result.log = read(".log");
    result.state = read(".state");
    return result;
}

// Throws what it is told to from its event handler.
class Thrower : public QObject {
public:
    std::function<void()> toThrow;
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) toThrow();
        return QObject::event(e);
    }
};

}  // namespace

class MemoryFaultTest : public WindowFixture {
    Q_OBJECT

private slots:
    void init() { SetUpWindow(); }
    void cleanup() { TearDownWindow(); }

    void refusedInWords_data() {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("state");
        QTest::addColumn<QByteArray>("text");
        const QByteArray typed = "typed text";
        QTest::newRow("paste") << "paste" << "Not enough memory to paste 48 MB." << QByteArray("10 10 unmodified ")
                               << typed;
        QTest::newRow("paste over a selection")
            << "paste over a selection" << "Not enough memory to paste 48 MB." << QByteArray("2 7 unmodified ") << typed;
        QTest::newRow("drop") << "drop" << "Not enough memory to drop the text." << QByteArray("10 10 unmodified ")
                              << typed;
        // What cannot be put on the clipboard is not cut.
        QTest::newRow("cut") << "cut" << "Not enough memory to copy 48 MB."
                             << "0 " + QByteArray::number(kTooMuch) + " unmodified " << QByteArray(kTooMuch, 'x');
        QTest::newRow("open") << "open big.txt" << "Not enough memory to open \"NAME\"." << QByteArray("10 10 unmodified ")
                              << typed;
    }
    void refusedInWords() {
        // The sanitizer's allocator ends the program where memory runs out.
        if (testfiles::kSanitized) QSKIP("an address-space limit is no test under the address sanitizer");
        QFETCH(QString, what);
        QFETCH(QString, message);
        QFETCH(QByteArray, state);
        QFETCH(QByteArray, text);
        QString expectedLog = Report(message);
        if (what.startsWith("open ")) {
            // Sparse: it takes no room on the disk, and reads as quickly.
            const QString big = Path(what.mid(5));
            QFile f(big);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(kTooMuch * 2));
            f.close();
            what = "open " + big;
            expectedLog = "file: Open existing file\n" + Report(QString(message).replace("NAME", big));
        }
        const ChildReport child = RunInChild(what, Path("report"));
        QVERIFY2(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0,
                 qPrintable("the child ended with status " + QString::number(child.status)));
        QCOMPARE(QString::fromUtf8(child.log), expectedLog);
        QVERIFY(child.text == text);
        QCOMPARE(child.state, state);
    }

    // The last net: what a handler let out is reported, the program goes on.
    void applicationCatchesWhatAHandlerLetsOut_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("memory") << 0 << "Not enough memory to complete the action.";
        QTest::newRow("an error") << 1 << "broken.";
        QTest::newRow("anything") << 2 << "Unknown error.";
    }
    void applicationCatchesWhatAHandlerLetsOut() {
        QFETCH(int, kind);
        QFETCH(QString, message);
        QVERIFY(dynamic_cast<Application*>(QCoreApplication::instance()));
        Thrower thrower;
        thrower.toThrow = [kind] {
            if (kind == 0) throw std::bad_alloc();
            if (kind == 1) throw std::runtime_error("broken");
            throw 42;
        };
        dialogs_->Error(Err::Ok);
        QEvent event(QEvent::User);
        QVERIFY(!QCoreApplication::sendEvent(&thrower, &event));
        QTRY_COMPARE_WITH_TIMEOUT(dialogs_->log, QStringList({Report(message)}), 60000);
        // And once more: the report waits no more.
        dialogs_->Error(Err::Ok);
        QVERIFY(!QCoreApplication::sendEvent(&thrower, &event));
        QTRY_COMPARE_WITH_TIMEOUT(dialogs_->log.size(), 2, 60000);
    }
};

int main(int argc, char** argv) {
    Application app(argc, argv);
    if (const QByteArray child = qgetenv(kChildVariable); !child.isEmpty()) {
        const QStringList parts = QString::fromUtf8(child).split('\n');
        return RunChild(parts.value(0), parts.value(1));
    }
    MemoryFaultTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_memory_faults.moc"
