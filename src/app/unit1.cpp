#include "app/unit1.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <QShortcut>
#include <climits>
#include <QDir>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <tuple>
#include <vector>

#include "app/failures.h"
#include "app/filenames.h"
#include "app/findbar.h"
#include "app/firstscreen.h"
#include "app/menukeys.h"
#include "app/recovery.h"
#include "app/statusline.h"
#include "core/editorfile.h"
#include "core/files.h"
#include "core/progress.h"
#include "core/records.h"
#include "core/unscorable.h"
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
// A search through more of the text than this runs as long work: under the
// busy cursor, with its progress and Cancel.
constexpr std::uint64_t kLongSearchBytes = std::uint64_t{4} << 20;
// How long a pipe or device may take nothing of what we write before the
// command fails: a reader that never reads must not freeze the window.
constexpr int kStreamStallLimitMs = 10000;

// The name handed to the file system: the bytes the user gave, whether
// they are UTF-8 or not.
std::string FileSystemName(const QString& name) { return FileNameBytes(name); }

// The full name of a name given relative to the current folder, keeping the
// bytes of both (QFileInfo would take the folder's name as Qt decodes it).
QString FullName(const QString& name) {
    if (name.isEmpty() || name.startsWith(u'/')) return QDir::cleanPath(name);
    std::error_code failed;
    const std::string folder = std::filesystem::current_path(failed).native();
    return QDir::cleanPath(FileNameText(folder) + u'/' + name);
}

// The bytes of a local file's URL: its percent escapes are bytes, UTF-8 or
// not (QUrl::toLocalFile would take them as UTF-8, each other byte as U+FFFD).
std::string LocalFileName(const QUrl& url) {
    std::string name = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
    const QString host = url.host(QUrl::FullyEncoded);
    if (!host.isEmpty()) name = "//" + host.toStdString() + (name.starts_with('/') ? "" : "/") + name;
    return name;
}

// The wait cursor for as long as it lives.
class BusyCursor {
public:
    BusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace

template <typename Work>
auto TForm1::LongWork(const QString& label, Work work) {
    // Only around the work: no dialog that asks something shows meanwhile.
    const BusyCursor busy;
    return work(dialogs_.StartProgress(this, label));
}

TForm1::TForm1(Dialogs& dialogs, QWidget* parent)
    : QMainWindow(parent), ui_(BuildFromLayout(this)), dialogs_(dialogs) {
    MainMenu1 = ui_->MainMenu1;
    Memo1 = ui_->Memo1;
    Memo1->setDocument(&Lines.Text());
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

    // Alt, Down opens the menus also while a screen reader listens; F10
    // opens them on any style.
    new LateAltCopies(*this);
    OpenFirstMenuOnF10(*this);

    // Each with what it does, for a report that memory ran out before the
    // command could say more.
    const std::tuple<QAction*, void (TForm1::*)(), const char*> bindings[] = {
        {MenuItem2, &TForm1::MenuItem2Click, "open a file"}, {MenuItem3, &TForm1::MenuItem3Click, "save the text"},
        {MenuItem4, &TForm1::MenuItem4Click, "exit"}, {MenuItem6, &TForm1::MenuItem6Click, "sort the file"},
        {MenuItem7, &TForm1::MenuItem7Click, "select by the mask"}};
    for (const auto& [action, handler, doing] : bindings) {
        connect(action, &QAction::triggered, this, [this, handler = handler, doing = doing] {
            RunCommand([this, handler, doing] {
                action_ = doing;
                (this->*handler)();
            });
        });
    }

    FindBar1 = new FindBar(
        *Memo1, [this](const QString& label, const auto& search) { return RunSearch(label, search); }, this);
    // The find bar under the editor, in the client area the editor fills
    // while it is closed.
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("Client"));
    auto* column = new QVBoxLayout(client);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    takeCentralWidget();
    column->addWidget(Memo1, 1);
    column->addWidget(FindBar1);
    setCentralWidget(client);
    // Below the find bar, always shown; a long count of the bad lines runs
    // as a search does.
    StatusLine1 = new StatusLine(*Memo1, Lines.Text(),
                                 [this](const auto& work) { return RunSearch(QStringLiteral("Поиск"), work); }, this);
    setStatusBar(StatusLine1);
    connect(Memo1, &TextView::overwriteModeChanged, StatusLine1, &StatusLine::SetOverwrite);
    StatusLine1->SetOverwrite(Memo1->overwriteMode());
    AddFindKeys();

