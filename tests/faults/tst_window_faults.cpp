// The window's file commands against faults of the disk and the system: each
// fault ends the command with the message defined for its cause in the error
// report, and leaves every file as it was (no temporary file either), the
// editor's text, its Modified flag and the current file as they were.
//
// A full disk is a real 64 KiB tmpfs where this machine lets the test mount
// one, and the writer's injected write failure in any case; read-only targets
// are a tmpfs remounted read-only and a file with the immutable flag (root
// ignores permission bits). Rows that cannot make their fault are skipped
// with the reason.
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <fcntl.h>
#include <sys/stat.h>
#include <functional>
#include <memory>
#include <optional>

#include "faultkit.h"
#include "core/files.h"
#include "windowfixture.h"

namespace {

enum class Cause {
    FullDisk,          // a real small file system, full
    InjectedFullDisk,  // the writer's first write fails with ENOSPC
    NoFreeDescriptor,  // the open-file limit reached
    MissingFolder,
    Folder,            // a folder given as the file
    OverlongName,      // a name longer than the file system allows
    ReadOnlyDisk,
    ImmutableFile,
    UnreadableFile,    // opens, but reading fails
    PipeWithoutReader, // a FIFO nobody reads: opening it to write fails with ENXIO
    PipeReaderLeaves,  // the reader takes a few bytes and goes away: EPIPE, not SIGPIPE
    PipeReaderStalls,  // the reader never reads: the write gives up after the stall limit
    PipeWithoutWriter, // opening a FIFO to read would wait for a writer for good
    Device,            // a device is no document
};

// Records of some fifty bytes, CR LF after each, `size` bytes or a little more.
QByteArray Records(int size) {
    QByteArray bytes;
    for (int i = 0; bytes.size() < size; ++i)
        bytes += QByteArray("Person") + QByteArray::number(i).leftJustified(10, ' ') + "Volkov" +
                 QByteArray(8, ' ') + QByteArray::number(i % 10) + "  " + QByteArray::number(i / 10 % 10) + "  " +
                 QByteArray::number(i / 100 % 10) + " tail\r\n";
    return bytes;
}

// Answers like FakeDialogs, then runs a step inside the command, right after
// its file dialog or input box: a fault that must spare what came before.
class HookedDialogs : public FakeDialogs {
public:
    std::function<void()> afterAnswer;

    std::optional<QString> RunFileDialog(QWidget* parent, FileDialog& dialog) override {
        auto answer = FakeDialogs::RunFileDialog(parent, dialog);
        Fire();
        return answer;
    }
    QString InputBox(QWidget* parent, const QString& caption, const QString& prompt,
                     const QString& value) override {
        QString answer = FakeDialogs::InputBox(parent, caption, prompt, value);
        Fire();
        return answer;
    }

private:
    void Fire() {
        if (afterAnswer) std::exchange(afterAnswer, nullptr)();
    }
};

}  // namespace

Q_DECLARE_METATYPE(Cause)

class WindowFaultTest : public WindowFixture {
    Q_OBJECT

    HookedDialogs* hooked_ = nullptr;
    std::unique_ptr<faultkit::SmallDisk> disk_;
    std::unique_ptr<faultkit::Immutable> immutable_;
    std::optional<faultkit::NoFreeDescriptors> limit_;
    std::unique_ptr<faultkit::PipeReader> reader_;

    QString SmallPath(const QString& name) const { return Path("small/" + name); }

    // Mounts the small disk; skips the row when it cannot.
    bool MountSmallDisk() {
        disk_ = std::make_unique<faultkit::SmallDisk>(Path("small").toStdString(), 64);
        return disk_->Mounted();
    }

