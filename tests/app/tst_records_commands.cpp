// "Сортировка при выводе" and "Выбор по маске" in the real window, with the
// dialogs answered by the test: main paths, failures and the state each
// leaves behind (editor text, Modified, current file, files on disk).
#include <QAction>
#include <QFile>
#include <algorithm>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>

#include "core/editorfile.h"
#include "core/document.h"
#include "core/files.h"
#include "core/records.h"
#include "reference.h"
#include "windowfixture.h"

namespace {

const QString kOpenFirst = "message: Сначала откройте или создайте файл!";
const QString kSaved = "message: Сохранено с сортировкой!";
const QString kMaskBox = "input: Ввод маски|Введите маску|V?lk?v";

// A record: 16 bytes of name, the key word from byte 17, digits at 31, 34, 37.
QByteArray Rec(const QByteArray& key, int a, int b, int c, const QByteArray& tail = "") {
    QByteArray line = QByteArray("Person").leftJustified(16, ' ') + key + ' ';
    line = line.leftJustified(30, ' ');
    return line + QByteArray::number(a) + "  " + QByteArray::number(b) + "  " + QByteArray::number(c) + tail;
}

// A record's score sum by the plain rule.
int Sum(const QByteArray& line) {
    std::string message;
    return ref::ScoreSum(line.toStdString(), message).value();
}

QByteArray CrLf(const QList<QByteArray>& lines) {
    QByteArray bytes;
    for (const auto& l : lines) bytes += l + "\r\n";
    return bytes;
}

// The bytes this process has read from files so far (the kernel's count).
std::uint64_t BytesRead() {
    QFile io("/proc/self/io");
    if (!io.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("rchar:")) return line.mid(6).trimmed().toULongLong();
    return 0;
}

// Runs once, just before the next open() of `path`, as a file replaced by
// another program at that very moment would be: no timing from outside can
// hit it.
std::string g_beforeOpenPath;
std::function<void()> g_beforeOpen;

void BeforeOpen(const char* path) {
    if (g_beforeOpen && path == g_beforeOpenPath) std::exchange(g_beforeOpen, nullptr)();
}

}  // namespace

// This program's own open() stands in front of the C library's, as a
// preloaded library's would.
extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    BeforeOpen(path);
    return reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open"))(path, flags, mode);
}

class RecordCommandsTest : public WindowFixture {
    Q_OBJECT

    // Sorts to `output` (nullopt: the dialog cancelled); `fails`: answers the
    // error report that must follow with OK.
    void Sort(const std::optional<QString>& output, bool fails = false) {
        dialogs_->File(output ? std::optional(Path(*output)) : std::nullopt);
        if (fails) dialogs_->Error(Err::Ok);
        w_->MenuItem6->trigger();
    }
    void Select(const std::optional<QString>& mask) {
        dialogs_->Input(mask);
        w_->MenuItem7->trigger();
    }

private slots:
    void init() { SetUpWindow(); }
    void cleanup() { TearDownWindow(); }

    void sortWritesDescendingSumsEqualSumsInFileOrder() {
        const QByteArray five1 = Rec("First", 1, 2, 2), seven = Rec("Seven", 3, 3, 1, " tail"),
                         five2 = Rec("Second", 0, 5, 0);
        Put("in.txt", CrLf({five1, seven, five2}));
        Open("in.txt");
        Sort("out.txt");
        QCOMPARE(dialogs_->log, QStringList({"file: Save file as", kSaved}));
        QCOMPARE(Read("out.txt"), CrLf({seven, five1, five2}));
        QCOMPARE(Read("in.txt"), CrLf({five1, seven, five2}));
        QCOMPARE(Text(), CrLf({five1, seven, five2}));
        QVERIFY(!w_->Lines.Modified());
        QCOMPARE(SF, Path("in.txt").toStdString());
    }

    void sortWithoutACurrentFileOnlySays() {
        Type("typed");
        dialogs_->Ask(Ask::No);
        w_->MenuItem6->trigger();
        QCOMPARE(dialogs_->log, QStringList({Prompt(""), kOpenFirst}));
        QCOMPARE(Text(), QByteArray("typed"));
    }

