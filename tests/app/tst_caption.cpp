// The window's caption shows the current file's name on one line and in the
// order of its characters: a line break, ESC, a tab and the bidi overrides
// and isolates are signs in it, as controls are in the editor; everywhere
// else the name stays the bytes the user gave.
#include <QAction>

#include "windowfixture.h"

class CaptionTest : public WindowFixture {
    Q_OBJECT

private slots:
    void init() { SetUpWindow(); }
    void cleanup() { TearDownWindow(); }

    void namesShowOnOneLineInTheirOrder_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::newRow("line break") << "two\nlines.txt" << u"two\u240Alines.txt"_qs;
        QTest::newRow("carriage return") << "back\rover.txt" << u"back\u240Dover.txt"_qs;
        QTest::newRow("ESC") << "clear\x1b[2J.txt" << u"clear\u241B[2J.txt"_qs;
        QTest::newRow("tab") << "a\tb.txt" << u"a\u2409b.txt"_qs;
        QTest::newRow("DEL and a C1 control") << u"x\u007Fy\u0085z.txt"_qs << u"x\u2421y\uFFFDz.txt"_qs;
        QTest::newRow("right-to-left override") << u"report\u202Etxt.exe"_qs << u"report\uFFFDtxt.exe"_qs;
        QTest::newRow("embeddings and overrides") << u"\u202A\u202B\u202C\u202D.txt"_qs << u"\uFFFD\uFFFD\uFFFD\uFFFD.txt"_qs;
        QTest::newRow("isolates") << u"\u2066a\u2067b\u2068c\u2069.txt"_qs << u"\uFFFDa\uFFFDb\uFFFDc\uFFFD.txt"_qs;
        QTest::newRow("line and paragraph separators") << u"p\u2028q\u2029r"_qs << u"p\u2424q\u00B6r"_qs;
        QTest::newRow("ordinary Cyrillic") << u"Отчёт за 2024 год.txt"_qs << u"Отчёт за 2024 год.txt"_qs;
        QTest::newRow("Hebrew without controls") << u"שלום.txt"_qs << u"שלום.txt"_qs;
    }
    void namesShowOnOneLineInTheirOrder() {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        const QByteArray record = "Person1         Volkov        1  2  3\r\n";
        Put(name, record);
        Open(name);
        QCOMPARE(w_->windowTitle(), dir_.path() + '/' + caption);
        QCOMPARE(QString::fromStdString(SF), Path(name));  // the name itself, byte for byte
        // Saved under the name, as well.
        Type("x");
        dialogs_->File(Path(name + ".saved"));
        w_->MenuItem3->trigger();
        QCOMPARE(w_->windowTitle(), dir_.path() + '/' + caption + ".saved");
        QCOMPARE(Read(name + ".saved"), "x" + record);
    }
};

QTEST_MAIN(CaptionTest)
#include "tst_caption.moc"
