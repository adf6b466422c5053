#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;
struct mosquitto;
struct mqtt5__property;

// Where the bridge publishes and how it gets there.
struct MqttSettings
{
    QString Broker; // host[:port]; empty: no bridge
    QString Topic; // empty: wirewatch/<host name>
    QString User;
    QString PasswordFile; // a name without a folder is a credential of the service
    QString CaFile;
    bool Tls = false; // with the system's authorities unless CaFile names others
};

enum class MqttEvent { Connected, Lost, Refused };

// Carries the line's status to an MQTT broker, on the program's one event loop:
// retained and at QoS 1, <topic>/line ("open", "closed"), <topic>/availability
// ("online", "offline", also the broker's last will) and <topic>/clients, with a
// Home Assistant discovery document. A broker that refuses, vanishes or hangs
// never holds the program up; the bridge tries again after 1 s, doubling up to
// 60 s, and publishes everything again once it is back.
class TMqttBridge : public QObject
{
    Q_OBJECT
public:
    explicit TMqttBridge(QObject* owner);
    // Says "offline" to the broker and leaves it cleanly.
    ~TMqttBridge() override;

    // Reads the password and starts connecting. Settings that cannot work are
    // one Refused event; a bridge without a broker stays silent.
    void Start(const MqttSettings& settings);

    void SetLineOpen(bool open);
    void SetClients(int count);

    // Each change of the bridge's state: the broker as host:port and a reason
    // where there is one. Reported from the event loop, never from Start itself.
    std::function<void(MqttEvent event, const QString& broker, const QString& reason)> OnStateChange;

    // The host name as part of the bridge's names: [a-zA-Z0-9_-] only.
    static QString NodeName(const QString& hostName);

private:
    enum class State { Idle, Resolving, Connecting, Connected, Waiting };

    void Report(MqttEvent event, const QString& reason = {});
    void Connect();
    void ConnectTo(const QString& address);
    void Lose(MqttEvent event, const QString& reason, int retryMs);
    void Drop();
    void Service(int result);
    void WatchWrites();
    void PublishAll();
    void Publish(const QString& subtopic, const QByteArray& payload);
    void PublishClients();
    QByteArray DiscoveryDocument() const;

    static void OnConnect(mosquitto*, void* bridge, int reason, int flags, const mqtt5__property*);
    static void OnDisconnect(mosquitto*, void* bridge, int reason, const mqtt5__property*);

    QString Broker; // as the history names it: host:port
    QString Host;
    uint16_t Port = 0;
    QString Topic;
    QString Node;
    QString User;
    QByteArray Password;
    QString CaFile;
    bool Tls = false;

    State Now = State::Idle;
    mosquitto* Session = nullptr;
    QSocketNotifier* Reader = nullptr;
    QSocketNotifier* Writer = nullptr;
    QTimer Housekeeping;
    QTimer Retry;
    QTimer ConnectTimeout;
    QTimer ClientsHold;
    int RetryMs = 0;
    qint64 ConnectedAt = 0;
    int BriefConnections = 0;
    int LookupId = -1;
    // The last event reported and its reason: a retry that fails the same way
    // again is not news.
    std::optional<std::pair<MqttEvent, QString>> LastReport;

    std::optional<bool> LineOpen;
    int Clients = 0;
    std::optional<int> ClientsPublished;
};
