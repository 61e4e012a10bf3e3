// The view's scroll, held against QPlainTextEdit: the scroll bar's rows and
// range, pages and ends, the wheel and a drag past the edge; and the scroll
// alone over a document, no widget, as the view has it.
#include "app/textscroll.h"
#include "textviewfixture.h"

class TextScrollTest : public QObject, public TextViewFixture {
    Q_OBJECT

private slots:
    void init() { SetUp(); }
    void cleanup() { TearDown(); }

    // The layouts and the scroll over a document of their own, given the
    // view's viewport size and font as values: they follow the document's
    // changes without being told, and set the bar as the view's is set,
    // whoever changes the text (a load, lines removed above the top and
    // added, an undo).
    void aloneItFollowsTheDocumentAsTheView() {
        doc::Document doc;
        std::uint64_t caret = 0;
        const QString preedit;
        const QList<QTextLayout::FormatRange> formats;
        TextLayoutCache layouts(doc, {caret, preedit, formats});
        layouts.SetFont(v_->font());
        layouts.SetWidth(v_->viewport()->width());
        struct Bar {
            int step = -1, maximum = -1, value = -1, repaints = 0, moves = 0;
        } bar;
        TextScroll scroll(doc, layouts,
                          {[&bar](int step, int maximum, int value) {
                               bar.step = step;
                               bar.maximum = maximum;
                               bar.value = std::min(value, maximum);
                           },
                           [&bar](int value) { bar.value = value; }, [] { return true; }, [&bar] { ++bar.repaints; },
                           [&bar] { ++bar.moves; }});
        scroll.SetHeight(v_->viewport()->height());
        const auto same = [&](const char* after) {
            const QScrollBar* shown = v_->verticalScrollBar();
            const QString where = QString::fromLatin1(after);
            QVERIFY2(bar.maximum == shown->maximum(),
                     qPrintable(where + QString(": range %1, the view's %2").arg(bar.maximum).arg(shown->maximum())));
            QVERIFY2(bar.value == shown->value(),
                     qPrintable(where + QString(": value %1, the view's %2").arg(bar.value).arg(shown->value())));
            QCOMPARE(bar.step, shown->pageStep());
            QCOMPARE(scroll.Current().block, v_->firstVisibleBlock());
        };
        std::string text;
        for (int i = 0; i < 300; ++i) text += "record " + std::to_string(i) + "\n";
        doc.Load(text);
        v_->document().Load(text);
        same("the load");
        QVERIFY(bar.maximum > 200);
        scroll.BarMoved(150);
        v_->verticalScrollBar()->setValue(150);
        same("the bar moved");
        QVERIFY(bar.moves > 0 && bar.repaints > 0);
        // Lines removed above the top: the top stays at its block's number.
        for (doc::Document* d : {&doc, &v_->document()}) d->Remove(0, d->LineStart(20));
        same("lines removed above the top");
        for (doc::Document* d : {&doc, &v_->document()}) d->Insert(d->Size(), "one\ntwo\nthree\n");
        same("lines added at the end");
        for (doc::Document* d : {&doc, &v_->document()}) d->Undo();
        same("an undo");
        for (doc::Document* d : {&doc, &v_->document()}) d->Remove(0, d->LineStart(d->BlockCount() - 3));
        same("all but the last lines removed");
        QCOMPARE(bar.maximum, 0);
    }

