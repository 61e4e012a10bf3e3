// Files of hostile bytes through every command of the window: each command
// finishes, or reports its error, and no file is damaged. The files are made
// here, not kept in the repository.
//
// For each file: open it (the editor shows what the line-list model makes of
// it), save it as another file (the model's bytes), open it again, write its
// sorted records, select by the default mask, and close the window with the
// selection unsaved, saving it when asked. The file itself must keep its
// bytes throughout, and no temporary file may stay behind.
#include <QAction>
#include <QElapsedTimer>
#include <functional>

#include "editortext.h"
#include "core/records.h"
#include "plainsort.h"
#include "reference.h"
#include "windowfixture.h"

namespace {

using Maker = std::function<QByteArray()>;

QByteArray Record(const QByteArray& key, const QByteArray& tail = "") {
    return QByteArray("Person").leftJustified(16, ' ') + (key + ' ').leftJustified(14, ' ') + "1  2  3" + tail;
}

// Every kind of ill-formed UTF-8: stray continuation bytes, bytes that never
// start a sequence, overlong forms, surrogates, code points past U+10FFFF,
// sequences cut short by the end of a line, by another lead byte and by the
// end of the file; each alone on a line and inside a record.
QByteArray IllFormedUtf8() {
    const QList<QByteArray> kinds = {
        "\x80", "\xBF", "\x80\x80\x80", "\xC0\x80", "\xC1\xBF", "\xE0\x80\xAF", "\xE0\x9F\xBF",
        "\xF0\x80\x80\xAF", "\xF0\x8F\xBF\xBF", "\xED\xA0\x80", "\xED\xBF\xBF", "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80", "\xFC\x84\x80\x80\x80\x80", "\xFE", "\xFF",
        "\xC2", "\xE2\x82", "\xF0\x9F\x98", "\xC2\xC2\xA9", "\xE2\x82\xE2\x82\xAC", "\xF0\x9F\xF0\x9F\x98\x80",
        "\xEF\xBF\xBE", "\xEF\xBB\xBF\xFF\xFE",
    };
    QByteArray bytes;
    for (const QByteArray& k : kinds) {
        bytes += k + "\r\n";
        bytes += Record("V" + k + "lkov", " " + k) + "\r\n";
        bytes += k + "\r" + k + "\n";
    }
    return bytes + "\xE2\x82";  // cut short by the end of the file
}

QByteArray NulsEverywhere() {
    QByteArray bytes(1 << 20, '\0');
    for (int i = 48; i < bytes.size(); i += 50) bytes.replace(i, 2, "\r\n");
    return bytes + Record(QByteArray("Vo\0kov", 6)).replace(3, 1, QByteArray(1, '\0')) + "\r\n";
}

}  // namespace

class HostileFilesTest : public WindowFixture {
    Q_OBJECT

    static QByteArray ModelBytes(const QByteArray& bytes) {
        return QByteArray::fromStdString(model::LineList(bytes.toStdString()).SaveBytes());
    }

private slots:
    void init() { SetUpWindow(); }
    void cleanup() { TearDownWindow(); }

    void everyCommandFinishesAndDamagesNothing_data() {
        QTest::addColumn<Maker>("make");
        // The editor shows a long line in pieces, so these load in seconds,
        // not minutes.
        QTest::newRow("32 MB without a line break") << Maker([] { return QByteArray("xxxxxxx ").repeated(4 << 20); });
        QTest::newRow("16 MB without a place to wrap") << Maker([] { return QByteArray(16 << 20, 'x'); });
        // A record with a tail of 100 MB: sorted and selected, it is written
        // and shown whole.
        QTest::newRow("a record line of 100 MB")
            << Maker([] { return Record("Volkov", " " + QByteArray("ttttttt ").repeated(100 << 17)); });
        QTest::newRow("only CR bytes") << Maker([] { return QByteArray(1 << 20, '\r'); });
        QTest::newRow("only 0x1A bytes") << Maker([] { return QByteArray(4 << 20, '\x1A'); });
        QTest::newRow("NUL bytes everywhere") << Maker(NulsEverywhere);
        QTest::newRow("ill-formed UTF-8 of every kind") << Maker(IllFormedUtf8);
        QTest::newRow("a byte order mark alone") << Maker([] { return QByteArray("\xEF\xBB\xBF"); });
    }
    void everyCommandFinishesAndDamagesNothing() {
        QFETCH(Maker, make);
        const QByteArray bytes = make();
        Put("in.txt", bytes);
        Put("out.txt", "precious\r\n");
        const QByteArray model = ModelBytes(bytes);
        QElapsedTimer clock;
        clock.start();

        // Open, and save as another file.
        dialogs_->File(Path("in.txt"));
        w_->MenuItem2->trigger();
        QVERIFY(Text() == model);
        QVERIFY(!w_->Lines.Modified());
        dialogs_->File(Path("saved.txt"));
        w_->MenuItem3->trigger();
        QVERIFY(Read("saved.txt") == model);
        QCOMPARE(SF, Path("saved.txt").toStdString());
        const qint64 openAndSave = clock.restart();

        // Open again, and write the sorted records.
        dialogs_->File(Path("in.txt"));
        w_->MenuItem2->trigger();
        QByteArray sorted;
        QString report;
        const std::string file = bytes.toStdString();  // the lines are views into it
        try {
            for (const std::string_view line : plain::SortedByScore(model::SplitLines(file)))
                sorted += QByteArray(line.data(), static_cast<qsizetype>(line.size())) + "\r\n";
        } catch (const plain::Unscorable& e) {
            report = Report(QString::fromUtf8(e.what()) + ".");
        }
        dialogs_->File(Path("out.txt"));
        if (!report.isEmpty()) dialogs_->Error(Err::Ok);
        w_->MenuItem6->trigger();
        QVERIFY(Read("out.txt") == (report.isEmpty() ? sorted : QByteArray("precious\r\n")));
        QVERIFY(Text() == model);
        const qint64 sort = clock.restart();

        // Select by the default mask.
        QByteArray selected;
        for (const std::string& line : ref::SelectedLines(file, "V?lk?v"))
            selected += QByteArray::fromStdString(line) + "\r\n";
        dialogs_->Input(std::nullopt);
        w_->MenuItem7->trigger();
        QVERIFY(Text() == ModelBytes(selected));
        QVERIFY(w_->Lines.Modified());
        const qint64 select = clock.restart();

        // Close with the selection unsaved: asked, it is saved, and the window goes.
        const QByteArray shown = Text();
        dialogs_->Ask(Ask::Yes).File(Path("closing.txt"));
        QVERIFY(w_->close());
        QVERIFY(Read("closing.txt") == shown);
        const qint64 close = clock.restart();

        const QStringList dialogs = {"file: Open existing file", "file: Save file as", "file: Open existing file",
                                     "file: Save file as",
                                     report.isEmpty() ? "message: Сохранено с сортировкой!" : report,
                                     "input: Ввод маски|Введите маску|V?lk?v", Prompt(Path("in.txt")),
                                     "file: Save file as"};
        QCOMPARE(dialogs_->log, dialogs);
        QVERIFY(Read("in.txt") == bytes);
        QCOMPARE(Entries(), QStringList({"closing.txt", "in.txt", "out.txt", "saved.txt"}));
        qInfo("%lld bytes: open and save %lld ms, sort %lld ms, select %lld ms, close %lld ms",
              static_cast<long long>(bytes.size()), openAndSave, sort, select, close);
    }
};

QTEST_MAIN(HostileFilesTest)
#include "tst_hostile_files.moc"
