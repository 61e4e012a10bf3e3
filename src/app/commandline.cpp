/*
 * Sets up Qt's parser, prepares the arguments for it and picks the file from what it parsed, while
 * AnswersOnTerminal scans the raw argv by itself and so needs no application object.
 */
#include "app/commandline.h"

#include <QCoreApplication>
#include <string_view>

#include "app/filenames.h"

void DescribeCommandLine(QCommandLineParser& parser) {
    parser.setApplicationDescription(
        QCoreApplication::translate("main", "Editor of record files: opens FILE, when given, at start-up."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("FILE"), QCoreApplication::translate("main", "The file to open."),
                                 QStringLiteral("[FILE]"));
}

QStringList ArgumentsOf(int argc, const char* const* argv) {
    QStringList arguments;
    // argv[0] goes in too, since the parser takes the first entry as the program's name and skips
    // it.
    for (int i = 0; i < argc; ++i) arguments << FileNameText(argv[i]);
    return arguments;
}

bool AnswersOnTerminal(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Order decides: "a.txt --help" gives true, "-- --help" gives false.
        if (arg == "--") return false;  // file names from here on
        if (arg == "-h" || arg == "-?" || arg == "--help" || arg == "--help-all" || arg == "-v" ||
            arg == "--version")
            return true;
    }
    return false;
}

std::optional<QString> FileToOpen(const QStringList& positional, QTextStream& errors) {
    if (positional.isEmpty()) return std::nullopt;
    if (positional.size() > 1) {
        errors << QCoreApplication::applicationName() << ": only the first file is opened; ignored: "
               << ShownFileName(positional.mid(1).join(QStringLiteral(" "))) << Qt::endl;
    }
    // Handed back as FileNameText made it; only the names in the message go through ShownFileName.
    return positional.constFirst();
}
