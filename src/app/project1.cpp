// The program: one main window, run until it is closed or told to end.
#include <QApplication>

#include "app/dialogs.h"
#include "core/files.h"
#include "app/unit1.h"

int main(int argc, char* argv[]) {
    // Killed in the middle of a save, the program leaves no temporary file.
    core::RemoveTemporaryFilesOnSignal();
    QApplication application(argc, argv);
    QtDialogs dialogs;
    TForm1 window(dialogs);
    window.show();
    QApplication::exec();
    // Every way out ends with exit code 0.
    return 0;
}
