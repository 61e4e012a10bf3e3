// The view's layouts alone, without the view: the pieces a long line is cut
// into wrap as the whole line does, and layouts kept across changes of the
// text answer as layouts made anew for the changed text.
#include <QFont>
#include <QTest>
#include <QTextLayout>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/textlayout.h"
#include "app/displaytext.h"
#include "app/textview.h"
#include "editorfont.h"

namespace {

// Words of `min` to `max` letters with `gap` between, to about `bytes`.
std::string Words(std::size_t bytes, int min, int max, const std::string& gap, unsigned seed) {
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < bytes) {
        const int n = min + static_cast<int>(random() % static_cast<unsigned>(max - min + 1));
        for (int i = 0; i < n; ++i) out += static_cast<char>('a' + random() % 26);
        out += gap;
    }
    return out;
}

// The layouts over a document, with the view's font and a viewport of the
// given width; they hear every change of it themselves.
struct Layouts {
    doc::Document& doc;
    QFont font = EditorFont();
    std::uint64_t caret = 0;
    QString preedit;
    QList<QTextLayout::FormatRange> formats;
    std::unique_ptr<TextLayoutCache> cache;

    Layouts(doc::Document& d, int width) : doc(d) {
        cache = std::make_unique<TextLayoutCache>(doc, TextLayoutCache::Preedit{caret, preedit, formats});
        cache->SetFont(font);
        cache->SetWidth(width);
    }

    // Every piece of every block laid out, as scrolling through the text does.
    void LayOutAll() const {
        for (std::uint64_t b = 0; b < cache->Lines(); ++b)
            for (std::uint64_t s = 0; s < cache->SegmentCount(b); ++s) cache->Layout(cache->MakePiece(b, s));
    }
    // The row starts of a block, from its start, as its pieces' layouts have them.
    std::vector<std::uint64_t> Rows(std::uint64_t block) const {
        std::vector<std::uint64_t> rows;
        for (std::uint64_t s = 0; s < cache->SegmentCount(block); ++s) {
            const TextLayoutCache::Laid& l = cache->Layout(cache->MakePiece(block, s));
            for (int i = 0; i < l.layout.lineCount(); ++i)
                rows.push_back(l.OffsetOf(l.layout.lineAt(i).textStart()) - doc.LineStart(block));
        }
        return rows;
    }
};

// The row starts of a left-to-right block of ASCII laid out whole, as
// QPlainTextEdit lays out a block.
std::vector<std::uint64_t> WholeRows(const std::string& block, const QFont& font, qreal width) {
    QTextLayout layout(DisplayText(block), font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    std::vector<std::uint64_t> rows;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLeadingIncluded(true);
        line.setLineWidth(width);
        rows.push_back(static_cast<std::uint64_t>(line.textStart()));
    }
    layout.endLayout();
    return rows;
}

struct Edit {
    std::uint64_t at, removed;
    std::string added;
};

}  // namespace

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<Edit>)

class TextLayoutTest : public QObject {
    Q_OBJECT

private slots:
    // Each segment of a long line starts where a row of the whole line
    // starts, and the segments' rows are the whole line's rows.
    void segmentsWrapAsTheWholeBlock_data() {
        QTest::addColumn<std::string>("text");
        QTest::addColumn<int>("width");
        const std::string words = Words(20000, 1, 12, " ", 1);
        QTest::newRow("words") << words << 600;
        QTest::newRow("words, narrow") << words << 170;
        QTest::newRow("runs of spaces") << Words(20000, 2, 9, "     ", 2) << 600;
        QTest::newRow("words longer than a row") << Words(20000, 30, 120, " ", 3) << 600;
        QTest::newRow("tabs") << Words(20000, 1, 8, "\t", 4) << 600;
        QTest::newRow("no spaces at all") << std::string(20000, 'x') << 600;
    }
    void segmentsWrapAsTheWholeBlock() {
        QFETCH(std::string, text);
        QFETCH(int, width);
        doc::Document doc;
        Layouts layouts(doc, width);
        doc.Load(text);
        QVERIFY(layouts.cache->SegmentCount(0) > 3);
        const std::vector<std::uint64_t> whole = WholeRows(text, layouts.font, layouts.cache->TextWidth());
        QCOMPARE(layouts.Rows(0), whole);
        // The rule itself, not just its outcome: every segment starts a row.
        for (std::uint64_t s = 1; s < layouts.cache->SegmentCount(0); ++s)
            QVERIFY(std::binary_search(whole.begin(), whole.end(), layouts.cache->SegmentStart(0, s)));
    }

