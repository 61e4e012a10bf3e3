// The peer the end-to-end tests hold the program against: a bare
// QPlainTextEdit in a main window set up as the program's (size, menu bar,
// font, wrap, scroll bars, a status bar as high), so that the same clicks land
// on the same places.
//
//     e2e_plainpeer [FILE]
//
// Starts with FILE's text (UTF-8, CR LF or LF). The tests read its text, caret
// and selection as a screen reader does, through the accessibility bus.
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMainWindow>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("QPlainTextEdit"));
    window.resize(1143, 625);
    auto* menus = new QMenuBar(&window);
    QMenu* file = menus->addMenu(QStringLiteral("Файл"));
    file->addAction(QStringLiteral("Открыть"));
    file->addAction(QStringLiteral("Сохранить как"));
    file->addSeparator();
    file->addAction(QStringLiteral("Выход"));
    QMenu* work = menus->addMenu(QStringLiteral("Работа"));
    work->addAction(QStringLiteral("Сортировка при выводе"));
    work->addAction(QStringLiteral("Выбор по маске"));
    window.setMenuBar(menus);
    auto* edit = new QPlainTextEdit(&window);
    QFont font(QStringLiteral("Courier"));
    font.setStyleStrategy(QFont::NoAntialias);
    font.setPixelSize(27);
    font.setFixedPitch(true);
    font.setStyleHint(QFont::TypeWriter, QFont::NoAntialias);
    edit->setFont(font);
    edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    edit->setTabChangesFocus(true);
    edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    window.setCentralWidget(edit);
    // The program's status line takes this much of the window's foot.
    auto* bar = new QStatusBar(&window);
    bar->setSizeGripEnabled(false);
    auto* line = new QWidget(bar);
    line->setFixedHeight(line->fontMetrics().height() + 2);
    bar->addWidget(line, 1);
    window.setStatusBar(bar);
    const QString name = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (!name.isEmpty()) {
        QFile in(name);
        if (in.open(QIODevice::ReadOnly)) {
            QString text = QString::fromUtf8(in.readAll());
            text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            edit->setPlainText(text);
        }
    }
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        window.setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window.size(), screen->availableGeometry()));
    window.show();
    return QApplication::exec();
}
