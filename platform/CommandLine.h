#pragma once

#include <QString>

#include <functional>

class QCommandLineParser;

// Says why a parsed command line cannot be followed, or gives an empty text.
using CommandLineCheck = std::function<QString(const QCommandLineParser&)>;

// The check of a program that takes no arguments besides its options.
QString NoArguments(const QCommandLineParser& parser);

// Parses the program's arguments with the options already added to the parser,
// plus --help and --version, as Linux programs do: --help and --version print to
// standard output and end the program with 0; an unknown option or a stray
// argument, or whatever the check refuses, prints one line and the help hint to
// standard error and ends it with 2. Qt's own options (-session, -display,
// -style, -platform ...) are passed over and left to the application object, as
// any Qt program takes them. Runs before the application object exists, so that
// no display is needed.
void ParseCommandLine(QCommandLineParser& parser, int argc, char** argv, const CommandLineCheck& check = NoArguments);