    // Queued: the drop ends before the save prompt or a progress dialog shows.
    connect(Memo1, &TextView::filesDropped, this, &TForm1::OpenDropped, Qt::QueuedConnection);

    core::SetStreamStallLimit(kStreamStallLimitMs);
    // What fails outside the commands is reported here too.
    SetFailureReport([this](const std::string& message) { ReportError(message); });
    Form1 = this;
    FormCreate();
}

TForm1::~TForm1() {
    if (Form1 == this) {
        Form1 = nullptr;
        SetFailureReport({});
    }
    delete FindBar1;  // it follows the text's edits: it goes before the text
    delete StatusLine1;  // it reads the text, which goes before the window's children
    Memo1->setDocument(nullptr);  // the text goes before the view
    delete ui_;
}

void TForm1::FormCreate() {
    Lines.Clear();
    // The editor fills the client area as the window's central widget.
    SetCurrentFile({});
    Lines.SetModified(false);
}

// Открыть
void TForm1::MenuItem2Click() {
    if (!IfMemoModified()) return;
    const auto chosen = dialogs_.RunFileDialog(this, OpenDialog1);
    if (!chosen) return;
    OpenFile(FileSystemName(*chosen));
}

void TForm1::OpenFile(const std::string& name) {
    action_ = "open \"" + name + "\"";
    // A large file shows its first lines while it is indexed.
    FirstScreen first(*Memo1, *StatusLine1, name);
    LongWork(QStringLiteral("Открытие файла"), [&](const core::Progress& progress) {
        Lines.LoadFromFile(name, first.Painting(progress));
    });
    // Only a file that was read becomes the current file.
    SetCurrentFile(name);
    Lines.SetModified(false);
    setWindowTitle(CaptionText(SF));
}

void TForm1::OpenAtStart(const QString& name) {
    // The full name, as the open dialog gives it, which then starts there.
    OpenDialog1.fileName = FullName(name);
    RunCommand([&] { OpenFile(FileSystemName(OpenDialog1.fileName)); });
}

