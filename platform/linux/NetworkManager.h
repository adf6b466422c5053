#pragma once

#include <QDBusConnection>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QDBusMessage;
class QDBusServiceWatcher;

// NetworkManager's active connections of the dial-up kinds (mobile broadband,
// Bluetooth DUN, PPPoE), read over the system bus. Every call gives up after a
// short timeout, and a NetworkManager that is not on the bus is not asked again
// until the bus says it has appeared, so a poll never holds up its caller.
class NetworkManager
{
public:
    static constexpr uint32_t Activated = 2; // NM_ACTIVE_CONNECTION_STATE_ACTIVATED

    struct DialUp
    {
        QString Path; // the active connection's object
        QString Id; // the connection's name as the user gave it
        const char* Type; // "gsm", "cdma", "bluetooth" or "pppoe"
        QStringList Interfaces; // of its devices: where its traffic runs, such as ppp0 or wwan0
        uint32_t State;
    };

    explicit NetworkManager(QDBusConnection bus);
    ~NetworkManager();

    // Empty when NetworkManager is not there or does not answer in time.
    QList<DialUp> ActiveDialUps();
    // The state of one active connection; nothing when it is gone or NetworkManager
    // does not answer.
    std::optional<uint32_t> State(const QString& path);

private:
    std::optional<QDBusMessage> Call(
        const QString& path, const QString& interface, const QString& method, const QVariantList& arguments);
    std::optional<QVariant> Get(const QString& path, const QString& interface, const QString& property);
    std::optional<QVariantMap> GetAll(const QString& path, const QString& interface);
    const char* DialUpType(const QVariantMap& active);
    QStringList Interfaces(const QVariantMap& active);

    QDBusConnection Bus;
    std::unique_ptr<QDBusServiceWatcher> Watcher;
    bool Absent = false; // not on the bus: wait for it to appear
    bool Unanswered = false; // a call of the current question failed or timed out
};
