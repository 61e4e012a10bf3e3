// Drives the real main window on the offscreen platform through one scenario
// and prints "<milliseconds> <peak KiB>". One scenario per process, so that
// the peak memory is that scenario's. bench/window.sh runs them and prints
// the table.
//
//   bench_window open FILE            Открыть, until the text is painted
//   bench_window floor-open FILE      setPlainText of FILE's text in a bare editor
//   bench_window saveas FILE OUT      Сохранить как of the open FILE
//   bench_window sort FILE OUT        Сортировка при выводе, until its message
//   bench_window sort-inplace FILE    the same onto FILE itself, until the reload is painted
//   bench_window select FILE          Выбор по маске "V?lk?v", until painted
//   bench_window floor-select FILE    setPlainText of the same selection in a bare editor
//   bench_window type FILE            one typed character at the end, until repainted (median of 50)
//   bench_window floor-count FILE     read FILE and count its line ends: the least an open can cost
//   bench_window ctrl-end FILE        Ctrl+End from the start, until repainted (median of 20)
//   bench_window pgdn FILE            PgDn, until repainted (median of 50)
//   bench_window keys FILE            Открыть until painted, then Ctrl+End and a typed character
//                                     as ctrl-end and type time them, in one process (one open of
//                                     a large file instead of three): "<open> <Ctrl+End> <typed> <peak KiB>"
//   bench_window copy FILE            Ctrl+A and Ctrl+C of the whole text
//   bench_window journal FILE         Открыть with the recovery journal kept (in a
//                                     fresh folder under $TMPDIR), a character typed at
//                                     the end, until the journal holds it durably
#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <algorithm>
#include <functional>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "app/dialogs.h"
#include "app/recovery.h"
#include "windowbench.h"
#include "core/records.h"
#include "app/unit1.h"

namespace {

// The script's answers, noting when a message came.
class WindowDialogs : public bench::ScriptedDialogs {
public:
    qint64 messageAt = -1;
    const QElapsedTimer* clock = nullptr;
    void ShowMessage(QWidget*, const QString&) override {
        if (messageAt < 0 && clock) messageAt = clock->nsecsElapsed();
    }
};

using bench::Ms;
using bench::Paint;
using bench::PeakKiB;

int Report(double ms) {
    std::printf("%.1f %ld\n", ms, PeakKiB());
    return 0;
}

QString Selection(const QString& file) {
    QString text;
    records::SelectMatching(QFile::encodeName(file).toStdString(), "V?lk?v", [&](std::string_view line) {
        text += QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
        text += u'\n';
    });
    return text;
}

int Floor(const QString& text) {
    // The same size and editor settings as the main window's editor.
    QPlainTextEdit edit;
    QFont font("Courier");
    font.setPixelSize(27);
    font.setStyleStrategy(QFont::NoAntialias);
    edit.setFont(font);
    edit.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    edit.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    edit.resize(1143, 600);
    edit.show();
    Paint(&edit);
    QElapsedTimer clock;
    clock.start();
    edit.setPlainText(text);
    Paint(&edit);
    return Report(Ms(clock.nsecsElapsed()));
}

int CountLineEnds(const QString& file) {
    QElapsedTimer clock;
    clock.start();
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    std::vector<char> buffer(1 << 20);
    long ends = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        for (const char* p = buffer.data(); (p = static_cast<const char*>(std::memchr(p, '\n', buffer.data() + n - p)));
             ++p)
            ++ends;
    }
    ::close(fd);
    std::fprintf(stderr, "%ld line ends\n", ends);
    return Report(Ms(clock.nsecsElapsed()));
}

// Median time in ms of a key until the editor is repainted; `before` runs
// untimed ahead of each press.
double TimeKey(TextView* edit, Qt::Key key, Qt::KeyboardModifiers mods, int times,
               const std::function<void()>& before = {}) {
    edit->setFocus();
    Paint(edit);
    std::vector<qint64> ns;
    QElapsedTimer clock;
    for (int i = 0; i < times; ++i) {
        if (before) before();
        Paint(edit);
        QKeyEvent press(QEvent::KeyPress, key, mods);
        QKeyEvent release(QEvent::KeyRelease, key, mods);
        clock.start();
        QCoreApplication::sendEvent(edit, &press);
        QCoreApplication::sendEvent(edit, &release);
        Paint(edit);
        ns.push_back(clock.nsecsElapsed());
    }
    std::nth_element(ns.begin(), ns.begin() + times / 2, ns.end());
    return Ms(ns[static_cast<std::size_t>(times / 2)]);
}

