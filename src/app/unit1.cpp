#include "app/unit1.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <exception>

#include "core/doctext.h"
#include "core/files.h"
#include "core/records.h"
#include "ui_unit1.h"

TForm1* Form1 = nullptr;
std::string SF;

namespace {

Ui::TForm1* BuildFromLayout(TForm1* window) {
    auto* ui = new Ui::TForm1;
    ui->setupUi(window);
    return ui;
}

const QString kOpenFirst = QStringLiteral("Сначала откройте или создайте файл!");
const QString kSavedSorted = QStringLiteral("Сохранено с сортировкой!");
const QString kDefaultMask = QStringLiteral("V?lk?v");
// How long a pipe or device may take nothing of what we write before the
// command fails: a reader that never reads must not freeze the window.
constexpr int kStreamStallLimitMs = 10000;

// The name handed to the file system; on Linux file names are UTF-8.
std::string FileSystemName(const QString& name) { return QFile::encodeName(name).toStdString(); }

}  // namespace

TForm1::TForm1(Dialogs& dialogs, QWidget* parent)
    : QMainWindow(parent), ui_(BuildFromLayout(this)), Lines(ui_->Memo1->document()), dialogs_(dialogs) {
    MainMenu1 = ui_->MainMenu1;
    Memo1 = ui_->Memo1;
    MenuItem1 = ui_->MenuItem1;
    MenuItem2 = ui_->MenuItem2;
    MenuItem3 = ui_->MenuItem3;
    MenuItem8 = ui_->MenuItem8;
    MenuItem4 = ui_->MenuItem4;
    MenuItem5 = ui_->MenuItem5;
    MenuItem6 = ui_->MenuItem6;
    MenuItem7 = ui_->MenuItem7;

    // What the layout file cannot say: a menu item captioned "-" is a
    // separator, the font's size is in pixels, and the window opens centred.
    MenuItem8->setSeparator(true);
    MenuItem8->setText(QString());  // some styles draw a separator's text beside its line
    QFont font = Memo1->font();
    font.setPixelSize(27);
    font.setFixedPitch(true);
    font.setStyleHint(QFont::TypeWriter, QFont::NoAntialias);
    Memo1->setFont(font);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                        screen->availableGeometry()));
    }

    const std::pair<QAction*, void (TForm1::*)()> bindings[] = {
        {MenuItem2, &TForm1::MenuItem2Click}, {MenuItem3, &TForm1::MenuItem3Click},
        {MenuItem4, &TForm1::MenuItem4Click}, {MenuItem6, &TForm1::MenuItem6Click},
        {MenuItem7, &TForm1::MenuItem7Click}};
    for (const auto& [action, handler] : bindings) {
        connect(action, &QAction::triggered, this,
                [this, handler = handler] { RunCommand([this, handler] { (this->*handler)(); }); });
    }

    core::SetStreamStallLimit(kStreamStallLimitMs);
    Form1 = this;
    FormCreate();
}

TForm1::~TForm1() {
    if (Form1 == this) Form1 = nullptr;
    delete ui_;
}

void TForm1::FormCreate() {
    Lines.Clear();
    // The editor fills the client area as the window's central widget.
    SF.clear();
    Lines.SetModified(false);
}

// Открыть
void TForm1::MenuItem2Click() {
    if (!IfMemoModified()) return;
    const auto chosen = dialogs_.RunFileDialog(this, OpenDialog1);
    if (!chosen) return;
    const std::string name = FileSystemName(*chosen);
    Lines.LoadFromFile(name);
    // Only a file that was read becomes the current file.
    SF = name;
    Lines.SetModified(false);
    setWindowTitle(QString::fromUtf8(SF));
}

// Сохранить как
void TForm1::MenuItem3Click() { SaveAs(); }