    void sortOfAnEmptyFileWritesZeroBytes() {
        Put("in.txt", "");
        Open("in.txt");
        Sort("out.txt");
        QCOMPARE(dialogs_->log, QStringList({"file: Save file as", kSaved}));
        QCOMPARE(Read("out.txt"), QByteArray());
        QCOMPARE(Text(), QByteArray());
        QVERIFY(!w_->Lines.Modified());
    }

    void sortInPlaceShowsTheSortedFile() {
        const QByteArray low = Rec("Low", 0, 0, 1), high = Rec("High", 9, 9, 9);
        Put("in.txt", CrLf({low, high}));
        Open("in.txt");
        Sort("in.txt");
        QCOMPARE(Read("in.txt"), CrLf({high, low}));
        QCOMPARE(Text(), CrLf({high, low}));
        QVERIFY(!w_->Lines.Modified());
        QCOMPARE(Entries(), QStringList({"in.txt"}));
    }

    // The file itself under another name: the editor must still show what
    // the sort put there, not the bytes it read before.
    void sortOntoALinkToTheFileShowsTheSortedFile() {
        const QByteArray low = Rec("Low", 0, 0, 1), high = Rec("High", 9, 9, 9);
        Put("in.txt", CrLf({low, high}));
        QVERIFY(QFile::link("in.txt", Path("link.txt")));
        Open("in.txt");
        Sort("link.txt");
        QCOMPARE(Read("in.txt"), CrLf({high, low}));
        QCOMPARE(Text(), CrLf({high, low}));
        QVERIFY(!w_->Lines.Modified());
    }

    void sortCancelledWritesNothingAndReloads() {
        Put("in.txt", CrLf({Rec("A", 1, 1, 1)}));
        Open("in.txt");
        Type("unsaved ");
        dialogs_->Ask(Ask::No);
        Sort(std::nullopt);
        QCOMPARE(dialogs_->log, QStringList({Prompt(Path("in.txt")), "file: Save file as"}));
        QCOMPARE(Entries(), QStringList({"in.txt"}));
        // The edits were not saved: the editor shows the file again.
        QCOMPARE(Text(), CrLf({Rec("A", 1, 1, 1)}));
        QVERIFY(!w_->Lines.Modified());
    }

    void sortSeesTheFileOnDiskNotTheEditor() {
        Put("in.txt", CrLf({Rec("A", 1, 1, 1), Rec("B", 2, 2, 2)}));
        Open("in.txt");
        // Another program changes the file behind the editor's back.
        Put("in.txt", CrLf({Rec("C", 1, 0, 0), Rec("D", 5, 0, 0)}));
        Sort("out.txt");
        QCOMPARE(Read("out.txt"), CrLf({Rec("D", 5, 0, 0), Rec("C", 1, 0, 0)}));
        QCOMPARE(Text(), CrLf({Rec("C", 1, 0, 0), Rec("D", 5, 0, 0)}));
        QVERIFY(!w_->Lines.Modified());
    }

    void sortWithAnUnscorableLineLeavesTheOutputAlone_data() {
        QTest::addColumn<QByteArray>("bad");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty last line") << QByteArray() << "\"\" is an invalid integer.";
        QTest::newRow("short line") << QByteArray("short") << "\"\" is an invalid integer.";
        QTest::newRow("letter at byte 34") << Rec("X", 1, 0, 1).replace(33, 1, "x") << "\"x\" is an invalid integer.";
        // The whole message, the NUL shown as its symbol: not a lone quote.
        QTest::newRow("NUL at byte 31") << Rec("X", 1, 0, 1).replace(30, 1, QByteArray(1, '\0'))
                                       << QString::fromUtf8("\"\u2400\" is an invalid integer.");
    }
    void sortWithAnUnscorableLineLeavesTheOutputAlone() {
        QFETCH(QByteArray, bad);
        QFETCH(QString, message);
        Put("in.txt", CrLf({Rec("A", 1, 1, 1), bad}));
        Put("out.txt", "precious");
        Open("in.txt");
        Sort("out.txt", true);
        QCOMPARE(dialogs_->log, QStringList({"file: Save file as", Report(message)}));
        QCOMPARE(Read("out.txt"), QByteArray("precious"));
        QCOMPARE(Text(), CrLf({Rec("A", 1, 1, 1), bad}));
        QVERIFY(!w_->Lines.Modified());
        QCOMPARE(Entries(), QStringList({"in.txt", "out.txt"}));
    }

