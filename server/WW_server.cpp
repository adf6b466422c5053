#include "Application.h"
#include "DebugForm.h"
#include "Icons.h"
#include "InstanceLock.h"
#include "ServerInfoForm.h"
#include "WW_Mainform.h"
#include "server.h"

int main(int argc, char** argv)
{
    TApplication::CatchTerminationSignals();
    // Another server on this machine: end at once, showing nothing.
    auto instance = TInstanceLock::Acquire(QStringLiteral("WirewatchServer"));
    if (!instance)
        return 0;

    TApplication app(argc, argv);
    app.Guard([&] {
        QCoreApplication::setApplicationName(QStringLiteral("Wirewatch server"));
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0.0"));
        app.Title = QStringLiteral("Wirewatch Server");
        app.HelpFile = QStringLiteral("Wirewatch.hlp");
        app.SetIcon(LoadIconResource(QStringLiteral("MAINICON")));

        auto* mainForm = app.CreateForm<TMainForm>();
        app.CreateForm<TConfigForm>(*mainForm);
        app.CreateForm<TInfoForm>(*mainForm);
        app.CreateForm<TDebugWindow>(*mainForm);
        app.Run();
    });
    instance->Release();
    return 0;
}
