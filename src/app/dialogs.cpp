#include "app/dialogs.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <algorithm>
#include <memory>
#include <QPushButton>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "app/filenames.h"

namespace {

// Shown as "All File Types(*.*)" (the details in the last brackets are
// hidden), but filtering with "*": Qt's "*.*" would hide names without a dot
// and, in a save dialog, rewrite the extension the user typed.
const QString kAllFileTypes = QStringLiteral("All File Types(*.*) (*)");

// Buttons all in one role keep the order in which they were added on every
// platform's button layout (the roles proper are reordered by some themes).
QAbstractButton* AddButton(QMessageBox& box, const QString& text) {
    return box.addButton(text, QMessageBox::ActionRole);
}

// Qt's dialog shows names as Qt decodes them, each byte that is not UTF-8
// as U+FFFD, and gives back what it shows, which may be the name of another
// file: the one whose name is the UTF-8 of U+FFFD. A name with U+FFFD is
// found again on the disk: the one the dialog started on when it shows
// alike, else, part by part, the entry whose name is the text itself or,
// when there is none, the one entry of the folder that shows as it. (Qt's
// dialog lists entries that show alike as one.)
QString NameOnDisk(const QString& shown, const QString& remembered) {
    if (!shown.contains(QChar::ReplacementCharacter)) return shown;
    if (!remembered.isEmpty() && ShownFileName(remembered) == shown) return remembered;
    if (!shown.startsWith(u'/')) return shown;
    std::string path;
    for (const QString& part : shown.split(u'/', Qt::SkipEmptyParts)) {
        const std::string folder = path.empty() ? "/" : path;
        std::string chosen = QFile::encodeName(part).toStdString();
        struct stat st {};
        if (part.contains(QChar::ReplacementCharacter) && lstat((folder + "/" + chosen).c_str(), &st) != 0) {
            std::vector<std::string> alike;
            if (DIR* d = opendir(folder.c_str())) {
                while (const dirent* e = readdir(d))
                    if (QFile::decodeName(e->d_name) == part) alike.emplace_back(e->d_name);
                closedir(d);
            }
            if (alike.size() == 1) chosen = alike.front();
        }
        path += "/" + chosen;
    }
    return FileNameText(path);
}

}  // namespace

std::optional<QString> QtDialogs::RunFileDialog(QWidget* parent, FileDialog& dialog) {
    QFileDialog box(parent, dialog.title);
    // Qt's own dialog behaves the same on every desktop.
    box.setOption(QFileDialog::DontUseNativeDialog);
    box.setOption(QFileDialog::DontConfirmOverwrite);
    box.setOption(QFileDialog::HideNameFilterDetails);
    box.setNameFilter(kAllFileTypes);
    box.setAcceptMode(dialog.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // The open dialog, too, accepts a name that does not exist.
    box.setFileMode(QFileDialog::AnyFile);
    if (!dialog.fileName.isEmpty()) {
        const QString shown = ShownFileName(dialog.fileName);
        box.setDirectory(QFileInfo(shown).absolutePath());
        box.selectFile(shown);
    }
    if (box.exec() != QDialog::Accepted || box.selectedFiles().isEmpty()) return std::nullopt;
    dialog.fileName = NameOnDisk(box.selectedFiles().constFirst(), dialog.fileName);
    return dialog.fileName;
}

Dialogs::SaveAnswer QtDialogs::AskToSave(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Confirmation"), text,
                    QMessageBox::NoButton, parent);
    QAbstractButton* yes = AddButton(box, QStringLiteral("&Yes"));
    QAbstractButton* no = AddButton(box, QStringLiteral("&No"));
    QAbstractButton* cancel = AddButton(box, QStringLiteral("Cancel"));
    box.setDefaultButton(static_cast<QPushButton*>(yes));
    box.setEscapeButton(cancel);  // Esc and the close box
    box.exec();
    if (box.clickedButton() == yes) return SaveAnswer::Yes;
    if (box.clickedButton() == no) return SaveAnswer::No;
    return SaveAnswer::Cancel;
}

QString QtDialogs::InputBox(QWidget* parent, const QString& caption, const QString& prompt,
                            const QString& value) {
    QInputDialog box(parent);
    box.setWindowTitle(caption);
    box.setLabelText(prompt);
    box.setTextValue(value);
    box.setOkButtonText(QStringLiteral("OK"));
    box.setCancelButtonText(QStringLiteral("Cancel"));
    return box.exec() == QDialog::Accepted ? box.textValue() : value;
}

std::optional<int> QtDialogs::AskInteger(QWidget* parent, const QString& caption, const QString& prompt,
                                         int value, int min, int max) {
    bool ok = false;
    const int chosen = QInputDialog::getInt(parent, caption, prompt, value, min, max, 1, &ok);
    return ok ? std::optional<int>(chosen) : std::nullopt;
}

void QtDialogs::ShowMessage(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), text,
                    QMessageBox::NoButton, parent);
    box.setDefaultButton(static_cast<QPushButton*>(AddButton(box, QStringLiteral("OK"))));
    box.exec();
}

Dialogs::ErrorAnswer QtDialogs::ReportError(QWidget* parent, const QString& caption,
                                            const QString& text) {
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::NoButton, parent);
    QAbstractButton* ok = AddButton(box, QStringLiteral("&OK"));
    QAbstractButton* cancel = AddButton(box, QStringLiteral("Cancel"));
    box.setDefaultButton(static_cast<QPushButton*>(ok));
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == ok ? ErrorAnswer::Ok : ErrorAnswer::Cancel;
}

core::Progress QtDialogs::StartProgress(QWidget* parent, const QString& label) {
    constexpr int kSteps = 1000;
    auto box = std::make_shared<QProgressDialog>(label, QStringLiteral("Cancel"), 0, kSteps, parent);
    // Modal: while it shows (and processes events), no other command can start.
    box->setWindowModality(Qt::WindowModal);
    // The dialog has no title: a screen reader would announce it unnamed.
    box->setAccessibleName(label);
    box->setMinimumDuration(kProgressDelayMs);
    box->setAutoReset(false);
    box->setAutoClose(false);
    box->setValue(0);  // starts the clock; a fast command never shows the dialog
    auto shown = std::make_shared<bool>(false);
    return [box, shown](std::uint64_t done, std::uint64_t total) {
        if (total > 0) {
            const auto share = static_cast<int>(std::min(done, total) * kSteps / total);
            if (share != box->value()) box->setValue(share);
        }
        if (!*shown && box->isVisible()) {
            *shown = true;
            // The wait cursor would say Cancel cannot be clicked: the pointer
            // with the busy sign instead, until the work's cursor is restored.
            if (QGuiApplication::overrideCursor()) QGuiApplication::changeOverrideCursor(Qt::BusyCursor);
        }
        return !box->wasCanceled();
    };
}