    // After OK in the report, the editor shows the line that failed. The
    // command sorts the lines the editor holds (data row "opened") or, when
    // the file changed behind it, the file it reads into the editor anew.
    void sortShowsTheUnscorableLine_data() {
        QTest::addColumn<bool>("changedOnDisk");
        QTest::newRow("opened") << false;
        QTest::newRow("changed on disk") << true;
    }
    void sortShowsTheUnscorableLine() {
        QFETCH(bool, changedOnDisk);
        constexpr int kLines = 100000, kBad = 70001;  // counted from 1
        QList<QByteArray> lines;
        for (int i = 1; i <= kLines; ++i) lines << Rec(QByteArray::number(i), i % 10, 1, 2);
        const QByteArray bad = lines[kBad - 1].replace(33, 1, "o");
        Put("in.txt", "");
        Open("in.txt");
        Put("in.txt", CrLf(lines));
        if (!changedOnDisk) Open("in.txt");
        Sort("out.txt", true);
        QCOMPARE(dialogs_->log, QStringList({"file: Save file as", Report("\"o\" is an invalid integer.")}));
        QCOMPARE(Text(), CrLf(lines));
        // As the command's own load left it.
        QCOMPARE(w_->Lines.Modified(), changedOnDisk);
        QCOMPARE(SF, Path("in.txt").toStdString());
        QCOMPARE(w_->windowTitle(), Path("in.txt"));
        const doc::Document& text = w_->Memo1->document();
        QCOMPARE(w_->Memo1->cursorPosition(), text.LineStart(kBad - 1));
        QCOMPARE(QByteArray::fromStdString(w_->Memo1->selectedBytes()), bad);
        QVERIFY(w_->Memo1->viewport()->rect().contains(w_->Memo1->cursorRect()));
    }

    void sortWriteFailureLeavesTheTargetWhole_data() {
        QTest::addColumn<QString>("target");
        QTest::newRow("another file") << "out.txt";
        QTest::newRow("in place") << "in.txt";
    }
    void sortWriteFailureLeavesTheTargetWhole() {
        QFETCH(QString, target);
        const QByteArray in = CrLf({Rec("A", 1, 1, 1), Rec("B", 9, 9, 9)});
        Put("in.txt", in);
        Put("out.txt", "precious");
        Open("in.txt");
        core::OutputFile::FailNextWriteForTest(ENOSPC);
        Sort(target, true);
        QCOMPARE(dialogs_->log.last(), Report("Disk Full."));
        QCOMPARE(Read("in.txt"), in);
        QCOMPARE(Read("out.txt"), QByteArray("precious"));
        QCOMPARE(Entries(), QStringList({"in.txt", "out.txt"}));
        QCOMPARE(Text(), in);
    }

    void sortToAMissingFolderReports() {
        Put("in.txt", CrLf({Rec("A", 1, 1, 1)}));
        Open("in.txt");
        Sort("no/such/out.txt", true);
        QCOMPARE(dialogs_->log.last(), Report("Invalid filename."));
        QVERIFY(!w_->Lines.Modified());
    }

    void sortKeepsBytesThatAreNotUtf8() {
        const QByteArray odd = Rec("\xC2\xEE\xEB", 1, 1, 1, " \xFF\xFE");
        const QByteArray high = Rec("High", 9, 0, 0);
        Put("in.txt", odd + "\r\n" + high);
        Open("in.txt");
        Sort("out.txt");
        QCOMPARE(Read("out.txt"), CrLf({high, odd}));
    }

    void sortMatchesAStraightforwardReference() {
        // Lines of random sums, lengths and line ends; the reference takes the
        // first line of the highest sum out of the list, again and again.
        std::mt19937 rng(11);
        const char* breaks[] = {"\r\n", "\n", "\r"};
        QByteArray file;
        std::vector<QByteArray> lines;
        for (int i = 0; i < 300; ++i) {
            lines.push_back(Rec("K" + QByteArray::number(i), rng() % 10, rng() % 10, rng() % 10,
                                QByteArray(rng() % 5, 'z')));
            file += lines.back() + breaks[rng() % 3];
        }
        std::vector<QByteArray> expected;
        while (!lines.empty()) {
            auto best = lines.begin();
            for (auto it = lines.begin(); it != lines.end(); ++it)
                if (Sum(*it) > Sum(*best)) best = it;
            expected.push_back(*best);
            lines.erase(best);
        }
        Put("in.txt", file);
        Open("in.txt");
        Sort("out.txt");
        QCOMPARE(Read("out.txt"), CrLf(QList<QByteArray>(expected.begin(), expected.end())));
    }