    void wheelAndDragPastTheEdgeScroll() {
        std::string text;
        for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\n";
        Load(text);
        QCOMPARE(v_->firstVisibleBlock(), 0u);
        QWheelEvent wheel(QPointF(10, 10), v_->viewport()->mapToGlobal(QPointF(10, 10)), {}, QPoint(0, -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(v_->viewport(), &wheel);
        QCOMPARE(v_->firstVisibleBlock(), static_cast<std::uint64_t>(QApplication::wheelScrollLines()));
        QCOMPARE(v_->verticalScrollBar()->value(), QApplication::wheelScrollLines());
        // Dragging below the view scrolls on.
        const std::uint64_t before = v_->firstVisibleBlock();
        QTest::mousePress(v_->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
        QTest::mouseMove(v_->viewport(), QPoint(20, v_->viewport()->height() + 30));
        QTRY_VERIFY(v_->firstVisibleBlock() > before + 2);
        QTest::mouseRelease(v_->viewport(), Qt::LeftButton, {}, QPoint(20, v_->viewport()->height() + 30));
        QVERIFY(v_->hasSelection());
        QVERIFY(v_->cursorPosition() > v_->document().LineStart(before + 5));
        // The scroll bar moves the view.
        v_->verticalScrollBar()->setValue(100);
        QCOMPARE(v_->firstVisibleBlock(), 100u);
    }

    void pagesAndEndsKeepTheCaretInView() {
        std::string text;
        for (int i = 0; i < 500; ++i) text += "row " + std::to_string(i) + "\n";
        Load(text);
        Keys({{Qt::Key_PageDown, Qt::NoModifier}});
        const std::uint64_t page = v_->document().LineOf(v_->cursorPosition());
        QVERIFY(page > 5);
        QVERIFY(v_->firstVisibleBlock() > 0);
        QVERIFY(v_->viewport()->rect().contains(v_->cursorRect()));
        Keys({{Qt::Key_PageUp, Qt::ShiftModifier}});
        QCOMPARE(v_->cursorPosition(), 0u);
        QCOMPARE(v_->anchorPosition(), v_->document().LineStart(page));
        Keys({{Qt::Key_End, Qt::ControlModifier}});
        QCOMPARE(v_->cursorPosition(), v_->document().Size());
        QVERIFY(v_->viewport()->rect().contains(v_->cursorRect()));
        QTest::keyClicks(v_.get(), "x");
        QVERIFY(v_->viewport()->rect().contains(v_->cursorRect()));
        QCOMPARE(v_->verticalScrollBar()->value(), v_->verticalScrollBar()->maximum());
        Keys({{Qt::Key_Home, Qt::ControlModifier}});
        QCOMPARE(v_->firstVisibleBlock(), 0u);
    }

    // The scroll bar counts visual rows, as QPlainTextEdit's: within a long
    // line cut into segments too, by the bar and by the wheel alike.
    void scrollBarCountsRowsWithinALongLine() {
        std::string line;
        for (int i = 0; line.size() < 3 * TextView::kSegment; ++i) line += "word" + std::to_string(i) + " ";
        // Rows are a fraction of a pixel higher than they are drawn apart:
        // where each scroll leaves the text is QPlainTextEdit's.
        QPlainTextEdit peer;
        ShowBeside(peer, QString::fromStdString(line + "\nsecond\nthird"));
        const QTextCursor peerStart(peer.document());
        v_->viewport()->repaint();
        QScrollBar* bar = v_->verticalScrollBar();
        QCOMPARE(bar->value(), 0);
        const int rowHeight = v_->cursorRect(0).height();
        const auto topOfText = [&] { return v_->cursorRect(0).top(); };
        // Row by row through the first segment and into the next: each step
        // moves the text up by one row and the bar shows it.
        for (int value = 1; value < 200; ++value) {
            bar->setValue(value);
            v_->viewport()->repaint();
            QCOMPARE(bar->value(), value);
            QCOMPARE(v_->firstVisibleBlock(), 0u);
            const std::optional<int> firstRows = v_->visualRows(0);  // of the first segment
            QVERIFY(firstRows && *firstRows < 200);
            peer.verticalScrollBar()->setValue(value);
            if (value < *firstRows) QCOMPARE(topOfText(), peer.cursorRect(peerStart).top());
        }
        // The caret's row at the top stays where the bar put it.
        const std::uint64_t atTop = v_->offsetAt(QPoint(10, rowHeight / 2));
        QVERIFY(atTop > TextView::kSegment);
        // The wheel scrolls by rows and moves the bar with it.
        const int lines = QApplication::wheelScrollLines();
        for (const int delta : {-120, 120, 120}) {
            const int before = bar->value();
            const std::uint64_t shown = v_->offsetAt(QPoint(10, rowHeight / 2));
            QWheelEvent wheel(QPointF(10, 10), v_->viewport()->mapToGlobal(QPointF(10, 10)), {}, QPoint(0, delta),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(v_->viewport(), &wheel);
            v_->viewport()->repaint();
            QCOMPARE(bar->value(), before - delta / 120 * lines);
            QCOMPARE(v_->offsetAt(QPoint(10, rowHeight / 2)) < shown, delta > 0);
        }
        // The end: the last lines are shown, at the bar's maximum.
        bar->setValue(bar->maximum());
        v_->viewport()->repaint();
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(v_->viewport()->rect().contains(v_->cursorRect(v_->document().Size())));
        QVERIFY2(v_->laidOutPieces() < 10, qPrintable(QString::number(v_->laidOutPieces())));
    }

    // Where the text stands after edits near its end that change how high
    // its rows are (a glyph from a fallback font of other metrics) or how
    // many there are: QPlainTextEdit measures its scroll range again only
    // when the number of rows changes, and once for an edit of several
    // changes. Compared by where the text's first ink is drawn, and by clicks.
    void scrollRangeAsQPlainTextEdit_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QStringList>("steps");  // key names, ' and text to type, or @x,y to click
        QString lines;
        for (int i = 0; i < 6; ++i) lines += QString("line %1\n").arg(i);
        const QString para = QString("lorem ipsum dolor sit amet ").repeated(8);
        QTest::newRow("rows lower, as many") << lines + para + "e\u0301" << QStringList{"Ctrl+End", "Backspace", "@300,0"};
        QTest::newRow("rows higher, as many") << lines + para + "e" << QStringList{"Ctrl+End", "'\u0301", "@300,0"};
        QTest::newRow("typing over a selection is one edit")
            << lines + para + para << QStringList{"Ctrl+End", "Shift+Up", "Shift+Up", "'\u0301", "@300,1", "PgUp"};
    }
    void scrollRangeAsQPlainTextEdit() {
        QFETCH(QString, start);
        QFETCH(QStringList, steps);
        QPlainTextEdit peer;
        ShowBeside(peer, start);
        if (QTest::currentTestFailed()) return;
        // The first row of pixels with ink, beside the carets.
        const auto firstInk = [&](QWidget* viewport) {
            const QImage image = viewport->grab().toImage();
            const QColor base = image.pixelColor(image.width() - 1, image.height() - 1);
            const int carets[] = {v_->cursorRect().x(), peer.cursorRect().x()};
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (std::abs(x - carets[0]) > 2 && std::abs(x - carets[1]) > 2 && image.pixelColor(x, y) != base) return y;
            return -1;
        };
        for (const QString& step : steps) {
            if (step.startsWith(u'\'')) {
                TypeText(&peer, step.mid(1));
                TypeText(v_.get(), step.mid(1));
            } else if (step.startsWith(u'@')) {
                const QStringList xy = step.mid(1).split(u',');
                const QPoint at(xy[0].toInt(), xy[1].toInt());
                QTest::mouseClick(peer.viewport(), Qt::LeftButton, {}, at);
                QTest::mouseClick(v_->viewport(), Qt::LeftButton, {}, at);
            } else {
                const QKeyCombination key = QKeySequence(step)[0];
                QTest::keyClick(&peer, key.key(), key.keyboardModifiers());
                QTest::keyClick(v_.get(), key.key(), key.keyboardModifiers());
            }
            const QString raw = peer.document()->toRawText().replace(QChar::ParagraphSeparator, u'\n');
            QCOMPARE(QString::fromStdString(Text()), raw);
            const auto bytes = [&](int units) { return static_cast<std::uint64_t>(raw.left(units).toUtf8().size()); };
            QCOMPARE(v_->cursorPosition(), bytes(peer.textCursor().position()));
            QCOMPARE(v_->anchorPosition(), bytes(peer.textCursor().anchor()));
            QCOMPARE(firstInk(v_->viewport()), firstInk(peer.viewport()));
        }
    }
};

QTEST_MAIN(TextScrollTest)
#include "tst_textscroll.moc"
