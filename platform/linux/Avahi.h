#pragma once

#include <QDBusMessage>
#include <QString>
#include <QVariantList>

class QDBusConnection;
class QDBusError;

// What the announcer and the browser share of avahi-daemon's D-Bus API.
namespace Avahi {

inline const QString ServiceType = QStringLiteral("_wirewatch._tcp");

inline const QString Service = QStringLiteral("org.freedesktop.Avahi");
inline const QString ServerPath = QStringLiteral("/");
inline const QString ServerInterface = QStringLiteral("org.freedesktop.Avahi.Server");
inline const QString Server2Interface = QStringLiteral("org.freedesktop.Avahi.Server2");
inline const QString EntryGroupInterface = QStringLiteral("org.freedesktop.Avahi.EntryGroup");
inline const QString ServiceBrowserInterface = QStringLiteral("org.freedesktop.Avahi.ServiceBrowser");

// AVAHI_IF_UNSPEC and AVAHI_PROTO_INET.
constexpr int AnyInterface = -1;
constexpr int IPv4 = 0;

// AvahiServerState and AvahiEntryGroupState.
enum ServerState { ServerRegistering = 1, ServerRunning = 2, ServerCollision = 3, ServerFailure = 4 };
enum GroupState { GroupUncommitted = 0, GroupRegistering = 1, GroupEstablished = 2, GroupCollision = 3, GroupFailure = 4 };

// No call waits longer: a daemon that is stopped or stuck must not hold up the program.
constexpr int TimeoutMs = 1000;

// A call to avahi-daemon that never starts it: a daemon the system keeps off stays off.
QDBusMessage Call(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments = {});

// Why a call failed, in words for a history line: "avahi-daemon is not running".
QString Reason(const QDBusError& error);
// Why there is no system bus to ask.
QString NoBusReason(const QDBusConnection& bus);

} // namespace Avahi
