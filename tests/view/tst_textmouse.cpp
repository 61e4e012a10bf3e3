// The view's mouse, held against QPlainTextEdit: clicks, double and triple
// clicks and what extends them, drags and drops, where a click lands in a
// row, the X11 selection (again on X11, by the x11 run).
#include "textviewfixture.h"

class TextMouseTest : public QObject, public TextViewFixture {
    Q_OBJECT

private slots:
    void init() { SetUp(); }
    void cleanup() { TearDown(); }

    void mouseSelects() {
        Load("alpha beta gamma\nsecond line");
        QTest::mouseClick(v_->viewport(), Qt::LeftButton, {}, PointOf(7));
        QCOMPARE(v_->cursorPosition(), 7u);
        QVERIFY(!v_->hasSelection());
        // Shift+click extends.
        QTest::mouseClick(v_->viewport(), Qt::LeftButton, Qt::ShiftModifier, PointOf(2));
        QCOMPARE(v_->anchorPosition(), 7u);
        QCOMPARE(v_->cursorPosition(), 2u);
        // A drag selects.
        QTest::mousePress(v_->viewport(), Qt::LeftButton, {}, PointOf(17));
        QTest::mouseMove(v_->viewport(), PointOf(23));
        QTest::mouseRelease(v_->viewport(), Qt::LeftButton, {}, PointOf(23));
        QCOMPARE(v_->anchorPosition(), 17u);
        QCOMPARE(v_->cursorPosition(), 23u);
        QCOMPARE(QString::fromStdString(v_->selectedBytes()), QString("second"));
    }

    void doubleClickSelectsAWordTripleClickALine() {
        Load("alpha beta gamma\nsecond line");
        QTest::mouseDClick(v_->viewport(), Qt::LeftButton, {}, PointOf(8));
        QCOMPARE(QString::fromStdString(v_->selectedBytes()), QString("beta"));
        QTest::mouseClick(v_->viewport(), Qt::LeftButton, {}, PointOf(8));
        QCOMPARE(QString::fromStdString(v_->selectedBytes()), QString("alpha beta gamma\n"));
    }

    // A word longer than the pieces the view lays out: a double-click
    // anywhere in it selects all of it, and Ctrl+arrows go to its ends.
    void doubleClickSelectsAWordLongerThanWhatIsLaidOut() {
        const std::uint64_t size = 3'000'000;
        Load("first " + std::string(size, 'w') + " last");
        const std::uint64_t inWord = 6 + size / 2;
        v_->setCursorPosition(inWord);
        QTest::mouseDClick(v_->viewport(), Qt::LeftButton, {}, PointOf(inWord));
        QCOMPARE(v_->anchorPosition(), 6u);
        QCOMPARE(v_->cursorPosition(), 6 + size);
        v_->setCursorPosition(inWord);
        Keys({{Qt::Key_Right, Qt::ControlModifier}});
        QCOMPARE(v_->cursorPosition(), 7 + size);
        v_->setCursorPosition(inWord);
        Keys({{Qt::Key_Left, Qt::ControlModifier}});
        QCOMPARE(v_->cursorPosition(), 6u);
        QVERIFY2(v_->laidOutPieces() < 40, qPrintable(QString::number(v_->laidOutPieces())));
    }

    void selectingSetsTheX11Selection() {
        if (!QGuiApplication::clipboard()->supportsSelection()) QSKIP("no X11 selection on this platform");
        Load("alpha beta");
        QTest::mouseDClick(v_->viewport(), Qt::LeftButton, {}, PointOf(8));
        QCOMPARE(QGuiApplication::clipboard()->text(QClipboard::Selection), QString("beta"));
        QTest::mouseClick(v_->viewport(), Qt::MiddleButton, {}, PointOf(0));
        QCOMPARE(Text(), std::string("betaalpha beta"));
    }

