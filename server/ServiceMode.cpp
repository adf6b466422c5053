/*
 * Takes changed settings into a running server and words what is reported when they cannot be
 * loaded. ReloadSettings notes the values in force, lets LoadServerSettings overwrite the members,
 * and then either puts the old values back or applies just the differences to the dialog, the poll
 * timer and the listening socket.
 */
#include "ServiceMode.h"

#include "Application.h"
#include "CommaText.h"
#include "Controls.h"
#include "Registry.h"
#include "ServerSocket.h"
#include "WW_Mainform.h"
#include "server.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>

// The two-argument arg() fills both places in one pass, so a percent sign in the file path is not
// taken for a place.
QString MissingSettingsText(const QString& fileError)
{
    // The settings are opened with full access, as the desktop program opens them.
    const QString text
        = QStringLiteral("Settings could not be loaded from %1 (it and its folder must be writable): "
                         "the key [HKEY_LOCAL_MACHINE\\%2] needs the values \"Restricted\" (dword, 1 to "
                         "restrict clients), \"Clients\" (text, the permitted addresses separated by "
                         "commas), \"Timer\" (dword, seconds between polls) and \"Port\" (dword).")
              .arg(RegistryFilePath(), ServerSettingsKey);
    return fileError.isEmpty() ? text : text + QStringLiteral(" Cannot read %1.").arg(fileError);
}

void TMainForm::ReloadSettings()
{
    // These two are compared with the dialog and not with the members, because
    // ServerSocketClientConnect checks new clients against the dialog.
    const bool restricted = ConfigForm->ClientBox->isChecked();
    const QStringList entries = ConfigForm->Entries();
    const bool restrictClients = RestrictClients;
    const QString clientList = ClientList;
    const int32_t pollSeconds = PollSeconds;
    const int32_t serverPort = ServerPort;
    const bool announce = Announce;

    // LoadServerSettings sets this text when the key cannot be opened but does not clear it; an
    // old error would turn up in the next message.
    SettingsFileError.clear();
    LoadServerSettings();
    if (!SettingsLoaded) {
        // A file caught half edited must not leave the service without settings.
        Application->Log(LogPriority::Error,
            QStringLiteral("Settings not reloaded; the server goes on with those it had. ")
                + MissingSettingsText(SettingsFileError));
        // LoadServerSettings may have put defaults or half of the new values into the members by
        // now, so each one is put back.
        SettingsLoaded = true;
        RestrictClients = restrictClients;
        ClientList = clientList;
        PollSeconds = pollSeconds;
        ServerPort = serverPort;
        Announce = announce;
        return;
    }

    QStringList changes;
    if (RestrictClients != restricted) {
        ConfigForm->ClientBox->setChecked(RestrictClients);
        changes.append(RestrictClients ? QStringLiteral("clients restricted")
                                       : QStringLiteral("clients not restricted"));
    }
    const QStringList permitted = FromCommaText(ClientList);
    // The order counts too: the same addresses in another order are a change and fill the box
    // anew.
    if (permitted != entries) {
        ConfigForm->ClientListBox->clear();
        ConfigForm->ClientListBox->addItems(permitted);
        changes.append(QStringLiteral("permitted clients ")
            + (permitted.isEmpty() ? QStringLiteral("none") : permitted.join(QStringLiteral(", "))));
    }
    if (PollSeconds != pollSeconds) {
        ApplyPollSeconds(PollSeconds);
        changes.append(QStringLiteral("interval %1 seconds").arg(PollSeconds));
    }
    if (ServerPort != serverPort) {
        ConfigForm->PortEdit->setText(QString::number(ServerPort));
        changes.append(QStringLiteral("port %1").arg(ServerPort));
    }
    if (Announce != announce)
        changes.append(
            Announce ? QStringLiteral("announced on the LAN") : QStringLiteral("not announced on the LAN"));
    Application->Log(LogPriority::Information,
        QStringLiteral("Settings reloaded: ")
            + (changes.isEmpty() ? QStringLiteral("nothing changed") : changes.join(QStringLiteral("; "))));

    if (PollSeconds != pollSeconds)
        WarnIfNotPolled();
    // The connections of the old port stay: only new clients come to the new one.
    if (ServerPort != serverPort) {
        // Withdrawn before the old port closes, so that the LAN is not sent to a port nobody
        // listens at. OpenServerSocket announces again through Listening, by the new value of
        // Announce, which is why a change of Announce alone has its own branch.
        if (Announcer)
            Announcer->Withdraw();
        ServerSocket->CloseListening();
        OpenServerSocket();
    } else if (Announce != announce) {
        AnnouncePort();
    }
}

// As at start: the stored interval, brought into the dialog's spin box; an
// interval below 1 second leaves the timer that never ticks.
void TMainForm::ApplyPollSeconds(int32_t seconds)
{
    {
        // With the signals held back, SecSpinEditChange runs only through the call below, and not
        // at all for an interval below 1.
        const QSignalBlocker quiet(ConfigForm->SecSpinEdit);
        ConfigForm->SecSpinEdit->setValue(seconds);
    }
    if (seconds >= 1) {
        ConfigForm->SecSpinEditChange();
        return;
    }
    RasTimer->SetInterval(int64_t(seconds) * 1000);
    RasTimer->SetEnabled(true);
}

void TMainForm::WarnIfNotPolled()
{
    // The timer itself is asked, so the warning follows what really runs and not what the settings
    // say.
    if (RasTimer->Active())
        return;
    Application->Log(LogPriority::Warning,
        QStringLiteral("The line is not polled: the stored interval \"Timer\" is %1 seconds, and the server "
                       "polls every 1 to 600 seconds. Set it in %2 and reload the service.")
            .arg(PollSeconds)
            .arg(RegistryFilePath()));
}
