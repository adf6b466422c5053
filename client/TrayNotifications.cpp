#include "TrayNotifications.h"

#include "Clientstart.h"
#include "Registry.h"

namespace {

// The icons by the names the install gives the tray pictures in the icon theme.
TNotification Popup(int32_t state, const QString& tip)
{
    const QString summary = QStringLiteral("Wirewatch");
    switch (state) {
    case TrayOpen:
        return { summary, tip, QStringLiteral("wirewatch-connection-open"), NotificationUrgency::Normal };
    case TrayClosed:
        return { summary, tip, QStringLiteral("wirewatch-connection-closed"), NotificationUrgency::Normal };
    default:
        return { summary, tip, QStringLiteral("wirewatch-connection-broken"), NotificationUrgency::Critical };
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