    // A drag within the view moves the selection (Ctrl copies), in one undo step.
    void dropWithinTheViewMovesTheSelection_data() {
        QTest::addColumn<int>("at");
        QTest::addColumn<bool>("move");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("caret");
        // "one two three", "two " selected (4..8)
        QTest::newRow("move forward") << 13 << true << "one threetwo " << 13;
        QTest::newRow("move back") << 0 << true << "two one three" << 4;
        QTest::newRow("copy forward") << 13 << false << "one two threetwo " << 17;
        QTest::newRow("onto itself does nothing") << 6 << true << "one two three" << 8;
    }
    void dropWithinTheViewMovesTheSelection() {
        QFETCH(int, at);
        QFETCH(bool, move);
        QFETCH(QString, expected);
        QFETCH(int, caret);
        Load("one two three");
        v_->setSelection(4, 8);
        v_->dropText(static_cast<std::uint64_t>(at), v_->selectedBytes(), move);
        QCOMPARE(QString::fromStdString(Text()), expected);
        QCOMPARE(v_->cursorPosition(), static_cast<std::uint64_t>(caret));
        Keys({{Qt::Key_Z, Qt::ControlModifier}});
        QCOMPARE(Text(), std::string("one two three"));
    }

    // Dropped onto itself (inside, at either end): as QPlainTextEdit, the
    // selection is taken out and put back, one undo step, and the caret is at
    // its end with nothing selected (e2e.differential holds this against
    // QPlainTextEdit on real drags).
    void dropOntoItselfLeavesTheCaretAtItsEnd_data() {
        QTest::addColumn<int>("at");
        QTest::addColumn<bool>("backwards");
        QTest::newRow("inside") << 6 << false;
        QTest::newRow("at its start") << 4 << false;
        QTest::newRow("at its end, selected backwards") << 8 << true;
    }
    void dropOntoItselfLeavesTheCaretAtItsEnd() {
        QFETCH(int, at);
        QFETCH(bool, backwards);
        Load("one two three");
        v_->setCursorPosition(0);
        QTest::keyClicks(v_.get(), "x");  // an undo step before the drop's
        v_->setSelection(backwards ? 9 : 5, backwards ? 5 : 9);
        QVERIFY(v_->dropText(static_cast<std::uint64_t>(at + 1), v_->selectedBytes(), true));
        QCOMPARE(Text(), std::string("xone two three"));
        QVERIFY(!v_->hasSelection());
        QCOMPARE(v_->cursorPosition(), std::uint64_t{9});
        Keys({{Qt::Key_Z, Qt::ControlModifier}});
        QCOMPARE(Text(), std::string("xone two three"));  // the drop's own step
    }

    // A letter typed right after a dropped move joins the move's undo step,
    // as in QPlainTextEdit, where the drop's insert is its step's last edit
    // (e2e.differential holds this against QPlainTextEdit on real drags).
    void typingAfterADroppedMoveJoinsItsUndoStep_data() {
        QTest::addColumn<int>("at");
        QTest::addColumn<std::string>("moved");
        // "one two three", "two " selected (4..8)
        QTest::newRow("forward") << 13 << std::string("one threetwo x");
        QTest::newRow("back") << 0 << std::string("two xone three");
    }
    void typingAfterADroppedMoveJoinsItsUndoStep() {
        QFETCH(int, at);
        QFETCH(std::string, moved);
        Load("one two three");
        v_->setSelection(4, 8);
        QVERIFY(v_->dropText(static_cast<std::uint64_t>(at), v_->selectedBytes(), true));
        QTest::keyClicks(v_.get(), "x");
        QCOMPARE(Text(), moved);
        Keys({{Qt::Key_Z, Qt::ControlModifier}});
        QCOMPARE(Text(), std::string("one two three"));
    }