    // A file the editor holds as it stands (opened, unchanged since on disk
    // and in the editor) is sorted from the bytes the editor reads it from,
    // without reading it again, whatever its line ends and sequences, also
    // when the text is kept in several buffers (one a GiB; here forced
    // smaller) and lines run across their ends. Either way the output is the
    // file's lines sorted.
    void sortReadsTheFileAgainOnlyWhenTheEditorDoesNotHoldIt_data() {
        QTest::addColumn<QByteArray>("lineEnd");
        QTest::addColumn<QByteArray>("odd");  // bytes in the middle of one line
        QTest::addColumn<int>("bufferKiB");  // 0: as the program has them
        QTest::addRow("CR LF") << QByteArray("\r\n") << QByteArray("ok") << 0;
        QTest::addRow("CR LF, in several buffers") << QByteArray("\r\n") << QByteArray("ok") << 100;
        QTest::addRow("LF") << QByteArray("\n") << QByteArray("ok") << 0;
        QTest::addRow("CR") << QByteArray("\r") << QByteArray("ok") << 0;
        QTest::addRow("not UTF-8") << QByteArray("\r\n") << QByteArray("\xC2(") << 0;
    }
    void sortReadsTheFileAgainOnlyWhenTheEditorDoesNotHoldIt() {
        QFETCH(QByteArray, lineEnd);
        QFETCH(QByteArray, odd);
        QFETCH(int, bufferKiB);
        doc::Document::SetLargestBufferForTest(std::uint64_t(bufferKiB) << 10);
        struct Reset {
            ~Reset() { doc::Document::SetLargestBufferForTest(0); }
        } reset;
        QByteArray file;
        QList<QByteArray> lines;
        for (int i = 0; i < 20000; ++i) {
            lines.append(Rec("K" + QByteArray::number(i), i % 10, i % 7, i % 3, i == 5 ? odd : QByteArray()));
            file += lines.back() + lineEnd;
        }
        std::stable_sort(lines.begin(), lines.end(), [](const QByteArray& a, const QByteArray& b) {
            return Sum(a) > Sum(b);
        });
        Put("in.txt", file);
        QTest::qWait(150);  // a stamp just after a change cannot show the next one
        Open("in.txt");
        const std::uint64_t before = BytesRead();
        Sort("out.txt");
        QVERIFY(BytesRead() - before < std::uint64_t(file.size()));
        QCOMPARE(Read("out.txt"), CrLf(lines));
        // Changed on disk after it was opened, to bytes of the same length:
        // the stamp shows it, and the file is read.
        file.replace("K1 ", "J1 ");
        Put("in.txt", file);
        Sort("out.txt");
        QVERIFY(Read("out.txt").contains("J1 "));
        QVERIFY(Text().contains("J1 "));  // the editor shows the file as it is now
    }

    // The stamp is the file's that was read: a file replaced between the
    // stamp and the read (here a link turned to another file and back,
    // which leaves the first file's stamp as it was) would otherwise pass
    // for the first file, whose lines the sort would then take from the
    // editor.
    void sortTakesTheEditorsLinesOnlyForTheFileThatWasRead() {
        const QList<QByteArray> a = {Rec("Alpha", 1, 1, 1), Rec("Alpha", 9, 9, 9)};
        const QList<QByteArray> b = {Rec("Beta", 2, 2, 2), Rec("Beta", 8, 8, 8)};
        Put("a.txt", CrLf(a));
        Put("b.txt", CrLf(b));
        QVERIFY(QFile::link("a.txt", Path("in.txt")));
        QTest::qWait(150);  // a stamp just after a change cannot show the next one
        const auto pointInAt = [this](const char* file) {
            QVERIFY(QFile::remove(Path("in.txt")));
            QVERIFY(QFile::link(file, Path("in.txt")));
        };
        g_beforeOpenPath = Path("in.txt").toStdString();
        g_beforeOpen = [&] { pointInAt("b.txt"); };
        Open("in.txt");
        QVERIFY(!g_beforeOpen);
        QCOMPARE(Text(), CrLf(b));
        pointInAt("a.txt");
        Sort("out.txt");
        QCOMPARE(Read("out.txt"), CrLf({a[1], a[0]}));
        QCOMPARE(Text(), CrLf(a));  // the editor shows the file as it is now
    }