bool TForm1::SaveAs() {
    const auto chosen = dialogs_.RunFileDialog(this, SaveDialog1);
    if (!chosen) return false;
    const std::string name = FileSystemName(*chosen);
    Lines.SaveToFile(name);
    SF = name;
    Lines.SetModified(false);
    setWindowTitle(QString::fromUtf8(SF));
    return true;
}

// Выход
void TForm1::MenuItem4Click() {
    if (!IfMemoModified()) return;
    Terminate();
}

// Сортировка при выводе
void TForm1::MenuItem6Click() {
    if (!IfMemoModified()) return;
    if (!core::FileExists(SF)) {
        dialogs_.ShowMessage(this, kOpenFirst);
        return;
    }
    // The file is read once: the editor shows its bytes and the sort takes
    // them. Only when the sort changed the file (its output was the file
    // itself, under any name) is the new file loaded, straight into the editor.
    // Stamped before it is read: a change while it is read shows too.
    const core::FileStamp before = core::StampOf(SF);
    const core::FileBytes file = doctext::LoadFileBytes(SF);
    const std::string_view bytes = file.view();
    Lines.Load(bytes);
    if (const auto chosen = dialogs_.RunFileDialog(this, SaveDialog1)) {
        // The lines as they stand in the file, every one scored before the
        // output is touched; the output replaces its target only when whole.
        records::WriteSortedDocument(bytes, FileSystemName(*chosen));
        dialogs_.ShowMessage(this, kSavedSorted);
    }
    if (core::StampOf(SF) != before) Lines.LoadFromFile(SF);
    Lines.SetModified(false);
}

// Выбор по маске
void TForm1::MenuItem7Click() {
    if (!IfMemoModified()) return;
    const std::string mask =
        dialogs_.InputBox(this, QStringLiteral("Ввод маски"), QStringLiteral("Введите маску"), kDefaultMask)
            .toUtf8()
            .toStdString();
    Lines.Clear();
    if (!core::FileExists(SF)) {
        dialogs_.ShowMessage(this, kOpenFirst);
        return;
    }
    // One edit for all matches: adding a million lines one by one is slow.
    EditorLines matches;
    try {
        records::SelectMatching(SF, mask, [&](std::string_view line) { matches.Add(line); });
    } catch (...) {
        Lines.AddAll(matches);  // what was read before the failure
        throw;
    }
    Lines.AddAll(matches);
}

void TForm1::closeEvent(QCloseEvent* event) {
    bool mayClose = false;
    RunCommand([&] { mayClose = IfMemoModified(); });
    if (mayClose || terminated_) {
        event->accept();
    } else {
        event->ignore();
    }
}

template <typename Command>
void TForm1::RunCommand(Command command) {
    try {
        command();
    } catch (const std::exception& e) {
        ReportError(e.what());
    }
}

void TForm1::ReportError(std::string message) {
    if (message.empty() || message.back() != '.') message += '.';
    const QString text = QString::fromUtf8(message) +
                         QStringLiteral("\n\nPress OK to ignore and risk data corruption.\n"
                                        "Press Cancel to kill the program.");
    const QString caption = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    if (dialogs_.ReportError(this, caption, text) == Dialogs::ErrorAnswer::Cancel) Terminate();
}

void TForm1::Terminate() {
    // Ends the event loop without closing the window first, so nothing more is asked.
    terminated_ = true;
    QCoreApplication::exit(0);
}

bool IfMemoModified() {
    if (!Form1->Lines.Modified()) return true;
    const QString text = QStringLiteral("Файл ") + QString::fromUtf8(SF) +
                         QStringLiteral(" был изменен. Сохранить данные в файле по выбору?");
    switch (Form1->dialogs().AskToSave(Form1, text)) {
    case Dialogs::SaveAnswer::Yes:
        // Nothing saved (the save dialog cancelled) means the text is not safe yet.
        return Form1->SaveAs();
    case Dialogs::SaveAnswer::No:
        return true;
    case Dialogs::SaveAnswer::Cancel:
        break;
    }
    return false;
}