    // Lays out the files for a cause: the current file (opened) and the target
    // of the command, which is the current file itself `inPlace`. Returns the
    // target, or an empty string after QSKIP.
    QString Prepare(Cause cause, bool inPlace) {
        const bool onSmallDisk = cause == Cause::FullDisk || cause == Cause::ReadOnlyDisk;
        if (onSmallDisk && !MountSmallDisk())
            return Skip("no tmpfs could be mounted here (" + disk_->Why() + "); the injected rows stand in");
        if (cause == Cause::FullDisk) qInfo("full disk: a real 64 KiB tmpfs");
        if (cause == Cause::InjectedFullDisk) qInfo("full disk: the injected write failure (ENOSPC)");

        // In place on the small disk, the file fills more than half of it, so
        // that its new version cannot fit beside it; elsewhere it is larger
        // than the whole small disk.
        QString current = "cur.txt";
        if (inPlace && onSmallDisk) {
            current = "small/cur.txt";
            Put(current, Records(40 << 10));
        } else {
            Put(current, Records(100 << 10));
        }
        Open(current);

        QString target;
        if (inPlace) {
            target = Path(current);
        } else {
            switch (cause) {
            case Cause::FullDisk:
            case Cause::ReadOnlyDisk: target = SmallPath("out.txt"); break;
            case Cause::MissingFolder: target = Path("no/such/out.txt"); break;
            case Cause::Folder:
                QDir(dir_.path()).mkdir("folder");
                target = Path("folder");
                break;
            case Cause::OverlongName: target = Path(QString(300, 'n')); break;
            case Cause::PipeWithoutReader:
            case Cause::PipeReaderLeaves:
            case Cause::PipeReaderStalls:
            case Cause::PipeWithoutWriter:
                target = Path("fifo");
                if (mkfifo(target.toLocal8Bit().constData(), 0644) != 0) return Skip("mkfifo failed");
                if (cause == Cause::PipeReaderLeaves || cause == Cause::PipeReaderStalls) {
                    const auto kind = cause == Cause::PipeReaderLeaves ? faultkit::PipeReader::Kind::Leaves
                                                                       : faultkit::PipeReader::Kind::Stalls;
                    reader_ = std::make_unique<faultkit::PipeReader>(target.toStdString(), kind);
                }
                break;
            case Cause::Device: target = QStringLiteral("/dev/null"); break;
            default: target = Path("out.txt"); break;
            }
            if (!QFileInfo::exists(target) && cause != Cause::MissingFolder && cause != Cause::OverlongName) {
                QFile f(target);
                f.open(QIODevice::WriteOnly);
                f.write("precious\r\n");
            }
        }
        if (cause == Cause::ReadOnlyDisk && !disk_->MakeReadOnly()) return Skip(disk_->Why());
        if (cause == Cause::ImmutableFile) {
            immutable_ = std::make_unique<faultkit::Immutable>(target.toStdString());
            if (!immutable_->Set()) return Skip("no immutable flag on this file system (" + immutable_->Why() + ")");
        }
        return target;
    }
    QString Skip(const std::string& why) {
        skipWhy_ = QString::fromStdString(why);
        return {};
    }
    QString skipWhy_;

    // Makes the fault of `cause` happen during the command about to run.
    void Arm(Cause cause) {
        if (cause == Cause::InjectedFullDisk) core::OutputFile::FailNextWriteForTest(ENOSPC);
        if (cause == Cause::NoFreeDescriptor) hooked_->afterAnswer = [this] { limit_.emplace(); };
        if (cause == Cause::PipeReaderStalls) core::SetStreamStallLimit(300);  // the window's is seconds
    }

    // What the folders hold, byte for byte, hidden temporary files included
    // (a FIFO is not read: that would wait for a writer).
    QMap<QString, QByteArray> Snapshot() const {
        QMap<QString, QByteArray> files;
        for (const QString& folder : {dir_.path(), Path("small")}) {
            for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden)) {
                QFile f(info.filePath());
                files[info.filePath()] = f.open(QIODevice::ReadOnly) ? f.readAll() : "<unreadable>";
            }
        }
        return files;
    }

    static QString Name(const QString& message, const QString& target) {
        QString text = message;
        return text.replace("NAME", target);
    }

    void Causes() {
        QTest::addColumn<Cause>("cause");
        QTest::addColumn<bool>("inPlace");
        QTest::addColumn<QString>("saveMessage");
        QTest::addColumn<QString>("sortMessage");
        const QString create = "Unable to create file \"NAME\".";
        QTest::newRow("full disk") << Cause::FullDisk << false << "Stream write error." << "Disk Full.";
        QTest::newRow("full disk, in place") << Cause::FullDisk << true << "Stream write error." << "Disk Full.";
        QTest::newRow("injected full disk") << Cause::InjectedFullDisk << false << "Stream write error."
                                            << "Disk Full.";
        QTest::newRow("injected full disk, in place")
            << Cause::InjectedFullDisk << true << "Stream write error." << "Disk Full.";
        QTest::newRow("no free descriptor") << Cause::NoFreeDescriptor << false << create << "Too many open files.";
        QTest::newRow("no free descriptor, in place")
            << Cause::NoFreeDescriptor << true << create << "Too many open files.";
        QTest::newRow("missing folder") << Cause::MissingFolder << false << create << "Invalid filename.";
        QTest::newRow("folder as file") << Cause::Folder << false << create << "Access denied.";
        QTest::newRow("overlong name") << Cause::OverlongName << false << create << "Invalid filename.";
        QTest::newRow("read-only disk") << Cause::ReadOnlyDisk << false << create << "Access denied.";
        QTest::newRow("read-only disk, in place") << Cause::ReadOnlyDisk << true << create << "Access denied.";
        QTest::newRow("immutable file") << Cause::ImmutableFile << false << create << "Access denied.";
        QTest::newRow("immutable file, in place") << Cause::ImmutableFile << true << create << "Access denied.";
        // No cause of its own: the message names the error number.
        QTest::newRow("pipe without reader") << Cause::PipeWithoutReader << false << create
                                             << "Unknown Run-Time error : 006.";
        QTest::newRow("pipe whose reader leaves") << Cause::PipeReaderLeaves << false << "Stream write error."
                                                  << "Broken pipe.";
        QTest::newRow("pipe whose reader stalls") << Cause::PipeReaderStalls << false << "Stream write error."
                                                  << "Write timed out.";
    }