    void dropFromAnotherProgramInserts() {
        Load("ab");
        QMimeData data;
        data.setText("X\r\nY");
        QDragEnterEvent enter(PointOf(1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(v_->viewport(), &enter);  // makes the view the drop's target
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(PointOf(1)), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(v_->viewport(), &drop);
        QCOMPARE(QString::fromStdString(Text()), QString("aX\nYb"));
        QVERIFY(drop.isAccepted());
    }

    // A press on the selection, at its end, or past the end of the line it
    // ends on may start a drag: the selection stays until the button comes
    // up where it was pressed (or a drag begins). Elsewhere a press starts a
    // new selection. A press on the selection keeps the word of a double
    // click for a later Shift+click.
    void dragStartsAsInQPlainTextEdit_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QStringList>("script");
        const QString text = "alpha beta gamma\nsecond line here\nthird";
        QTest::newRow("press at the selection's end, moved less than a drag")
            << text << QStringList{"double-click:@8", "press:@10", "drag-to:@10+9"};
        QTest::newRow("press past the end of the line the selection ends on")
            << text << QStringList{"double-click:@13", "press:@11>", "drag-to:@11>"};
        QTest::newRow("press within the selection, released in place")
            << text << QStringList{"double-click:@8", "press:@7", "drag-to:@7"};
        QTest::newRow("press behind the selection selects anew")
            << text << QStringList{"double-click:@8", "press:@12", "drag-to:@14"};
        QTest::newRow("a click on a double-clicked word keeps the word for Shift+click")
            << text << QStringList{"double-click:@8", "click:@7", "shift-click:@19"};
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            QTest::newRow("a drag from the selection's end (offscreen it ends at once)")
                << text << QStringList{"double-click:@8", "press:@10", "drag-to:@14", "shift-click:@20"};
    }
    void dragStartsAsInQPlainTextEdit() { PlayScriptBeside(); }

    // Shift+clicks and drags after a double click grow the selection by words
    // from the double-clicked word, after a triple click by lines, until a
    // press elsewhere; keys and edits in between keep it.
    void extendingAfterDoubleAndTripleClicksAsQPlainTextEdit_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QStringList>("script");
        const QString text = "alpha beta gamma delta epsilon\nsecond line of text\nthird line\nfourth";
        QTest::newRow("Shift+click extends by words") << text << QStringList{"double-click:@8", "shift-click:@20"};
        QTest::newRow("Shift+click after a key still extends from the word")
            << text << QStringList{"double-click:@8", "Right", "shift-click:@20"};
        QTest::newRow("backwards, after Shift+arrows")
            << text << QStringList{"double-click:@19", "Shift+Right", "shift-click:@2", "shift-click:@25"};
        QTest::newRow("onto a space or a line's start nothing changes")
            << text << QStringList{"double-click:@8", "shift-click:@16", "shift-click:@31", "shift-click:@45+2"};
        QTest::newRow("the word moves with an edit before it")
            << text << QStringList{"double-click:@8", "Home", "type:xy", "shift-click:@22"};
        QTest::newRow("a Shift+press and drag after a double click goes by words")
            << text << QStringList{"double-click:@8", "shift-press:@20", "drag-to:@26"};
        QTest::newRow("a triple click's line grows by lines")
            << text << QStringList{"triple-click:@35", "shift-click:@54", "Down", "shift-click:@3"};
        QTest::newRow("a click elsewhere forgets the word")
            << text << QStringList{"double-click:@8", "click:@2", "shift-click:@20"};
    }
    void extendingAfterDoubleAndTripleClicksAsQPlainTextEdit() { PlayScriptBeside(); }

