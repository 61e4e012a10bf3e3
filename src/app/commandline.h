// What the program takes on its command line: a file to open at start-up,
// --help and --version.
#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <optional>

// Declares the program's options and its one file argument.
void DescribeCommandLine(QCommandLineParser& parser);

// The program's arguments (what QApplication left of them) for
// QCommandLineParser::process, each as FileNameText: a file name that is not
// UTF-8 keeps its bytes, which QCoreApplication::arguments() would not.
QStringList ArgumentsOf(int argc, const char* const* argv);

// Whether the command line asks only for what is answered on the terminal
// (--help, --version): that needs no display, so no window system is started.
bool AnswersOnTerminal(int argc, const char* const* argv);

// The file to open at start-up (as FileNameText), if one was named; files
// past the first are ignored, and `errors` is told so.
std::optional<QString> FileToOpen(const QStringList& positional, QTextStream& errors);
