/*
 * Sends desktop notifications one call at a time, each naming the previous one as the one to
 * replace. Show sends at once when no call is under way and otherwise leaves the notification in
 * Waiting, which the reply handler in Send picks up.
 */
#include "DesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>
#include <utility>

// org.freedesktop.Notifications on the session bus. The call is built by hand and
// sent asynchronously: a QDBusInterface would introspect the service first, and
// waits 25 s for one that hangs.

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
constexpr int CallTimeout = 1000; // ms
constexpr int32_t ServerDefaultExpiry = -1;

} // namespace

TDesktopNotifier::TDesktopNotifier(const QString& appName, const QString& desktopEntry)
    : AppName(appName)
    , DesktopEntry(desktopEntry)
{
}

void TDesktopNotifier::Show(const TNotification& notification)
{
    // Waiting holds a single notification: if B and then C arrive while A is being sent, only C
    // follows.
    if (Sending)
        Waiting = notification;
    else
        Send(notification);
}

void TDesktopNotifier::Send(const TNotification& notification)
{
    QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Service, QStringLiteral("Notify"));
    // The urgency hint has to travel as a D-Bus byte, hence the uchar.
    const QVariantMap hints {
        { QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(notification.Urgency)) },
        { QStringLiteral("desktop-entry"), DesktopEntry },
    };
    call << AppName << LastId << notification.IconName << notification.Summary << notification.Body << QStringList()
         << hints << ServerDefaultExpiry;
    Sending = true;
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, CallTimeout), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        // Cleared before the Send below sets it again. A failed or timed-out call keeps the old
        // LastId.
        Sending = false;
        if (const QDBusPendingReply<uint32_t> reply = *watcher; reply.isValid())
            LastId = reply.value();
        if (Waiting)
            Send(*std::exchange(Waiting, std::nullopt));
    });
}