void TForm1::OpenDropped(const QList<QUrl>& urls) {
    const auto file = std::find_if(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
    if (file == urls.end()) return;
    RunCommand([&] {
        if (!IfMemoModified()) return;
        const std::string name = LocalFileName(*file);
        OpenDialog1.fileName = FileNameText(name);
        OpenFile(name);
    });
}

// Сохранить как
void TForm1::MenuItem3Click() { SaveAs(); }

bool TForm1::SaveAs() {
    const auto chosen = dialogs_.RunFileDialog(this, SaveDialog1);
    if (!chosen) return false;
    const std::string name = FileSystemName(*chosen);
    action_ = "save \"" + name + "\"";
    LongWork(QStringLiteral("Сохранение файла"), [&](const core::Progress& progress) {
        Lines.SaveToFile(name, progress);
    });
    SetCurrentFile(name);
    Lines.SetModified(false);
    setWindowTitle(CaptionText(SF));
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
    // them. When the editor holds the file as it stands already (loaded from
    // it, unchanged since on disk and in the editor), its lines are the
    // file's and nothing is read. Only when the sort changed the file (its
    // output was the file itself, under any name) is the new file loaded,
    // straight into the editor.
    // The stamp of what the sort takes: the editor's file's, or the one
    // read, stamped before it is read, so that a change while it is read
    // shows too.
    core::FileStamp before = core::StampOf(SF);
    std::optional<core::FileBytes> file;
    std::optional<std::vector<std::string_view>> shown = Lines.FileLines(before);
    if (!shown) {
        // Read where it lies, as Открыть reads it: a file that saves as it
        // is (CR LF) is then sorted from its own bytes, without a copy.
        LongWork(QStringLiteral("Чтение файла"), [&](const core::Progress&) { Lines.LoadFromFile(SF); });
        before = core::StampOf(SF);
        shown = Lines.FileLines(before);
    }
    if (!shown) {
        file = LongWork(QStringLiteral("Чтение файла"), [&](const core::Progress&) {
            core::FileBytes read = editorfile::LoadFileBytes(SF);
            Lines.Load(read.view(), read.stamp());
            return read;
        });
        before = file->stamp();
        shown = std::vector<std::string_view>{file->view()};
    }
    const std::vector<std::string_view>& bytes = *shown;
    if (const auto chosen = dialogs_.RunFileDialog(this, SaveDialog1)) {
        action_ = "sort \"" + SF + "\"";
        // The lines as they stand in the file, every one scored before the
        // output is touched; the output replaces its target only when whole.
        // Cancelled, it ends as when no output was chosen.
        try {
            LongWork(QStringLiteral("Сортировка при выводе"), [&](const core::Progress& progress) {
                records::WriteSortedDocument(bytes, FileSystemName(*chosen), progress);
            });
            dialogs_.ShowMessage(this, kSavedSorted);
        } catch (const core::Cancelled&) {
        } catch (const records::ConvertError& error) {
            // Reported as any command's error; the editor, which holds these
            // very lines, then shows the line that failed.
            ShowUnscorable(bytes, error);
            return;
        }
    }
    // Not cancellable: the output is written, and the editor must show it.
    if (core::StampOf(SF) != before)
        LongWork(QStringLiteral("Чтение файла"), [&](const core::Progress&) { Lines.LoadFromFile(SF); });
    Lines.SetModified(false);
}

void TForm1::ShowUnscorable(std::span<const std::string_view> bytes, const records::ConvertError& error) {
    // Counted only now: a sort that succeeds pays nothing for it.
    const std::uint64_t line = records::FirstUnscorableLine(bytes);
    ReportError(error.what());
    if (terminated_ || line == 0) return;
    const doc::Document& text = Memo1->document();
    const std::uint64_t start = text.LineStart(line - 1);
    Memo1->setSelection(start + text.LineLength(line - 1), start);
}

// Выбор по маске
void TForm1::MenuItem7Click() {
    if (!IfMemoModified()) return;
    const std::string mask =
        dialogs_.InputBox(this, QStringLiteral("Ввод маски"), QStringLiteral("Введите маску"), kDefaultMask)
            .toUtf8()
            .toStdString();
    action_ = "select by the mask \"" + mask + "\"";
    const bool hadText = Memo1->document().Size() > 0;
    const bool wasModified = Lines.Modified();
    Lines.Clear();
    if (!core::FileExists(SF)) {
        dialogs_.ShowMessage(this, kOpenFirst);
        return;
    }
    // One edit for all matches: adding a million lines one by one is slow.
    // They are at most the file: gathered on disk beside it, not in memory.
    doc::SpooledLines matches = MemoLines::SpoolBeside(SF);
    try {
        LongWork(QStringLiteral("Выбор по маске"), [&](const core::Progress& progress) {
            records::SelectMatching(SF, mask, [&](std::string_view line) { matches.Add(line); }, progress);
        });
    } catch (const core::Cancelled&) {
        // Cancelled, the editor gets back the text it had: the clearing was
        // one undo step (none when the text was empty already).
        if (hadText) Memo1->document().Undo();
        Lines.SetModified(wasModified);
        throw;
    } catch (...) {
        Lines.AddAll(matches);  // what was read before the failure
        throw;
    }
    Lines.AddAll(matches);
}

void TForm1::closeEvent(QCloseEvent* event) {
    // Not while a command works on the document.
    if (busy_) return event->ignore();
    bool mayClose = false;
    RunCommand([&] {
        action_ = "close the window";
        mayClose = IfMemoModified();
    });
    if (mayClose || terminated_) {
        event->accept();
    } else {
        event->ignore();
    }
}

template <typename Command>
void TForm1::RunCommand(Command command) {
    // One command at a time: a progress dialog lets events through.
    if (busy_) return;
    busy_ = true;
    struct Done {
        bool& busy;
        ~Done() { busy = false; }
    } done{busy_};
    // What the command does, as it says when it knows more (the file's name).
    action_ = kSomeAction;
    try {
        command();
    } catch (const core::Cancelled&) {
        // The user stopped it; everything is as before.
    } catch (...) {
        // Memory that ran out in words, not as "std::bad_alloc".
        ReportError(FailureMessage(action_));
    }
}

void TForm1::ReportError(std::string message) {
    if (message.empty() || message.back() != '.') message += '.';
    const QString text = QString::fromUtf8(message) +
                         QStringLiteral("\n\nPress OK to ignore and risk data corruption.\n"
                                        "Press Cancel to kill the program.");
    const QString caption = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    if (dialogs_.ReportError(this, caption, text) == Dialogs::ErrorAnswer::Cancel) {
        emit endingAtOnce();
        Terminate();
    }
}

void TForm1::AddFindKeys() {
    const std::pair<QKeySequence, std::function<void()>> keys[] = {
        {QKeySequence(Qt::CTRL | Qt::Key_F), [this] { FindBar1->Open(); }},
        {QKeySequence(Qt::CTRL | Qt::Key_H), [this] { FindBar1->OpenReplace(); }},
        {QKeySequence(Qt::Key_F3), [this] { FindBar1->FindNext(false); }},
        {QKeySequence(Qt::SHIFT | Qt::Key_F3), [this] { FindBar1->FindNext(true); }},
        {QKeySequence(Qt::Key_F8), [this] { StatusLine1->GoToRejected(false); }},
        {QKeySequence(Qt::SHIFT | Qt::Key_F8), [this] { StatusLine1->GoToRejected(true); }},
        {QKeySequence(Qt::CTRL | Qt::Key_G), [this] {
             RunCommand([this] {
                 action_ = "go to the line";
                 GoToLine();
             });
         }}};
    std::vector<std::pair<QKeySequence, std::function<void()>>> all(std::begin(keys), std::end(keys));
    // The platform's own key for replace too, where it is not Ctrl+H.
    for (const QKeySequence& key : QKeySequence::keyBindings(QKeySequence::Replace))
        if (key != QKeySequence(Qt::CTRL | Qt::Key_H)) all.emplace_back(key, [this] { FindBar1->OpenReplace(); });
    for (const auto& [key, act] : all) {
        // Shortcuts of their own, not actions: the menus' actions have none.
        auto* shortcut = new QShortcut(key, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, act = act] {
            if (!busy_) Guarded("search", act);
        });
    }
}

