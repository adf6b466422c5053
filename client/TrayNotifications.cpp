#include "TrayNotifications.h"

#include "Clientstart.h"
#include "DesktopNotifier.h"
#include "Registry.h"

namespace {

// The picture is named as it is installed in the icon theme.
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

TTrayNotifications::TTrayNotifications() = default;
TTrayNotifications::~TTrayNotifications() = default;

void TTrayNotifications::ReadSettings(const TRegistry& registry)
{
    const auto notify = registry.ReadInteger(QStringLiteral("Notify"));
    Enabled = !notify || *notify != 0;
}

void TTrayNotifications::TrayStateChanged(int32_t before, int32_t now, const QString& tip)
{
    if (!Enabled || before == TrayNone || before == now)
        return;
    if (!Notifier)
        Notifier = std::make_unique<TDesktopNotifier>(
            QStringLiteral("Wirewatch Client"), QStringLiteral("wirewatch-client"));
    Notifier->Show(Popup(now, tip));
}