// A typed "x": its press and release, as the keyboard sends them.
void TypeX(QWidget* edit) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x");
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_X, Qt::NoModifier, "x");
    QCoreApplication::sendEvent(edit, &press);
    QCoreApplication::sendEvent(edit, &release);
}

// Median time in ms of a typed "x" at the end of the text until repainted.
double TypeAtEnd(TextView* edit) {
    edit->setFocus();
    edit->setCursorPosition(edit->document().Size());
    Paint(edit);
    std::vector<qint64> times;
    QElapsedTimer clock;
    for (int i = 0; i < 50; ++i) {
        clock.start();
        TypeX(edit);
        Paint(edit);
        times.push_back(clock.nsecsElapsed());
    }
    std::nth_element(times.begin(), times.begin() + 25, times.end());
    return Ms(times[25]);
}

double CtrlEnd(TextView* edit) {
    return TimeKey(edit, Qt::Key_End, Qt::ControlModifier, 20, [edit] { edit->setCursorPosition(0); });
}

}  // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_window SCENARIO FILE [OUT]\n");
        return 2;
    }
    const std::string what = argv[1];
    const QString file = QString::fromLocal8Bit(argv[2]);
    const QString out = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();

    if (what == "floor-open") {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) return 1;
        return Floor(QString::fromUtf8(f.readAll()));
    }
    if (what == "floor-select") return Floor(Selection(file));
    if (what == "floor-count") return CountLineEnds(file);

    WindowDialogs dialogs;
    QElapsedTimer clock;
    dialogs.clock = &clock;
    TForm1 window(dialogs);
    window.show();
    Paint(window.Memo1);

    if (what == "journal") {
        QByteArray folder = qgetenv("TMPDIR");
        folder = (folder.isEmpty() ? QByteArray("/tmp") : folder) + "/bench_journal.XXXXXX";
        if (!mkdtemp(folder.data())) return 1;
        int rc = 0;
        {
            RecoveryJournal journal(window.Lines, {}, folder.toStdString());
            window.Protect(journal);
            dialogs.files = {file};
            window.MenuItem2->trigger();
            Paint(window.Memo1);
            TextView* edit = window.Memo1;
            edit->setFocus();
            edit->setCursorPosition(edit->document().Size());
            clock.start();
            TypeX(edit);
            Paint(edit);
            journal.Flush(true);
            rc = Report(Ms(clock.nsecsElapsed()));
        }
        QDir(QString::fromLocal8Bit(folder)).removeRecursively();
        return rc;
    }

    if (what == "open") {
        dialogs.files = {file};
        clock.start();
        window.MenuItem2->trigger();
        Paint(window.Memo1);
        return Report(Ms(clock.nsecsElapsed()));
    }
    if (what == "keys") {
        dialogs.files = {file};
        clock.start();
        window.MenuItem2->trigger();
        Paint(window.Memo1);
        const double open = Ms(clock.nsecsElapsed());
        const double end = CtrlEnd(window.Memo1);
        const double typed = TypeAtEnd(window.Memo1);
        std::printf("%.1f %.1f %.1f %ld\n", open, end, typed, PeakKiB());
        return 0;
    }

    dialogs.files = {file};
    window.MenuItem2->trigger();
    Paint(window.Memo1);

    if (what == "saveas") {
        dialogs.files = {out};
        clock.start();
        window.MenuItem3->trigger();
        return Report(Ms(clock.nsecsElapsed()));
    }
    if (what == "sort") {
        dialogs.files = {out};
        clock.start();
        window.MenuItem6->trigger();
        return Report(Ms(dialogs.messageAt));
    }
    if (what == "sort-inplace") {
        dialogs.files = {file};
        clock.start();
        window.MenuItem6->trigger();
        Paint(window.Memo1);
        return Report(Ms(clock.nsecsElapsed()));
    }
    if (what == "select") {
        clock.start();
        window.MenuItem7->trigger();
        Paint(window.Memo1);
        return Report(Ms(clock.nsecsElapsed()));
    }
    if (what == "type") return Report(TypeAtEnd(window.Memo1));
    if (what == "ctrl-end") return Report(CtrlEnd(window.Memo1));
    if (what == "pgdn") return Report(TimeKey(window.Memo1, Qt::Key_PageDown, Qt::NoModifier, 50));
    if (what == "copy") {
        TextView* edit = window.Memo1;
        edit->setFocus();
        clock.start();
        edit->selectAll();  // what Ctrl+A and Ctrl+C call
        edit->copy();
        Paint(edit);
        const double ms = Ms(clock.nsecsElapsed());
        if (QGuiApplication::clipboard()->text().size() < 1) return 1;
        return Report(ms);
    }
    std::fprintf(stderr, "unknown scenario %s\n", what.c_str());
    return 2;
}