    // Layouts that heard of changes, after every piece was laid out, give
    // what layouts made anew for the text as it is now give: the same
    // blocks, long blocks, rows and directions, and nothing kept laid out of
    // the text before.
    void changesLeaveNothingStale_data() {
        QTest::addColumn<std::string>("text");
        QTest::addColumn<std::vector<Edit>>("edits");
        const std::string longLine = Words(20000, 1, 12, " ", 5);
        const std::string lines = "first line\n" + longLine + "\nlast line";
        QTest::newRow("a letter typed in a long line") << lines << std::vector<Edit>{{9000, 0, "x"}};
        std::vector<Edit> typing;
        for (int i = 0; i < 20; ++i) typing.push_back({8190 + static_cast<std::uint64_t>(i), 0, "w"});
        QTest::newRow("a word typed across a segment start") << lines << typing;
        // Rows of equal words: a word more pushes words into every row
        // behind it, and no row start behind the edit is one any more.
        QTest::newRow("a word typed in equal words")
            << Words(20000, 4, 4, " ", 8) << std::vector<Edit>{{2000, 0, "xxxxxxxxxxx "}};
        QTest::newRow("a long word pasted") << lines << std::vector<Edit>{{5000, 0, std::string(300, 'q')}};
        QTest::newRow("text removed across segment starts") << lines << std::vector<Edit>{{4000, 4500, ""}};
        QTest::newRow("a long line cut short") << lines << std::vector<Edit>{{100, 19000, ""}};
        QTest::newRow("a long line split") << lines << std::vector<Edit>{{10000, 0, "\n"}};
        QTest::newRow("a line inserted above a long one") << lines << std::vector<Edit>{{0, 0, "new\n"}};
        const std::string half = Words(3000, 1, 9, " ", 6);
        QTest::newRow("lines joined into a long one")
            << half + "\n" + half + "\nend" << std::vector<Edit>{{half.size(), 1, ""}};
        QTest::newRow("right-to-left text typed first")
            << "abc\n" + longLine << std::vector<Edit>{{4, 0, "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D "}};
        QTest::newRow("its only letter removed") << std::string("a \xD7\xA9\nb") << std::vector<Edit>{{0, 1, ""}};
    }
    void changesLeaveNothingStale() {
        QFETCH(std::string, text);
        QFETCH(std::vector<Edit>, edits);
        doc::Document doc;
        Layouts kept(doc, 600);
        doc.Load(text);
        kept.LayOutAll();
        for (std::uint64_t b = 0; b < kept.cache->Lines(); ++b) kept.cache->BlockDirection(b, false);
        for (const Edit& e : edits) {
            doc.Replace(e.at, e.removed, e.added);
            QCOMPARE(kept.cache->LaidOutCount(), std::size_t{0});
        }
        const Layouts fresh(doc, 600);
        const TextLayoutCache& a = *kept.cache;
        const TextLayoutCache& b = *fresh.cache;
        QCOMPARE(a.Lines(), doc.BlockCount());
        QCOMPARE(a.Lines(), b.Lines());
        QCOMPARE(a.LongBlocks(), b.LongBlocks());
        for (std::uint64_t block = 0; block < a.Lines(); ++block) {
            QCOMPARE(a.BlockDirection(block, false), b.BlockDirection(block, false));
            QCOMPARE(a.BlockDirection(block, true), b.BlockDirection(block, true));
            QCOMPARE(a.SegmentCount(block), b.SegmentCount(block));
            // Segments may start elsewhere (the kept starts move with their
            // text), but at row starts of the same wrap.
            QString shown;
            for (std::uint64_t s = 0; s < a.SegmentCount(block); ++s) shown += a.Layout(a.MakePiece(block, s)).text;
            QCOMPARE(shown, DisplayText(doc.Line(block)));
            QCOMPARE(kept.Rows(block), fresh.Rows(block));
        }
    }
};

QTEST_MAIN(TextLayoutTest)
#include "tst_textlayout.moc"
