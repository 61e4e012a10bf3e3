// The window over a file four times the memory it may take: it opens the
// file, shows its first line, sorts it, takes keys at its end, saves it
// byte for byte and sorts what it saved. And the same file cut short or written over by another
// program while it is open: nothing dies, the save that would write wrong
// bytes is refused in words, and the typed record is still in the text.
//
// Each runs in a child (this binary again) whose data segment (RLIMIT_DATA:
// what it allocates, not the file it maps) may grow by kLimit beyond what
// it holds once its window is up. The child reports to files and ends.
#include <QAction>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/failures.h"
#include "app/unit1.h"
#include "fakedialogs.h"
#include "plainsort.h"
#include "testfiles.h"

extern char** environ;

namespace {

constexpr qint64 kLimit = qint64{64} << 20;
constexpr qint64 kFileSize = 4 * kLimit;
const char* const kChildVariable = "PROJECT1_LARGE_FILE_CHILD";

// Typed at the end of the text: a record that sorts first.
const QByteArray kTyped = QByteArray("Typed").leftJustified(16, ' ') + QByteArray("Volkov").leftJustified(14, ' ') +
                          "9  9  9";

// The process's data segment as the limit counts it, in bytes.
rlim_t DataSize() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmData:")) return static_cast<rlim_t>(line.mid(7).trimmed().split(' ').value(0).toULongLong()) << 10;
    return 0;
}

QByteArray PeakKiB() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return "?";
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed();
    return "?";
}