private slots:
    void init() {
        QVERIFY(dir_.isValid());
        dialogs_ = hooked_ = new HookedDialogs;
        w_ = new TForm1(*dialogs_);
        w_->show();
        skipWhy_.clear();
    }
    void cleanup() {
        limit_.reset();
        reader_.reset();
        core::OutputFile::FailNextWriteForTest(0);
        immutable_.reset();
        disk_.reset();
        TearDownWindow();
    }

    void saveAsFails_data() { Causes(); }
    void saveAsFails() {
        QFETCH(Cause, cause);
        QFETCH(bool, inPlace);
        QFETCH(QString, saveMessage);
        const QString target = Prepare(cause, inPlace);
        if (target.isEmpty()) QSKIP(qPrintable(skipWhy_));
        Type("edited ");
        const QByteArray text = Text();
        const std::string current = SF;
        const auto files = Snapshot();

        dialogs_->File(target).Error(Err::Ok);
        Arm(cause);
        w_->MenuItem3->trigger();
        limit_.reset();

        QCOMPARE(dialogs_->log, QStringList({"file: Save file as", Report(Name(saveMessage, target))}));
        immutable_.reset();
        QCOMPARE(Snapshot(), files);
        QCOMPARE(Text(), text);
        QVERIFY(w_->Lines.Modified());
        QCOMPARE(SF, current);
    }

    void sortFails_data() { Causes(); }
    void sortFails() {
        QFETCH(Cause, cause);
        QFETCH(bool, inPlace);
        QFETCH(QString, sortMessage);
        const QString target = Prepare(cause, inPlace);
        if (target.isEmpty()) QSKIP(qPrintable(skipWhy_));
        const std::string current = SF;
        const QByteArray text = Text();
        const auto files = Snapshot();

        dialogs_->File(target).Error(Err::Ok);
        Arm(cause);
        w_->MenuItem6->trigger();
        limit_.reset();

        QCOMPARE(dialogs_->log, QStringList({"file: Save file as", Report(sortMessage)}));
        immutable_.reset();
        QCOMPARE(Snapshot(), files);
        QCOMPARE(Text(), text);  // the current file, as loaded before the output failed
        QVERIFY(!w_->Lines.Modified());
        QCOMPARE(SF, current);
    }

    void openFails_data() {
        QTest::addColumn<Cause>("cause");
        QTest::newRow("no free descriptor") << Cause::NoFreeDescriptor;
        QTest::newRow("missing folder") << Cause::MissingFolder;
        QTest::newRow("folder as file") << Cause::Folder;
        QTest::newRow("overlong name") << Cause::OverlongName;
        QTest::newRow("unreadable file") << Cause::UnreadableFile;
        QTest::newRow("pipe without writer") << Cause::PipeWithoutWriter;
        QTest::newRow("device") << Cause::Device;
    }
    void openFails() {
        QFETCH(Cause, cause);
        const QString target = cause == Cause::UnreadableFile ? QStringLiteral("/proc/self/mem") : Prepare(cause, false);
        if (cause == Cause::UnreadableFile) {
            Put("cur.txt", Records(1000));
            Open("cur.txt");
        }
        const std::string current = SF;
        const QByteArray text = Text();
        const auto files = Snapshot();

        dialogs_->File(target).Error(Err::Ok);
        Arm(cause);
        w_->MenuItem2->trigger();
        limit_.reset();

        QCOMPARE(dialogs_->log,
                 QStringList({"file: Open existing file", Report("Unable to open file \"" + target + "\".")}));
        QCOMPARE(Snapshot(), files);
        QCOMPARE(Text(), text);
        QVERIFY(!w_->Lines.Modified());
        QCOMPARE(SF, current);
    }

    void selectWithoutAFreeDescriptor() {
        const QString target = Prepare(Cause::NoFreeDescriptor, true);
        const auto files = Snapshot();
        dialogs_->Input(std::nullopt).Error(Err::Ok);
        Arm(Cause::NoFreeDescriptor);
        w_->MenuItem7->trigger();
        limit_.reset();

        QCOMPARE(dialogs_->log, QStringList({"input: Ввод маски|Введите маску|V?lk?v", Report("Too many open files.")}));
        QCOMPARE(Snapshot(), files);
        // The editor was cleared for the selection before the file could not be read.
        QCOMPARE(Text(), QByteArray());
        QVERIFY(w_->Lines.Modified());
        QCOMPARE(SF, target.toStdString());
    }

    // Saved to a pipe, the current file is that pipe: selecting from it must
    // not wait for a writer that never comes.
    void selectFromAPipeIsRefused() {
        const QString fifo = Path("fifo");
        QVERIFY(mkfifo(fifo.toLocal8Bit().constData(), 0644) == 0);
        reader_ = std::make_unique<faultkit::PipeReader>(fifo.toStdString(), faultkit::PipeReader::Kind::Drains);
        Type("Person1         Volkov        1  2  3 tail");
        dialogs_->File(fifo);
        w_->MenuItem3->trigger();
        reader_.reset();
        QCOMPARE(SF, fifo.toStdString());
        dialogs_->log.clear();

        dialogs_->Input(std::nullopt).Error(Err::Ok);
        w_->MenuItem7->trigger();
        QCOMPARE(dialogs_->log, QStringList({"input: Ввод маски|Введите маску|V?lk?v", Report("Access denied.")}));
        QCOMPARE(Text(), QByteArray());
    }

    // A name of one of the program's open descriptors (/dev/stdout when the
    // program's output goes to a file) is written through it, where it
    // stands: an appending descriptor appends, and the file is not replaced.
    void targetsNamingAnOpenDescriptor_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("sort");
        QTest::newRow("save as /dev/fd/N") << "/dev/fd/%1" << false;
        QTest::newRow("save as /proc/self/fd/N") << "/proc/self/fd/%1" << false;
        QTest::newRow("sorted output to /dev/fd/N") << "/dev/fd/%1" << true;
    }
    void targetsNamingAnOpenDescriptor() {
        QFETCH(QString, pattern);
        QFETCH(bool, sort);
        const QByteArray record = "Person1         Volkov        1  2  3 tail";
        Put("cur.txt", record + "\r\n");
        Open("cur.txt");
        Put("log", "old\n");
        struct stat before {}, after {};
        QVERIFY(stat(Path("log").toLocal8Bit().constData(), &before) == 0);
        const int fd = open(Path("log").toLocal8Bit().constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        QVERIFY(fd >= 0);
        dialogs_->File(pattern.arg(fd));
        if (sort) {
            w_->MenuItem6->trigger();
        } else {
            w_->MenuItem3->trigger();
        }
        close(fd);
        QCOMPARE(dialogs_->log, sort ? QStringList({"file: Save file as", "message: Сохранено с сортировкой!"})
                                     : QStringList({"file: Save file as"}));
        QCOMPARE(Read("log"), "old\n" + record + "\r\n");
        QVERIFY(stat(Path("log").toLocal8Bit().constData(), &after) == 0);
        QCOMPARE(after.st_ino, before.st_ino);
    }

    // With no program owning the clipboard the toolkit hands the editor data
    // without a single format; its own paste crashed there, taking the
    // unsaved text along.
    void pasteOfNothingChangesNothing_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Ctrl+V") << int(Qt::Key_V) << int(Qt::ControlModifier);
        QTest::newRow("Shift+Insert") << int(Qt::Key_Insert) << int(Qt::ShiftModifier);
    }
    void pasteOfNothingChangesNothing() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        Type("typed");
        w_->Lines.SetModified(false);
        QGuiApplication::clipboard()->setMimeData(new QMimeData);
        QTest::keyClick(w_->Memo1, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(Text(), QByteArray("typed"));
        QVERIFY(!w_->Lines.Modified());
    }
};

QTEST_MAIN(WindowFaultTest)
#include "tst_window_faults.moc"
