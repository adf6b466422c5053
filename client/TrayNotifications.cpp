/*
 * Turns a change of the tray state into a desktop popup whose icon and urgency follow the new
 * state. Popups are on until ReadSettings has found a zero, so settings must be read before the
 * first change to silence it.
 */
#include "TrayNotifications.h"

#include "Clientstart.h"
#include "Icons.h"
#include "Registry.h"

namespace {

// The tray's own picture, by its name in the icon theme.
TNotification Popup(int32_t state, const QString& tip)
{
    const QString summary = QStringLiteral("Wirewatch");
    switch (state) {
    case TrayOpen:
        return { summary, tip, IconThemeName(QStringLiteral("CONNECTIONOPEN")), NotificationUrgency::Normal };
    case TrayClosed:
        return { summary, tip, IconThemeName(QStringLiteral("CONNECTIONCLOSED")),
            NotificationUrgency::Normal };
    // Every state but open and closed is presented as a broken connection, the only popup with
    // critical urgency.
    default:
        return { summary, tip, IconThemeName(QStringLiteral("CONNECTIONBROKEN")),
            NotificationUrgency::Critical };
    }
}

} // namespace

void TTrayNotifications::ReadSettings(const TRegistry& registry)
{
    const auto notify = registry.ReadInteger(QStringLiteral("Notify"));
    Enabled = !notify || *notify != 0;
}

void TTrayNotifications::TrayStateChanged(int32_t before, int32_t now, const QString& tip)
{
    if (!Enabled || before == TrayNone || before == now)
        return;
    Notifier.Show(Popup(now, tip));
}