    void selectCancelledUsesTheDefaultMask() {
        const QByteArray a = Rec("Valkav", 1, 1, 1), b = Rec("V1lk2v", 2, 2, 2);
        Put("in.txt", CrLf({a, Rec("valkav", 0, 0, 0), b, Rec("Valkava", 0, 0, 0), Rec("Val?av", 0, 0, 0), a}));
        Open("in.txt");
        Select(std::nullopt);
        QCOMPARE(dialogs_->log, QStringList({kMaskBox}));
        QCOMPARE(Text(), CrLf({a, b, a}));
        QVERIFY(w_->Lines.Modified());
        QCOMPARE(SF, Path("in.txt").toStdString());
    }

    void selectWithAnEmptyMaskTakesEmptyKeyWords() {
        const QByteArray noSpace = "0123456789abcdefNoSpaceBehind";
        const QByteArray spaceAt17 = "0123456789abcdef key";
        Put("in.txt", CrLf({"", "short", noSpace, spaceAt17, Rec("Word", 1, 1, 1)}));
        Open("in.txt");
        Select(QString());
        QCOMPARE(Text(), CrLf({"", "short", noSpace, spaceAt17}));
    }

    void selectWithoutACurrentFileAsksThenClears() {
        Type("typed");
        dialogs_->Ask(Ask::No);
        Select(std::nullopt);
        QCOMPARE(dialogs_->log, QStringList({Prompt(""), kMaskBox, kOpenFirst}));
        QCOMPARE(Text(), QByteArray());
    }

    void selectWithNoMatchLeavesTheEditorEmpty() {
        Put("in.txt", CrLf({Rec("Petrov", 1, 1, 1)}));
        Open("in.txt");
        Select(std::nullopt);
        QCOMPARE(dialogs_->log, QStringList({kMaskBox}));
        QCOMPARE(Text(), QByteArray());
        QVERIFY(w_->Lines.Modified());  // the clear changed the text
    }

    void selectStopsAtCtrlZ() {
        const QByteArray a = Rec("Volkov", 1, 1, 1);
        Put("in.txt", a + "\r\n" + a + "\x1A" "tail\r\n" + a + "\r\n");
        Open("in.txt");
        Select(std::nullopt);
        QCOMPARE(Text(), CrLf({a, a}));
    }

    void selectMatchesUtf8KeyWordsByteForByte() {
        const QByteArray wolf = Rec("Волков", 1, 1, 1);
        Put("in.txt", CrLf({wolf}));
        Open("in.txt");
        Select(QString("В?лков"));  // one '?' for a two-byte letter: no match
        QCOMPARE(Text(), QByteArray());
        dialogs_->Ask(Ask::No);  // the empty selection was a change
        Select(QString("В??лков"));
        QCOMPARE(Text(), CrLf({wolf}));
    }

    void selectReadsTheFileNotTheEdits() {
        const QByteArray a = Rec("Volkov", 1, 1, 1);
        Put("in.txt", CrLf({a}));
        Open("in.txt");
        Type("Vilkiv ");
        dialogs_->Ask(Ask::No);
        Select(std::nullopt);
        QCOMPARE(Text(), CrLf({a}));
        // The selection is a change: the next command asks again.
        dialogs_->Ask(Ask::Cancel);
        w_->MenuItem7->trigger();
        QCOMPARE(dialogs_->log.last(), Prompt(Path("in.txt")));
    }

    void selectShowsInvalidBytesAsQuestionMarks() {
        const QByteArray odd = Rec("Volkov", 1, 1, 1, " \xFF");
        Put("in.txt", CrLf({odd}));
        Open("in.txt");
        Select(std::nullopt);
        QCOMPARE(Text(), CrLf({Rec("Volkov", 1, 1, 1, " ?")}));
    }
};

QTEST_MAIN(RecordCommandsTest)
#include "tst_records_commands.moc"
