/*
 * Builds D-Bus method calls for avahi-daemon and turns failures into short phrases. Call only
 * prepares a message, which the caller sends on its own bus connection; Reason words an error that
 * came back, and NoBusReason covers having no connection to send on.
 */
#include "Avahi.h"

#include <QDBusConnection>
#include <QDBusError>

namespace Avahi {

QDBusMessage Call(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(Service, path, interface, method);
    message.setArguments(arguments);
    message.setAutoStartService(false);
    return message;
}

QString Reason(const QDBusError& error)
{
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
        return QStringLiteral("avahi-daemon is not running");
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        return QStringLiteral("avahi-daemon does not answer");
    case QDBusError::AccessDenied:
        return QStringLiteral("the system bus does not let this program talk to avahi-daemon");
    case QDBusError::Disconnected:
        return QStringLiteral("the system bus has gone");
    // Qt has no enumerator for NameHasNoOwner, so that error lands here and is told by its name
    // below.
    default:
        break;
    }
    // Without auto-start, the bus says a name nobody owns this way.
    if (error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return QStringLiteral("avahi-daemon is not running");
    // An error without a message text is shown by its D-Bus name.
    return QStringLiteral("avahi-daemon: %1").arg(error.message().isEmpty() ? error.name() : error.message());
}

QString NoBusReason(const QDBusConnection& bus)
{
    const QString why = bus.lastError().message();
    return why.isEmpty() ? QStringLiteral("no system bus") : QStringLiteral("no system bus (%1)").arg(why);
}

} // namespace Avahi