bool TForm1::RunSearch(const QString& label, const std::function<void(const core::Progress&)>& search) {
    if (busy_) return false;
    RunCommand([&] {
        action_ = "search";
        if (Memo1->document().Size() > kLongSearchBytes)
            LongWork(label, search);
        else
            search({});
    });
    return true;
}

void TForm1::GoToLine() {
    const std::uint64_t lines = Memo1->document().BlockCount();
    const int last = static_cast<int>(std::min<std::uint64_t>(lines, INT_MAX));
    const std::uint64_t current = Memo1->document().LineOf(Memo1->cursorPosition()) + 1;
    const auto chosen = dialogs_.AskInteger(this, QStringLiteral("Перейти к строке"),
                                            QStringLiteral("Номер строки (1–%1):").arg(last),
                                            static_cast<int>(std::min<std::uint64_t>(current, INT_MAX)), 1, last);
    if (!chosen) return;
    Memo1->setCursorPosition(Memo1->document().LineStart(static_cast<std::uint64_t>(*chosen) - 1));
    Memo1->setFocus();
}

void TForm1::RunAsCommand(const std::function<void()>& work) { RunCommand(work); }

void TForm1::SetCurrentFile(std::string name) {
    SF = std::move(name);
    emit currentFileChanged(SF);
}

void TForm1::Protect(RecoveryJournal& journal) {
    journal.SetFileName(SF);
    connect(this, &TForm1::currentFileChanged, &journal,
            [&journal](const std::string& name) { journal.SetFileName(name); });
    connect(this, &TForm1::endingAtOnce, &journal, [&journal] { journal.KeepAtEnd(); });
    journal.SetWindow({this, &dialogs_, [this](const std::function<void()>& work) { RunAsCommand(work); },
                       [this] { return Terminated(); }, [] { return IfMemoModified(); },
                       [this](const std::string& name) {
                           SetCurrentFile(name);
                           setWindowTitle(name.empty() ? QStringLiteral("Лабораторная") : QString::fromUtf8(name));
                       }});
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
