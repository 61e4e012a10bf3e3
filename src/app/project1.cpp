// The program: one main window, run until it is closed or told to end.
#include <QApplication>
#include <QCommandLineParser>
#include <QTextStream>
#include <cstdio>

#include "app/commandline.h"
#include "app/desktopentry.h"
#include "app/dialogs.h"
#include "app/failures.h"
#include "app/recovery.h"
#include "app/unit1.h"
#include "core/files.h"
#include "core/signals.h"

namespace {

// --help and --version print their answer and end the program.
void AnswerOnTerminal(QCoreApplication& application) {
    QCoreApplication::setApplicationVersion(QStringLiteral(PROJECT1_VERSION));
    QCommandLineParser parser;
    DescribeCommandLine(parser);
    parser.process(application);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (AnswersOnTerminal(argc, argv)) {
        QCoreApplication terminal(argc, argv);
        AnswerOnTerminal(terminal);
        return 0;
    }
    // Killed in the middle of a save, the program leaves no temporary file.
    core::RemoveTemporaryFilesOnSignal();
    // Its notify is the last net for an exception that a handler let out.
    Application application(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(PROJECT1_VERSION));
    TieToDesktopEntry();
    QCommandLineParser parser;
    DescribeCommandLine(parser);
    parser.process(ArgumentsOf(argc, argv));  // a wrong option ends here, with its message
    QTextStream errors(stderr);
    const auto file = FileToOpen(parser.positionalArguments(), errors);

    QtDialogs dialogs;
    TForm1 window(dialogs);
    // Unsaved changes survive the program's death in a journal, and the
    // texts of programs that died are offered back (after the file, so that
    // a text brought back is the one left in the editor).
    RecoveryJournal journal(window.Lines, SF, journal::DefaultFolder());
    window.Protect(journal);
    window.show();
    if (file) window.OpenAtStart(*file);
    if (!window.Terminated()) journal.OfferRecovery();
    // Cancel in the report of a failed start-up open ends the program as it
    // ends it anywhere else.
    if (!window.Terminated()) QApplication::exec();
    // Every way out ends with exit code 0.
    return 0;
}
