#include "NetworkManager.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include <algorithm>
#include <iterator>

namespace {

const QString Service = QStringLiteral("org.freedesktop.NetworkManager");
const QString ManagerPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString ManagerInterface = QStringLiteral("org.freedesktop.NetworkManager");
const QString ActiveInterface = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
const QString DeviceInterface = QStringLiteral("org.freedesktop.NetworkManager.Device");
const QString SettingsInterface = QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection");
const QString PropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

constexpr int TimeoutMs = 1000;

// The connection types that dial out. Wi-Fi, Ethernet, VPNs and the rest are
// the LAN or ride on another line; a Bluetooth connection dials only as DUN,
// not as a PAN.
constexpr const char* DialUpTypes[] = { "gsm", "cdma", "bluetooth", "pppoe" };

// Errors that say one object or property is not there (it went away between two
// calls); any other error means NetworkManager itself cannot be asked now.
bool ObjectIsGone(const QDBusError& error)
{
    switch (error.type()) {
    case QDBusError::UnknownObject:
    case QDBusError::UnknownMethod:
    case QDBusError::UnknownInterface:
    case QDBusError::UnknownProperty:
    case QDBusError::InvalidArgs:
    case QDBusError::AccessDenied:
        return true;
    default:
        return false;
    }
}

bool ServiceIsMissing(const QDBusError& error)
{
    return error.type() == QDBusError::ServiceUnknown
        || error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

} // namespace

NetworkManager::NetworkManager(QDBusConnection bus)
    : Bus(std::move(bus))
{
    if (!Bus.isConnected()) {
        Absent = true;
        return;
    }
    Watcher = std::make_unique<QDBusServiceWatcher>(Service, Bus, QDBusServiceWatcher::WatchForOwnerChange);
    QObject::connect(Watcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, Watcher.get(),
        [this](const QString&, const QString&, const QString& newOwner) { Absent = newOwner.isEmpty(); });
}

NetworkManager::~NetworkManager() = default;

QList<NetworkManager::DialUp> NetworkManager::ActiveDialUps()
{
    Unanswered = false;
    const std::optional<QVariant> paths
        = Get(ManagerPath, ManagerInterface, QStringLiteral("ActiveConnections"));
    if (!paths)
        return {};

    QList<DialUp> dialUps;
    for (const QDBusObjectPath& path : qdbus_cast<QList<QDBusObjectPath>>(*paths)) {
        // Nothing when it is gone since the list was read.
        const std::optional<QVariantMap> active = GetAll(path.path(), ActiveInterface);
        const char* type = active ? DialUpType(*active) : nullptr;
        const QStringList interfaces = type ? Interfaces(*active) : QStringList();
        if (Unanswered)
            return {};
        if (type) {
            dialUps.append({ path.path(), active->value(QStringLiteral("Id")).toString(), type, interfaces,
                active->value(QStringLiteral("State")).toUInt() });
        }
    }
    return dialUps;
}

std::optional<uint32_t> NetworkManager::State(const QString& path)
{
    Unanswered = false;
    const std::optional<QVariant> state = Get(path, ActiveInterface, QStringLiteral("State"));
    if (!state)
        return std::nullopt;
    return state->toUInt();
}

std::optional<QDBusMessage> NetworkManager::Call(
    const QString& path, const QString& interface, const QString& method, const QVariantList& arguments)
{
    // Once one call went unanswered, the rest of the same question would only wait as long again.
    if (Absent || Unanswered)
        return std::nullopt;
    QDBusMessage message = QDBusMessage::createMethodCall(Service, path, interface, method);
    message.setArguments(arguments);
    // A NetworkManager that is installed but not running must not be started by a poll.
    message.setAutoStartService(false);
    const QDBusMessage reply = Bus.call(message, QDBus::Block, TimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        return reply;

    const QDBusError error(reply);
    if (ServiceIsMissing(error))
        Absent = true;
    if (!ObjectIsGone(error))
        Unanswered = true;
    return std::nullopt;
}

std::optional<QVariant> NetworkManager::Get(
    const QString& path, const QString& interface, const QString& property)
{
    const std::optional<QDBusMessage> reply
        = Call(path, PropertiesInterface, QStringLiteral("Get"), { interface, property });
    if (!reply)
        return std::nullopt;
    return qdbus_cast<QDBusVariant>(reply->arguments().constFirst()).variant();
}

std::optional<QVariantMap> NetworkManager::GetAll(const QString& path, const QString& interface)
{
    const std::optional<QDBusMessage> reply
        = Call(path, PropertiesInterface, QStringLiteral("GetAll"), { interface });
    if (!reply)
        return std::nullopt;
    return qdbus_cast<QVariantMap>(reply->arguments().constFirst());
}

// The dial-up kind of an active connection, or nothing for any other kind.
const char* NetworkManager::DialUpType(const QVariantMap& active)
{
    const QString type = active.value(QStringLiteral("Type")).toString();
    const auto found = std::find_if(std::begin(DialUpTypes), std::end(DialUpTypes),
        [&](const char* dialUpType) { return type == QLatin1String(dialUpType); });
    if (found == std::end(DialUpTypes))
        return nullptr;
    if (type != QLatin1String("bluetooth"))
        return *found;

    const QString settingsPath
        = qdbus_cast<QDBusObjectPath>(active.value(QStringLiteral("Connection"))).path();
    const std::optional<QDBusMessage> reply
        = Call(settingsPath, SettingsInterface, QStringLiteral("GetSettings"), {});
    if (!reply)
        return nullptr;
    const auto settings = qdbus_cast<QMap<QString, QVariantMap>>(reply->arguments().constFirst());
    return settings.value(QStringLiteral("bluetooth")).value(QStringLiteral("type")).toString()
            == QLatin1String("dun")
        ? *found
        : nullptr;
}

// The kernel links of the connection's devices: the IP interface (ppp0 once a
// PPPoE or modem link is up) and the device's own interface.
QStringList NetworkManager::Interfaces(const QVariantMap& active)
{
    QStringList interfaces;
    for (const QDBusObjectPath& device :
        qdbus_cast<QList<QDBusObjectPath>>(active.value(QStringLiteral("Devices")))) {
        const std::optional<QVariantMap> properties = GetAll(device.path(), DeviceInterface);
        if (!properties)
            continue;
        for (const char* name : { "IpInterface", "Interface" }) {
            const QString interface = properties->value(QLatin1String(name)).toString();
            if (!interface.isEmpty() && !interfaces.contains(interface))
                interfaces.append(interface);
        }
    }
    return interfaces;
}
