#include "Application.h"
#include "Clientinfoform.h"
#include "Clientstart.h"
#include "CommandLine.h"
#include "CommandLineModes.h"
#include "InstanceLock.h"
#include "Main.h"
#include "StandardDescriptors.h"

#include <QCommandLineParser>

namespace {

void ParseClientCommandLine(QCommandLineParser& parser, int argc, char** argv)
{
    parser.setApplicationDescription(QStringLiteral("Wirewatch client: shows in the notification area "
                                                    "whether the Wirewatch server's dial-up line is open."));
    AddCommandLineModes(parser);
    ParseCommandLine(parser, argc, argv, CommandLineModeError);
}

} // namespace

int main(int argc, char** argv)
{
    const bool outputClosed = HoldStandardDescriptors();
    TApplication::CatchTerminationSignals();
    QCoreApplication::setApplicationName(QStringLiteral("Wirewatch client"));
    QCoreApplication::setApplicationVersion(QStringLiteral(WIREWATCH_VERSION));
    QCommandLineParser parser;
    ParseClientCommandLine(parser, argc, argv);
    // Scripts and status bars: no display, no tray, and no instance lock.
    if (CommandLineModeChosen(parser))
        return RunCommandLineMode(argc, argv, parser, outputClosed);

    // Another client on this machine: end at once, showing nothing.
    auto instance = TInstanceLock::Acquire(QStringLiteral("WirewatchClient"));
    if (!instance)
        return 0;

    TApplication app(argc, argv, RunMode::Windowed,
        QStringLiteral("for the status without a display use --status or --watch."));
    app.Guard([&] {
        // The client lives in the notification area; its main form is never shown.
        app.ShowMainForm = false;
        app.Title = QStringLiteral("Wirewatch Client");
        app.HelpFile = QStringLiteral("Wirewatch.hlp");

        auto* mainForm = app.CreateForm<TWirewatchClient>();
        app.CreateForm<TConfigForm>(*mainForm);
        app.CreateForm<TInfoForm>(*mainForm);
        app.Run();
    });
    instance->Release();
    return 0;
}
