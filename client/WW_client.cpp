#include "Application.h"
#include "Clientinfoform.h"
#include "Clientstart.h"
#include "CommandLineModes.h"
#include "InstanceLock.h"
#include "Main.h"

#include <QCommandLineParser>

int main(int argc, char** argv)
{
    QCommandLineParser parser;
    AddCommandLineModes(parser);
    parser.parse(CommandLineArguments(argc, argv));
    // Scripts and status bars: no display, no tray, and no instance lock.
    if (CommandLineModeChosen(parser))
        return RunCommandLineMode(argc, argv, parser);

    // Another client on this machine: end at once, showing nothing.
    auto instance = TInstanceLock::Acquire(QStringLiteral("WirewatchClient"));
    if (!instance)
        return 0;

    TApplication app(argc, argv);
    app.Guard([&] {
        QCoreApplication::setApplicationName(QStringLiteral("Wirewatch client"));
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0.0"));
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
