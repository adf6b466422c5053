#include "CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

namespace {

void Print(FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

} // namespace

QString NoArguments(const QCommandLineParser& parser)
{
    return parser.positionalArguments().isEmpty()
        ? QString()
        : QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first());
}

void ParseCommandLine(QCommandLineParser& parser, int argc, char** argv, const CommandLineCheck& check)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const QString program = QFileInfo(arguments.value(0)).fileName();

    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const bool parsed = parser.parse(arguments);
    const QString error = parsed ? check(parser) : parser.errorText();
    if (!error.isEmpty()) {
        Print(stderr, QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(program, error));
        std::exit(2);
    }
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        // Without an application object Qt cannot name the program in the usage line.
        Print(stdout, parser.helpText().replace(QStringLiteral("<executable_name>"), program));
        std::exit(0);
    }
    if (parser.isSet(version)) {
        Print(stdout, QStringLiteral("%1 %2\n").arg(program, QCoreApplication::applicationVersion()));
        std::exit(0);
    }
}
