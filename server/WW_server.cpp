/*
 * Starts the server process and decides whether it runs with windows or as a service. The command
 * line gives the mode, an instance lock ends a second server early, and the forms are then built
 * around the main form before the event loop starts. Settings decide whether a service gets that
 * far: without them it logs an error and leaves with its own exit code.
 */
#include "Application.h"
#include "CommandLine.h"
#include "DebugForm.h"
#include "Icons.h"
#include "InstanceLock.h"
#include "ServerInfoForm.h"
#include "ServiceMode.h"
#include "StandardDescriptors.h"
#include "WW_Mainform.h"
#include "server.h"

#include <QCommandLineParser>

namespace {

// Where a service finds its settings unless WIREWATCH_REGISTRY names another folder.
const QByteArray ServiceSettingsFolder = WIREWATCH_SERVICE_FOLDER;

// sysexits' EX_CONFIG, which systemd shows as a configuration error.
constexpr int ExitConfigurationError = 78;

RunMode ParseServerCommandLine(int argc, char** argv)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Wirewatch server: tells the Wirewatch clients on the LAN whether the dial-up line is open."));
    const QCommandLineOption service(QStringLiteral("service"),
        QStringLiteral("Run as a system service: no display and no windows; what a person would see goes to "
                       "standard error, one line each. Settings come from %1 unless WIREWATCH_REGISTRY says "
                       "otherwise.")
            .arg(QString::fromLatin1(ServiceSettingsFolder)));
    parser.addOption(service);
    ParseCommandLine(parser, argc, argv);
    // Without the option the server runs windowed.
    return parser.isSet(service) ? RunMode::Service : RunMode::Windowed;
}

} // namespace

int main(int argc, char** argv)
{
    HoldStandardDescriptors();
    TApplication::CatchTerminationSignals();
    QCoreApplication::setApplicationName(QStringLiteral("Wirewatch server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(WIREWATCH_VERSION));
    const RunMode mode = ParseServerCommandLine(argc, argv);
    if (mode == RunMode::Service) {
        TApplication::CatchReloadSignal();
        // An empty variable counts as unset here, so it is replaced too; a folder already named is
        // kept.
        if (qEnvironmentVariableIsEmpty("WIREWATCH_REGISTRY"))
            qputenv("WIREWATCH_REGISTRY", ServiceSettingsFolder);
    }

    // Another server on this machine: end at once, showing nothing.
    auto instance = TInstanceLock::Acquire(QStringLiteral("WirewatchServer"));
    // The lock is taken before TApplication exists, so a second server builds no application
    // object, and its exit code is that of a normal end.
    if (!instance)
        return 0;

    int exitCode = 0;
    TApplication app(argc, argv, mode, QStringLiteral("without a display run it with --service."));
    app.Guard([&] {
        app.Title = QStringLiteral("Wirewatch Server");
        app.HelpFile = QStringLiteral("Wirewatch.hlp");
        app.SetIcon(LoadIconResource(QStringLiteral("MAINICON")));

        // The main form comes first because the other forms take a reference to it.
        auto* mainForm = app.CreateForm<TMainForm>();
        // The configuration dialog would wait for a person who is not there.
        if (mode == RunMode::Service && !mainForm->SettingsLoaded) {
            app.Log(LogPriority::Error, MissingSettingsText(mainForm->SettingsFileError));
            exitCode = ExitConfigurationError;
            // Leaves the lambda, not main: the lock is still released below and 78 is returned.
            return;
        }
        app.CreateForm<TConfigForm>(*mainForm);
        app.CreateForm<TInfoForm>(*mainForm);
        app.CreateForm<TDebugWindow>(*mainForm);
        if (mode == RunMode::Service) {
            mainForm->WarnIfNotPolled();
            // Set once all four forms exist and just before the loop runs.
            app.OnReload = [mainForm] { mainForm->ReloadSettings(); };
        }
        app.Run();
    });
    instance->Release();
    return exitCode;
}
