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

// The options that Qt's application object and its X11 platform take from the
// command line themselves, as measured on Qt 6.4. Qt takes each with one dash or
// two, and the joined ones also as -style=NAME.
const QStringList QtOptionsWithValue = { "platform", "platformpluginpath", "platformtheme", "plugin",
    "qwindowgeometry", "qwindowicon", "qwindowtitle", "session", "style", "stylesheet", "display", "geometry",
    "icon", "name", "title", "visual" };
const QStringList QtFlags = { "reverse", "widgetcount", "nograb", "dograb", "testability" };
const QStringList QtJoinedOptions = { "style", "stylesheet", "qmljsdebugger" };

// The arguments without Qt's options, which are left to the application object;
// false, with the error, when one of Qt's lacks its value.
bool WithoutQtOptions(const QStringList& arguments, QStringList& ours, QString& error)
{
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--")) {
            ours.append(arguments.mid(i));
            break;
        }
        const QString name = argument.startsWith(QLatin1String("--")) ? argument.mid(2)
            : argument.startsWith(QLatin1Char('-'))                    ? argument.mid(1)
                                                                       : QString();
        const bool joined = name.contains(QLatin1Char('=')) && QtJoinedOptions.contains(name.section(QLatin1Char('='), 0, 0));
        if (QtFlags.contains(name) || joined)
            continue;
        if (!QtOptionsWithValue.contains(name)) {
            ours.append(argument);
            continue;
        }
        if (++i == arguments.size()) {
            error = QStringLiteral("Missing value after '%1'.").arg(argument);
            return false;
        }
    }
    return true;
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
    // A word after one dash is one option, as Qt's own are.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    QStringList ours;
    QString error;
    if (WithoutQtOptions(arguments, ours, error))
        error = parser.parse(ours) ? check(parser) : parser.errorText();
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
