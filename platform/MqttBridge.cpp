#include "MqttBridge.h"

#include "Application.h"

#include <QDateTime>
#include <QDir>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QSysInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int FirstRetryMs = 1000;
constexpr int LastRetryMs = 60000;
// A broker that hangs is noticed after about one and a half of these, and a
// server that vanishes reads offline as soon.
constexpr int KeepaliveSeconds = 10;
constexpr int ConnectTimeoutMs = 10000;
constexpr qint64 BriefConnectionMs = 10000;
constexpr int ClientsHoldMs = 1000;
constexpr int QoS = 1;
constexpr qint64 LongestPassword = 4096;

// The library's text for one of its own error numbers, or the broker's for a
// reason code (those start at 128).
QString ReasonText(int code, int systemError = 0)
{
    if (code >= 128)
        return QString::fromUtf8(mosquitto_reason_string(code));
    if (code == MOSQ_ERR_ERRNO && systemError != 0)
        return QString::fromLocal8Bit(std::strerror(systemError));
    return QString::fromUtf8(mosquitto_strerror(code));
}

// Only its owner may read a password: what others can read is refused.
QString ReadPassword(const QString& name, QByteArray& password)
{
    QString path = name;
    if (!QDir::isAbsolutePath(name)) {
        const QString credentials = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
        if (credentials.isEmpty())
            return QStringLiteral("the password file \"%1\" names no folder, and no service credentials were given")
                .arg(name);
        path = QDir(credentials).filePath(name);
    }
    const int handle = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (handle < 0)
        return QStringLiteral("the password file %1 cannot be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    QString failure;
    struct stat status {};
    if (fstat(handle, &status) != 0 || !S_ISREG(status.st_mode))
        failure = QStringLiteral("the password file %1 is not a plain file").arg(path);
    else if (status.st_mode & (S_IRGRP | S_IROTH))
        failure = QStringLiteral("the password file %1 can be read by others (mode %2): let only its owner read it "
                                 "(chmod 600)")
                      .arg(path)
                      .arg(status.st_mode & 0777, 4, 8, QLatin1Char('0'));
    else if (status.st_size > LongestPassword)
        failure = QStringLiteral("the password file %1 is too long for a password").arg(path);
    else {
        password.resize(qsizetype(status.st_size));
        const ssize_t got = ::read(handle, password.data(), size_t(password.size()));
        if (got < 0)
            failure = QStringLiteral("the password file %1 cannot be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        else
            password.truncate(got);
    }
    ::close(handle);
    // Editors and echo end the file with a line break that is not part of it.
    while (password.endsWith('\n') || password.endsWith('\r'))
        password.chop(1);
    return failure;
}

// host[:port]; false when the text is not of that form.
bool ParseBroker(const QString& text, QString& host, uint16_t& port, uint16_t defaultPort)
{
    const QString broker = text.trimmed();
    const qsizetype colon = broker.lastIndexOf(QLatin1Char(':'));
    host = colon < 0 ? broker : broker.left(colon);
    port = defaultPort;
    if (colon >= 0) {
        bool number = false;
        const QString digits = broker.mid(colon + 1);
        const uint value = digits.toUInt(&number);
        if (!number || !digits.front().isDigit() || value == 0 || value > 65535)
            return false;
        port = uint16_t(value);
    }
    return !host.isEmpty() && !host.contains(QLatin1Char(':')) && !host.contains(QLatin1Char(' '));
}

void InitialiseLibrary()
{
    static const bool initialised = [] { return mosquitto_lib_init() == MOSQ_ERR_SUCCESS; }();
    Q_UNUSED(initialised);
}

} // namespace

TMqttBridge::TMqttBridge(QObject* owner)
    : QObject(owner)
{
    Housekeeping.setInterval(1000);
    QObject::connect(&Housekeeping, &QTimer::timeout, this, [this] { RunGuarded([this] { Service(mosquitto_loop_misc(Session)); }); });
    Retry.setSingleShot(true);
    QObject::connect(&Retry, &QTimer::timeout, this, [this] { RunGuarded([this] { Connect(); }); });
    ConnectTimeout.setSingleShot(true);
    QObject::connect(&ConnectTimeout, &QTimer::timeout, this, [this] {
        RunGuarded([this] { Lose(MqttEvent::Refused, QStringLiteral("no answer within %1 s").arg(ConnectTimeoutMs / 1000), 0); });
    });
    ClientsHold.setSingleShot(true);
    QObject::connect(&ClientsHold, &QTimer::timeout, this, [this] { RunGuarded([this] { PublishClients(); }); });
}

TMqttBridge::~TMqttBridge()
{
    if (LookupId >= 0)
        QHostInfo::abortHostLookup(LookupId);
    // The library reports its own disconnect at once; nobody is left to hear of it.
    OnStateChange = nullptr;
    if (Now == State::Connected) {
        Publish(Topic + QStringLiteral("/availability"), "offline");
        Now = State::Idle;
        mosquitto_disconnect(Session);
        // Whatever the socket takes at once; a broker that hangs gets the rest never.
        for (int i = 0; i < 8 && mosquitto_want_write(Session); ++i)
            if (mosquitto_loop_write(Session, 1) != MOSQ_ERR_SUCCESS)
                break;
    }
    Now = State::Idle;
    Drop();
}

QString TMqttBridge::NodeName(const QString& hostName)
{
    QString node = hostName;
    for (QChar& c : node) {
        const char16_t u = c.unicode();
        const bool kept = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        if (!kept)
            c = QLatin1Char('_');
    }
    return node.isEmpty() ? QStringLiteral("server") : node;
}

void TMqttBridge::Start(const MqttSettings& settings)
{
    if (settings.Broker.trimmed().isEmpty())
        return;
    InitialiseLibrary();
    Tls = settings.Tls || !settings.CaFile.isEmpty();
    CaFile = settings.CaFile;
    User = settings.User;
    Node = NodeName(QSysInfo::machineHostName());
    Topic = settings.Topic.isEmpty() ? QStringLiteral("wirewatch/") + QSysInfo::machineHostName() : settings.Topic;
    RetryMs = FirstRetryMs;

    QString failure;
    const bool parsed = ParseBroker(settings.Broker, Host, Port, Tls ? 8883 : 1883);
    Broker = parsed ? QStringLiteral("%1:%2").arg(Host).arg(Port) : settings.Broker.trimmed();
    if (!parsed)
        failure = QStringLiteral("not host[:port]");
    else if (mosquitto_pub_topic_check((Topic + QStringLiteral("/line")).toUtf8().constData()) != MOSQ_ERR_SUCCESS)
        failure = QStringLiteral("\"%1\" is not a topic to publish under").arg(Topic);
    else if (!settings.PasswordFile.isEmpty())
        failure = ReadPassword(settings.PasswordFile, Password);
    if (!failure.isEmpty())
        Password.clear();

    // From the loop, where the history that hears of it exists.
    QTimer::singleShot(0, this, [this, failure] {
        RunGuarded([&] {
            if (!failure.isEmpty())
                Report(MqttEvent::Refused, failure);
            else
                Connect();
        });
    });
}

void TMqttBridge::Report(MqttEvent event, const QString& reason)
{
    if (LastReport && LastReport->first == event && LastReport->second == reason)
        return;
    LastReport = { event, reason };
    if (OnStateChange)
        OnStateChange(event, Broker, reason);
}

// The library resolves a name with a call that blocks (up to 10 s on a silent
// name server): names are looked up first, away from the loop.
void TMqttBridge::Connect()
{
    Drop();
    Now = State::Resolving;
    if (QHostAddress(Host).protocol() == QAbstractSocket::IPv4Protocol) {
        ConnectTo(Host);
        return;
    }
    LookupId = QHostInfo::lookupHost(Host, this, [this](const QHostInfo& info) {
        RunGuarded([&] {
            LookupId = -1;
            if (Now != State::Resolving)
                return;
            const auto addresses = info.addresses();
            const auto found = std::find_if(addresses.begin(), addresses.end(),
                [](const QHostAddress& address) { return address.protocol() == QAbstractSocket::IPv4Protocol; });
            if (found == addresses.end()) {
                Lose(MqttEvent::Refused, info.error() == QHostInfo::NoError ? QStringLiteral("no IPv4 address") : info.errorString(), 0);
                return;
            }
            // A certificate is checked against the name; the name server has
            // just answered for it.
            ConnectTo(Tls ? Host : found->toString());
        });
    });
}

void TMqttBridge::ConnectTo(const QString& address)
{
    Session = mosquitto_new(("wirewatch-" + Node).toUtf8().constData(), true, this);
    if (!Session) {
        Lose(MqttEvent::Refused, QString::fromLocal8Bit(std::strerror(errno)), 0);
        return;
    }
    mosquitto_int_option(Session, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_will_set(Session, (Topic + QStringLiteral("/availability")).toUtf8().constData(), 7, "offline", QoS, true);
    if (!User.isEmpty())
        mosquitto_username_pw_set(Session, User.toUtf8().constData(), Password.isEmpty() ? nullptr : Password.constData());
    if (!CaFile.isEmpty()) {
        if (mosquitto_tls_set(Session, QFile::encodeName(CaFile).constData(), nullptr, nullptr, nullptr, nullptr)
            != MOSQ_ERR_SUCCESS) {
            Lose(MqttEvent::Refused, QStringLiteral("the CA file %1 cannot be read").arg(CaFile), 0);
            return;
        }
    } else if (Tls)
        mosquitto_int_option(Session, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    mosquitto_connect_v5_callback_set(Session, &TMqttBridge::OnConnect);
    mosquitto_disconnect_v5_callback_set(Session, &TMqttBridge::OnDisconnect);

    Now = State::Connecting;
    ConnectTimeout.start(ConnectTimeoutMs);
    const int result = mosquitto_connect_async(Session, address.toUtf8().constData(), Port, KeepaliveSeconds);
    if (result != MOSQ_ERR_SUCCESS) {
        Lose(MqttEvent::Refused, ReasonText(result, errno), 0);
        return;
    }
    const int handle = mosquitto_socket(Session);
    Reader = new QSocketNotifier(handle, QSocketNotifier::Read, this);
    QObject::connect(Reader, &QSocketNotifier::activated, this, [this] { RunGuarded([this] { Service(mosquitto_loop_read(Session, 1)); }); });
    Writer = new QSocketNotifier(handle, QSocketNotifier::Write, this);
    QObject::connect(Writer, &QSocketNotifier::activated, this, [this] { RunGuarded([this] { Service(mosquitto_loop_write(Session, 1)); }); });
    Housekeeping.start();
    WatchWrites();
}

// After every call into the library: a connection it lost is given up, and
// what it queued is written once the socket takes it.
void TMqttBridge::Service(int result)
{
    if (Now != State::Connecting && Now != State::Connected)
        return;
    if (result != MOSQ_ERR_SUCCESS) {
        Lose(Now == State::Connected ? MqttEvent::Lost : MqttEvent::Refused, ReasonText(result, errno), 0);
        return;
    }
    WatchWrites();
}

void TMqttBridge::WatchWrites()
{
    if (Writer)
        Writer->setEnabled(mosquitto_want_write(Session));
}

// Leaves the session for the next try to destroy: this may run inside one of
// the library's callbacks. A retry of 0 takes the next step of the backoff.
void TMqttBridge::Lose(MqttEvent event, const QString& reason, int retryMs)
{
    if (Now == State::Idle || Now == State::Waiting)
        return;
    // The notifiers first: the library may already have closed their socket.
    for (QSocketNotifier* notifier : { Reader, Writer }) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    Reader = Writer = nullptr;
    Housekeeping.stop();
    ConnectTimeout.stop();
    if (event == MqttEvent::Lost) {
        // Knocked off twice in a row soon after connecting: another client
        // with our id, which trying again at once would knock off in turn.
        const bool brief = QDateTime::currentMSecsSinceEpoch() - ConnectedAt < BriefConnectionMs;
        BriefConnections = brief ? BriefConnections + 1 : 0;
        if (!brief)
            RetryMs = FirstRetryMs;
        if (BriefConnections >= 2)
            retryMs = LastRetryMs;
    }
    Now = State::Waiting;
    Report(event, reason);
    if (retryMs == 0) {
        retryMs = RetryMs;
        RetryMs = std::min(RetryMs * 2, LastRetryMs);
    }
    Retry.start(retryMs);
}

void TMqttBridge::Drop()
{
    for (QSocketNotifier* notifier : { Reader, Writer })
        delete notifier;
    Reader = Writer = nullptr;
    Housekeeping.stop();
    if (Session)
        mosquitto_destroy(Session);
    Session = nullptr;
}

void TMqttBridge::OnConnect(mosquitto*, void* object, int reason, int, const mqtt5__property*)
{
    auto* bridge = static_cast<TMqttBridge*>(object);
    RunGuarded([&] {
        if (bridge->Now != State::Connecting)
            return;
        if (reason != 0) {
            bridge->Lose(MqttEvent::Refused, ReasonText(reason), 0);
            return;
        }
        bridge->Now = State::Connected;
        bridge->ConnectTimeout.stop();
        bridge->ConnectedAt = QDateTime::currentMSecsSinceEpoch();
        bridge->Report(MqttEvent::Connected);
        bridge->PublishAll();
    });
}

void TMqttBridge::OnDisconnect(mosquitto*, void* object, int reason, const mqtt5__property*)
{
    auto* bridge = static_cast<TMqttBridge*>(object);
    RunGuarded([&] {
        const MqttEvent event = bridge->Now == State::Connected ? MqttEvent::Lost : MqttEvent::Refused;
        bridge->Lose(event, ReasonText(reason, errno), reason == MQTT_RC_SESSION_TAKEN_OVER ? LastRetryMs : 0);
    });
}

// A broker that forgot its retained topics (a restart without persistence)
// learns everything again.
void TMqttBridge::PublishAll()
{
    Publish(Topic + QStringLiteral("/availability"), "online");
    Publish(QStringLiteral("homeassistant/binary_sensor/wirewatch_%1_line/config").arg(Node), DiscoveryDocument());
    if (LineOpen)
        Publish(Topic + QStringLiteral("/line"), *LineOpen ? "open" : "closed");
    ClientsPublished.reset();
    ClientsHold.stop();
    PublishClients();
}

void TMqttBridge::Publish(const QString& topic, const QByteArray& payload)
{
    if (Now != State::Connected)
        return;
    mosquitto_publish(Session, nullptr, topic.toUtf8().constData(), int(payload.size()), payload.constData(), QoS, true);
    WatchWrites();
}

void TMqttBridge::SetLineOpen(bool open)
{
    if (LineOpen == open)
        return;
    LineOpen = open;
    Publish(Topic + QStringLiteral("/line"), open ? "open" : "closed");
}

void TMqttBridge::SetClients(int count)
{
    Clients = count;
    if (!ClientsHold.isActive())
        PublishClients();
}

// At most once a second: clients that come and go by the thousand are one
// message each second, the last count of which is the one that stays.
void TMqttBridge::PublishClients()
{
    if (Now != State::Connected || ClientsPublished == Clients)
        return;
    ClientsPublished = Clients;
    Publish(Topic + QStringLiteral("/clients"), QByteArray::number(Clients));
    ClientsHold.start(ClientsHoldMs);
}

QByteArray TMqttBridge::DiscoveryDocument() const
{
    const QString host = QSysInfo::machineHostName();
    const QJsonObject device {
        { "identifiers", QJsonArray { QStringLiteral("wirewatch_") + Node } },
        { "name", QStringLiteral("Wirewatch ") + host },
        { "manufacturer", "Wirewatch" },
        { "model", "WW_server" },
        { "sw_version", QStringLiteral(WIREWATCH_VERSION) },
    };
    const QJsonObject document {
        { "name", "Dial-up line" },
        { "device_class", "connectivity" },
        { "state_topic", Topic + QStringLiteral("/line") },
        { "payload_on", "open" },
        { "payload_off", "closed" },
        { "availability_topic", Topic + QStringLiteral("/availability") },
        { "payload_available", "online" },
        { "payload_not_available", "offline" },
        { "unique_id", QStringLiteral("wirewatch_%1_line").arg(Node) },
        { "device", device },
    };
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}
