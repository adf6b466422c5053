#pragma once

#include <QString>

class QCommandLineParser;

// The line's status for scripts, monitoring and status bars, with neither tray
// nor display: --status asks the server once, --watch follows it.

// Adds the modes' options and the server argument to the program's parser.
void AddCommandLineModes(QCommandLineParser& parser);
// Why the parsed command line cannot be followed, or an empty text: the server
// argument and --json belong to the modes, and one mode at a time.
QString CommandLineModeError(const QCommandLineParser& parser);
// True when the parsed command line asks for one of the modes.
bool CommandLineModeChosen(const QCommandLineParser& parser);
// Runs the chosen mode of a checked command line on QCoreApplication and gives
// the program's exit code. SIGTERM and SIGINT end it at once: --watch with 0,
// --status with 2 while it waits. Without standard output (closed at start)
// --watch ends with 0 at once, as when the reader of its lines goes away.
int RunCommandLineMode(int& argc, char** argv, const QCommandLineParser& parser, bool outputClosed);
