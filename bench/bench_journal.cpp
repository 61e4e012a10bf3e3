// The recovery journal's cost in the real main window (offscreen), one
// scenario per process; bench/journal.sh runs each beside its peer without
// the journal, in turns, and prints the table.
//
//   bench_journal type FILE STATE         Открыть, then 50 typed characters at the end, each until
//                                         repainted: "median-ms peak-KiB first-ms"
//   bench_journal type-plain FILE         the same without the journal
//   bench_journal paste FILE STATE        a typed "x", then Ctrl+V of FILE's text (read before the
//                                         clock starts) until repainted: "ms peak-KiB durable-ms"
//   bench_journal paste-plain FILE        the same without the journal
//   bench_journal make STATE FILE N       Открыть FILE, N edits at random places, the journal made
//                                         durable, then the process dies as if killed
//   bench_journal recover FILE STATE      the question answered Yes: the text rebuilt from FILE and
//                                         the journal, until repainted
//   bench_journal open FILE               Открыть of FILE until repainted (the peer of recover)
//   bench_journal size STATE [FILE]       1000 typed characters, each in a record of its own as a
//                                         person's typing gives them: the journal's bytes
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/dialogs.h"
#include "windowbench.h"
#include "app/recovery.h"
#include "app/unit1.h"
#include "core/document.h"

namespace {

// Recovers what a journal holds; any message ends the benchmark.
class JournalDialogs : public bench::ScriptedDialogs {
public:
    SaveAnswer AskToRecover(QWidget*, const QString&) override { return SaveAnswer::Yes; }
    void ShowMessage(QWidget*, const QString& text) override {
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
        std::exit(1);
    }
};

using bench::Ms;
using bench::Paint;
using bench::PeakKiB;

void Key(TextView* edit, Qt::Key key, const QString& text, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QCoreApplication::sendEvent(edit, &press);
    QCoreApplication::sendEvent(edit, &release);
}

std::string Folder(const char* state) { return std::string(state) + "/project1"; }

}  // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_journal SCENARIO ARGS...\n");
        return 2;
    }
    const std::string what = argv[1];
    JournalDialogs dialogs;
    TForm1 window(dialogs);
    std::optional<RecoveryJournal> journal;
    const bool plain = what.size() > 6 && what.compare(what.size() - 6, 6, "-plain") == 0;
    const bool needsJournal = !plain && what != "open";
    const char* state = what == "make" || what == "size" ? argv[2] : (argc > 3 ? argv[3] : nullptr);
    if (needsJournal) {
        if (!state) return 2;
        journal.emplace(window.Lines, SF, Folder(state));
        window.Protect(*journal);
    }
    window.show();
    TextView* edit = window.Memo1;
    edit->setFocus();
    Paint(edit);
    QElapsedTimer clock;
    auto open = [&](const char* file) {
        dialogs.files = {QString::fromLocal8Bit(file)};
        window.MenuItem2->trigger();
        Paint(edit);
    };

    if (what == "type" || what == "type-plain") {
        open(argv[2]);
        edit->setCursorPosition(edit->document().Size());
        Paint(edit);
        std::vector<qint64> times;
        for (int i = 0; i < 50; ++i) {
            clock.start();
            Key(edit, Qt::Key_X, "x");
            Paint(edit);
            times.push_back(clock.nsecsElapsed());
        }
        const double first = Ms(times[0]);
        std::nth_element(times.begin(), times.begin() + 25, times.end());
        std::printf("%.3f %ld %.3f\n", Ms(times[25]), PeakKiB(), first);
        return 0;
    }
    if (what == "paste" || what == "paste-plain") {
        QFile f(QString::fromLocal8Bit(argv[2]));
        if (!f.open(QIODevice::ReadOnly)) return 1;
        QGuiApplication::clipboard()->setText(QString::fromUtf8(f.readAll()));
        Key(edit, Qt::Key_X, "x");
        Paint(edit);
        if (journal) journal->Flush(true);
        clock.start();
        Key(edit, Qt::Key_V, QString(), Qt::ControlModifier);
        Paint(edit);
        const double ms = Ms(clock.nsecsElapsed());
        double durable = 0;
        if (journal) {
            journal->Flush(true);
            durable = Ms(clock.nsecsElapsed());
        }
        if (edit->document().Size() < 1000) return 1;
        std::printf("%.1f %ld %.1f\n", ms, PeakKiB(), durable);
        return 0;
    }
    if (what == "make") {
        if (argc < 5) return 2;
        open(argv[3]);
        doc::Document& d = edit->document();
        std::mt19937_64 rng(1000);
        for (int i = std::atoi(argv[4]); i > 0; --i) {
            const std::uint64_t at = rng() % (d.Size() + 1);
            if (rng() % 4 == 0 && at < d.Size()) {
                d.Remove(at, 1);
            } else {
                d.Insert(at, "edit", doc::EditKind::Typing);
            }
            QCoreApplication::processEvents();  // each its own record, as typed apart
        }
        journal->Flush(true);
        std::printf("%s\n", journal->Path().c_str());
        std::fflush(stdout);
        _exit(0);  // no normal end: the journal stays
    }
    if (what == "recover") {
        clock.start();
        journal->OfferRecovery();
        Paint(edit);
        const double ms = Ms(clock.nsecsElapsed());
        if (!window.Lines.Modified()) return 1;
        std::printf("%.1f %ld\n", ms, PeakKiB());
        return 0;
    }
    if (what == "open") {
        clock.start();
        open(argv[2]);
        std::printf("%.1f %ld\n", Ms(clock.nsecsElapsed()), PeakKiB());
        return 0;
    }
    if (what == "size") {
        if (argc > 3) open(argv[3]);
        edit->setCursorPosition(edit->document().Size());
        for (int i = 0; i < 1000; ++i) {
            const QChar c = QChar(u"typed words\n"[i % 12]);
            if (c == u'\n') {
                Key(edit, Qt::Key_Return, "\r");
            } else {
                Key(edit, Qt::Key_A, c);
            }
            journal->Flush(false);  // apart, as a person's keys come
        }
        journal->Flush(true);
        const QString path = QString::fromStdString(journal->Path());
        std::printf("%lld %lld\n", static_cast<long long>(QFileInfo(path).size()),
                    static_cast<long long>(edit->document().Size()));
        window.Lines.SetModified(false);  // leaves no journal
        return 0;
    }
    std::fprintf(stderr, "unknown scenario %s\n", what.c_str());
    return 2;
}
