#include "Application.h"
#include "Clientinfoform.h"
#include "Clientstart.h"
#include "CommandLine.h"
#include "InstanceLock.h"
#include "Main.h"

#include <QCommandLineParser>

namespace {

void ParseClientCommandLine(int argc, char** argv)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Wirewatch client: shows in the notification area "
                                                    "whether the Wirewatch server's dial-up line is open."));
    ParseCommandLine(parser, argc, argv);
}

} // namespace

int main(int argc, char** argv)
{
    TApplication::CatchTerminationSignals();
    QCoreApplication::setApplicationName(QStringLiteral("Wirewatch client"));
    QCoreApplication::setApplicationVersion(QStringLiteral(WIREWATCH_VERSION));
    ParseClientCommandLine(argc, argv);

    // Another client on this machine: end at once, showing nothing.
    auto instance = TInstanceLock::Acquire(QStringLiteral("WirewatchClient"));
    if (!instance)
        return 0;

    TApplication app(argc, argv);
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
