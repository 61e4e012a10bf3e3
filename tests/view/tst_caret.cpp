// The caret alone, over a document, with no widget: where the document's
// changes take it, whoever makes them, and how often it tells.
#include <QSignalSpy>
#include <QTest>
#include <utility>

#include "app/caret.h"
#include "core/document.h"
#include "core/linelist.h"

class CaretTest : public QObject {
    Q_OBJECT

private slots:
    // As a QTextCursor: behind a change the caret moves with the text; in a
    // removed range it goes to the range's start; before it, it stays. Told
    // (Followed) once when the change is at or before the caret, even where
    // its number stays; not at all when the change is behind it.
    void followsChangesItDidNotMake_data() {
        QTest::addColumn<int>("anchor");
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("edit");  // on "0123456789"
        QTest::addColumn<int>("newAnchor");
        QTest::addColumn<int>("newPosition");
        QTest::addColumn<int>("told");
        QTest::newRow("insert before") << 5 << 5 << "insert 2 ab" << 7 << 7 << 1;
        QTest::newRow("insert at the caret") << 5 << 5 << "insert 5 ab" << 7 << 7 << 1;
        QTest::newRow("insert behind") << 5 << 5 << "insert 6 ab" << 5 << 5 << 0;
        QTest::newRow("remove around the caret") << 5 << 5 << "remove 3 4" << 3 << 3 << 1;
        QTest::newRow("remove at the caret") << 5 << 5 << "remove 5 2" << 5 << 5 << 1;
        QTest::newRow("remove before a selection") << 4 << 8 << "remove 0 2" << 2 << 6 << 1;
        QTest::newRow("replace over the anchor only") << 2 << 8 << "replace 1 3 x" << 1 << 6 << 1;
        QTest::newRow("a change behind the caret moves the anchor untold") << 8 << 2 << "insert 5 ab" << 10 << 2 << 0;
        QTest::newRow("a new text: the start") << 4 << 8 << "load" << 0 << 0 << 1;
    }
    void followsChangesItDidNotMake() {
        QFETCH(int, anchor);
        QFETCH(int, position);
        QFETCH(QString, edit);
        QFETCH(int, newAnchor);
        QFETCH(int, newPosition);
        QFETCH(int, told);
        doc::Document d;
        d.Load("0123456789");
        Caret caret(d);
        caret.Set(static_cast<std::uint64_t>(anchor), static_cast<std::uint64_t>(position));
        QSignalSpy spy(&caret, &Caret::told);
        const QStringList w = edit.split(' ');
        if (w[0] == "insert") d.Insert(w[1].toULongLong(), w[2].toStdString());
        else if (w[0] == "remove") d.Remove(w[1].toULongLong(), w[2].toULongLong());
        else if (w[0] == "replace") d.Replace(w[1].toULongLong(), w[2].toULongLong(), w[3].toStdString());
        else d.Load("new text");
        QCOMPARE(caret.Anchor(), static_cast<std::uint64_t>(newAnchor));
        QCOMPARE(caret.Position(), static_cast<std::uint64_t>(newPosition));
        QCOMPARE(spy.count(), told);
        if (told) {
            const auto news = spy.at(0).at(0).value<Caret::News>();
            QCOMPARE(news.kind, Caret::News::Followed);
            QCOMPARE(news.oldPosition, static_cast<std::uint64_t>(position));
            QCOMPARE(news.oldAnchor, static_cast<std::uint64_t>(anchor));
        }
    }

    // Many changes in one group, an undo step of several edits, the line
    // list's edits: one news each, after the last change, from where the
    // caret stood before the first.
    void tellsOnceAfterAGroup() {
        doc::Document d;
        d.Load("a\nb\nc\n");
        Caret caret(d);
        caret.Set(6, 6);
        QSignalSpy spy(&caret, &Caret::told);
        {
            const doc::Group group(d);
            d.Insert(0, "x");
            d.Insert(0, "y");
            QCOMPARE(spy.count(), 0);  // not while the group is open
            QCOMPARE(caret.Position(), 8u);
        }
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).value<Caret::News>().oldPosition, 6u);
        QVERIFY(d.Undo());  // both inserts, one step
        QCOMPARE(spy.count(), 2);
        QCOMPARE(caret.Position(), 6u);
        doc::LinesDelete(d, 0);
        QCOMPARE(spy.count(), 3);
        QCOMPARE(caret.Position(), 4u);
        doc::LinesAdd(d, "d");
        QCOMPARE(spy.count(), 4);  // the caret at the end goes behind the new line
        QCOMPARE(caret.Position(), 6u);
    }

    // An edit of the view leaves the caret to the edit: its changes do not
    // move it (only within the text), and the edit's own caret is told once,
    // as Edited, when the edit's group ends; a move of the view is told once
    // however many places it set on the way.
    void anEditAndAMoveTellOnce() {
        doc::Document d;
        d.Load("hello world");
        Caret caret(d);
        caret.Set(0, 5);
        QSignalSpy spy(&caret, &Caret::told);
        {
            const Caret::Edit edit(caret);
            d.Remove(0, 5);
            QCOMPARE(caret.Position(), 5u);  // untouched by the edit's change
            d.Insert(0, "bye");
            caret.EditDone(3, true);
            QCOMPARE(spy.count(), 0);
        }
        QCOMPARE(spy.count(), 1);
        const auto news = spy.at(0).at(0).value<Caret::News>();
        QCOMPARE(news.kind, Caret::News::Edited);
        QVERIFY(news.hadSelection);
        QCOMPARE(caret.Position(), 3u);
        QCOMPARE(caret.Anchor(), 3u);
        {
            const Caret::Move outer(caret);
            {
                const Caret::Move inner(caret);
                caret.SetPosition(1);
            }
            caret.SetPosition(2);
        }
        QCOMPARE(spy.count(), 2);
        const auto moved = spy.at(1).at(0).value<Caret::News>();
        QCOMPARE(moved.kind, Caret::News::Moved);
        QCOMPARE(moved.oldPosition, 3u);
        QCOMPARE(caret.Position(), 2u);
    }

    // The word and the line a double or triple click chose move with the
    // text; a new text forgets them, and the remembered x becomes the left edge.
    void clickedWordAndLineFollowTheText() {
        doc::Document d;
        d.Load("one two\nthree");
        Caret caret(d);
        caret.ClickedWord() = {{4, 7}};
        caret.ClickedLine() = {{8, 13}};
        caret.SetX(42);
        d.Insert(0, "zero ");
        QCOMPARE(*caret.ClickedWord(), std::make_pair(std::uint64_t{9}, std::uint64_t{12}));
        QCOMPARE(*caret.ClickedLine(), std::make_pair(std::uint64_t{13}, std::uint64_t{18}));
        QCOMPARE(caret.X(), 42.0);
        d.Load("other");
        QVERIFY(!caret.ClickedWord());
        QVERIFY(!caret.ClickedLine());
        QCOMPARE(caret.X(), 0.0);
    }
};

QTEST_GUILESS_MAIN(CaretTest)
#include "tst_caret.moc"
