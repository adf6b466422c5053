#include "NotifyIconBackend.h"

#include <QDBusConnection>
#include <QDBusInterface>

// Qt 6.4 exports its icons as StatusNotifierItems exactly when the session bus has
// a StatusNotifierWatcher that reports a registered host; otherwise it embeds them
// by XEmbed. The same test here keeps the clicks and the menu in step with Qt.
TrayKind DetectTrayKind()
{
    const QString watcherName = QStringLiteral("org.kde.StatusNotifierWatcher");
    QDBusInterface watcher(
        watcherName, QStringLiteral("/StatusNotifierWatcher"), watcherName, QDBusConnection::sessionBus());
    const bool hostRegistered
        = watcher.isValid() && watcher.property("IsStatusNotifierHostRegistered").toBool();
    return hostRegistered ? TrayKind::StatusNotifierItem : TrayKind::XEmbed;
}