    // A press brings the caret into view as QPlainTextEdit's does: a triple
    // click on the last whole row shows the next line, whose start is now the
    // caret, and a click on the row cut by the bottom edge shows that row;
    // the next click at the same place lands where it lands in QPlainTextEdit.
    void clicksBringTheCaretIntoViewAsQPlainTextEdit_data() {
        QTest::addColumn<bool>("triple");
        QTest::newRow("triple click on the last whole row") << true;
        QTest::newRow("click on the row the bottom edge cuts") << false;
    }
    void clicksBringTheCaretIntoViewAsQPlainTextEdit() {
        QFETCH(bool, triple);
        QString text;
        for (int i = 0; i < 60; ++i) text += QString("line %1 word\n").arg(i);
        QPlainTextEdit peer;
        ShowBeside(peer, text);
        if (QTest::currentTestFailed()) return;
        // The last line wholly shown, and the one the bottom edge cuts.
        QTextBlock block = peer.document()->firstBlock();
        while (peer.cursorRect(QTextCursor(block.next())).bottom() < peer.viewport()->height()) block = block.next();
        const QPoint at = peer.cursorRect(QTextCursor(triple ? block : block.next())).center() + QPoint(30, 0);
        const QString point = QString("%1,%2").arg(at.x()).arg(at.y());
        PlayScript(peer, {(triple ? "triple-click:" : "click:") + point, "click:" + point, "Shift+Down"});
    }

    // QPlainTextEdit takes a mouse event's point into the text as a whole
    // pixel, rounded. Where rows are a fraction of a pixel lower than their
    // pitch and the text stands at a fraction of a pixel (after a scroll into
    // a wrapped line and back), a point at a row's lower border belongs to
    // the row the rounded point is in, also within the gap between rows.
    void mouseHitsRowsAsQPlainTextEdit_data() {
        QTest::addColumn<QStringList>("script");  // %1 the point at a border, %2 60 pixels above it
        QTest::newRow("click") << QStringList{"click:%1", "Shift+Right"};
        QTest::newRow("drag from above") << QStringList{"press:%2", "drag-to:%1"};
        QTest::newRow("Shift+click") << QStringList{"click:%2", "shift-click:%1"};
    }
    void mouseHitsRowsAsQPlainTextEdit() {
        QFETCH(QStringList, script);
        QPlainTextEdit peer;
        ShowBeside(peer, QString("0123456789abcdefghijklmnopqrstuvwxyz").repeated(14) + "\nshort\n" +
                             QString("line\n").repeated(20));
        if (QTest::currentTestFailed()) return;
        // A wheel scrolls into the wrapped line, and a combining mark typed at
        // its start scrolls back: the mark's fallback font makes its rows
        // higher, so the top keeps a fraction of a pixel from the scroll.
        for (QWidget* viewport : {peer.viewport(), v_->viewport()}) {
            QWheelEvent wheel(QPointF(50, 50), viewport->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, -120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(viewport, &wheel);
        }
        PlayScript(peer, {"type:\u0301"});
        if (QTest::currentTestFailed()) return;
        struct Offset : QPlainTextEdit {
            static qreal Of(const QPlainTextEdit& e) { return -(e.*&Offset::contentOffset)().y(); }
        };
        const qreal offset = Offset::Of(peer);
        // The first point of the viewport below the first row's top whose
        // rounded place is in another row, or gap between rows, than the
        // point itself.
        const QTextLayout* layout = peer.document()->firstBlock().layout();
        std::vector<qreal> borders;
        for (int i = 0; i < layout->lineCount(); ++i)
            borders.insert(borders.end(),
                           {layout->lineAt(i).naturalTextRect().top(), layout->lineAt(i).naturalTextRect().bottom()});
        const auto cell = [&](qreal at) { return std::count_if(borders.begin(), borders.end(), [&](qreal b) { return b <= at; }); };
        int y = qCeil(layout->lineAt(0).naturalTextRect().top() - offset) + 1;
        while (y < peer.viewport()->height() && cell(y + offset) == cell(qRound(y + offset))) ++y;
        if (y >= peer.viewport()->height()) QSKIP("the rows stand at whole pixels with these fonts");
        const int x = peer.viewport()->width() / 3;
        for (QString& step : script)
            step = step.arg(QString("%1,%2").arg(x).arg(y), QString("%1,%2").arg(x).arg(std::max(0, y - 60)));
        PlayScript(peer, script);
    }
};

QTEST_MAIN(TextMouseTest)
#include "tst_textmouse.moc"
