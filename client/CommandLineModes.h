#pragma once

#include <QStringList>

class QCommandLineParser;

// The line's status for scripts, monitoring and status bars, with neither tray
// nor display: --status asks the server once, --watch follows it.

// The program's arguments as the parser takes them.
QStringList CommandLineArguments(int argc, char** argv);
// Adds the modes' options and the server argument to the program's parser.
void AddCommandLineModes(QCommandLineParser& parser);
// True when the parsed command line asks for one of the modes.
bool CommandLineModeChosen(const QCommandLineParser& parser);
// Runs the chosen mode on QCoreApplication and gives the program's exit code.
int RunCommandLineMode(int& argc, char** argv, const QCommandLineParser& parser);