// The child: `what` is "as it is", "cut short" or "written over"; `dir`
// holds in.txt and gets out.txt, sorted.txt and the report.
int RunChild(const QString& what, const QString& dir) {
    FakeDialogs dialogs;
    TForm1 window(dialogs);
    // Qt paints large areas with the threads of its pool, started as they
    // are needed: each would take its stack (8 MiB) out of the limit at any
    // moment, more of them the busier the machine. One, started at the first
    // paint, before the limit.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    window.show();
    QCoreApplication::processEvents();
    rlimit limit{};
    getrlimit(RLIMIT_DATA, &limit);
    limit.rlim_cur = DataSize() + static_cast<rlim_t>(kLimit);
    if (setrlimit(RLIMIT_DATA, &limit) != 0) return 5;

    const QString in = dir + "/in.txt";
    dialogs.File(in);
    window.MenuItem2->trigger();
    QCoreApplication::processEvents();
    const QByteArray first = QByteArray::fromStdString(window.Lines.Get(0));
    if (what == "as it is") {
        // From the file's own bytes, as the text holds them.
        dialogs.File(dir + "/sorted.txt");
        window.MenuItem6->trigger();
    } else {
        // Another program, while the file is open.
        QFile file(in);
        if (!file.open(QIODevice::ReadWrite)) return 6;
        if (what == "cut short") file.resize(kFileSize / 2);
        else file.write(QByteArray(1 << 20, 'Z'));
        file.close();
    }
    QTest::keyClick(window.Memo1, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(window.Memo1, QString::fromLatin1(kTyped));
    QCoreApplication::processEvents();
    dialogs.File(dir + "/out.txt");
    if (what != "as it is") dialogs.Error(Dialogs::ErrorAnswer::Ok);  // the save refused
    window.MenuItem3->trigger();
    if (what == "as it is") {
        // The saved file sorted: read where it lies while the edited text's
        // pieces are still held, two line indexes at once.
        dialogs.File(dir + "/sorted-saved.txt").Error(Dialogs::ErrorAnswer::Ok);
        window.MenuItem6->trigger();
    }
    const doc::Document& text = window.Lines.Text();
    const std::uint64_t size = text.Size();
    const QByteArray tail = QByteArray::fromStdString(text.Text(size - static_cast<std::uint64_t>(kTyped.size()), size));
    QFile report(dir + "/report.part");
    if (!report.open(QIODevice::WriteOnly)) return 4;
    report.write(first + '\n' + tail + '\n' + (window.Lines.Modified() ? "modified" : "unmodified") + '\n' +
                 dialogs.log.join(" / ").toUtf8() + '\n');
    report.close();
    std::fprintf(stderr, "child (%s): peak %s\n", qPrintable(what), PeakKiB().constData());
    return QFile::rename(dir + "/report.part", dir + "/report") ? 0 : 4;
}

int RunInChild(const QString& what, const QString& dir) {
    const pid_t pid = testfiles::SpawnSelf({std::string(kChildVariable) + "=" + (what + '\n' + dir).toStdString()});
    int status = -1;
    if (pid < 0) return -1;
    waitpid(pid, &status, 0);
    return status;
}

// Records of every score sum, kFileSize bytes of them, CR LF after each.
QByteArray Records() {
    QByteArray all;
    all.reserve(kFileSize + 64);
    for (int i = 0; all.size() < kFileSize; ++i) {
        const QByteArray name = "P" + QByteArray::number(i);
        all += name.leftJustified(16, ' ') + QByteArray(i % 3 ? "Volkov" : "Petrov").leftJustified(14, ' ') +
               QByteArray::number(i % 10) + "  " + QByteArray::number(i / 10 % 10) + "  " +
               QByteArray::number(i / 100 % 10) + "\r\n";
    }
    return all;
}

QByteArray Read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace

class LargerThanMemoryTest : public QObject {
    Q_OBJECT

private slots:
    void theWindowWorksOnAFileFourTimesItsMemory_data() {
        QTest::addColumn<QString>("what");
        QTest::newRow("the file as it is") << "as it is";
        QTest::newRow("the file cut short while open") << "cut short";
        QTest::newRow("the file written over while open") << "written over";
    }
    void theWindowWorksOnAFileFourTimesItsMemory() {
        // The sanitizer's allocator reserves far more than a data limit lets it.
        if (testfiles::kSanitized) QSKIP("a data-segment limit is no test under the address sanitizer");
        QFETCH(QString, what);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray records = Records();
        {
            QFile in(dir.filePath("in.txt"));
            QVERIFY(in.open(QIODevice::WriteOnly));
            QCOMPARE(in.write(records), records.size());
        }
        const int status = RunInChild(what, dir.path());
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0,
                 qPrintable("the child ended with status " + QString::number(status)));
        const QList<QByteArray> report = Read(dir.filePath("report")).split('\n');
        QCOMPARE(report.value(0), records.left(records.indexOf("\r\n")));  // shown
        QCOMPARE(report.value(1), kTyped);  // the edit kept
        if (what == "as it is") {
            QCOMPARE(report.value(3), QByteArray("file: Open existing file / file: Save file as / message: Сохранено с "
                                                 "сортировкой! / file: Save file as / file: Save file as / message: "
                                                 "Сохранено с сортировкой!"));
            const QByteArray saved = records + kTyped;
            QVERIFY(Read(dir.filePath("out.txt")) == saved);
            std::vector<std::string_view> lines;
            const std::string_view all(saved.constData(), static_cast<std::size_t>(saved.size()));
            for (std::size_t at = 0; at < all.size();) {
                const std::size_t end = std::min(all.find("\r\n", at), all.size());
                lines.push_back(all.substr(at, end - at));
                at = end + 2;
            }
            QVERIFY(Read(dir.filePath("sorted-saved.txt")).toStdString() == plain::SortedFile(lines));
            lines.pop_back();  // typed after the first sort
            QVERIFY(Read(dir.filePath("sorted.txt")).toStdString() == plain::SortedFile(lines));
            QCOMPARE(report.value(2), QByteArray("unmodified"));
        } else {
            // Refused, in words; nothing written; the text still unsaved.
            QVERIFY2(report.value(3).contains("изменён другой программой"), report.value(3).constData());
            QVERIFY(!QFile::exists(dir.filePath("out.txt")));
            QCOMPARE(report.value(2), QByteArray("modified"));
        }
    }
};

int main(int argc, char** argv) {
    Application app(argc, argv);
    if (const QByteArray child = qgetenv(kChildVariable); !child.isEmpty()) {
        const QStringList parts = QString::fromUtf8(child).split('\n');
        return RunChild(parts.value(0), parts.value(1));
    }
    LargerThanMemoryTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_larger_than_memory.moc"
