#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

// DNS-SD on the LAN: a server announces itself as _wirewatch._tcp, a client
// finds the servers announced. Both are silent and harmless where the system's
// discovery service is missing: they only report why, once.

// One server found on the LAN: the same service seen on several interfaces is
// one server.
struct FoundServer
{
    QString Name; // the service name, "Wirewatch on gateway"
    QString HostName; // as announced, "gateway.local"
    QString Address; // IPv4, dotted
    uint16_t Port = 0;

    friend bool operator==(const FoundServer&, const FoundServer&) = default;
};

// Publishes one service while the server listens, and again whenever the
// discovery service comes back; withdraws it at once when told to or destroyed.
class ServiceAnnouncer : public QObject
{
    Q_OBJECT
public:
    // The machine's discovery service.
    static std::unique_ptr<ServiceAnnouncer> Create();

    virtual void Announce(uint16_t port) = 0;
    virtual void Withdraw() = 0;

signals:
    // A line for the history (and the journal in service mode), such as
    // "Not announced on the LAN: avahi-daemon is not running".
    void Note(const QString& text);
};

// Browses for servers and resolves each one found, asynchronously.
class ServiceBrowser : public QObject
{
    Q_OBJECT
public:
    // The machine's discovery service.
    static std::unique_ptr<ServiceBrowser> Create();

    virtual void Start() = 0;
    virtual QList<FoundServer> Servers() const = 0;

signals:
    // The list of servers changed.
    void Changed();
    // The first answers are in (about a second after Start).
    void AllForNow();
    // The search cannot run, and why ("avahi-daemon is not running").
    void Unavailable(const QString& reason);
};
