#pragma once

class QCommandLineParser;

// Parses the program's arguments with the options already added to the parser,
// plus --help and --version, as Linux programs do: --help and --version print to
// standard output and end the program with 0; an unknown option or a stray
// argument prints one line and the help hint to standard error and ends it with 2.
// Runs before the application object exists, so that no display is needed.
void ParseCommandLine(QCommandLineParser& parser, int argc, char** argv);
