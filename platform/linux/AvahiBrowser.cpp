/*
 * Finds servers through avahi-daemon on the system bus and keeps a list of those resolved. Start
 * subscribes to the browser's signals and then asks for a browser; BrowserSignal turns each new
 * item into an entry and a resolve call, and the reply fills in the entry and leads to
 * TellChanges. Calls to the daemon go through Expect, so replies arrive from the event loop,
 * interleaved with signals. The handlers share Entries, Resolving and the flags, and Restart
 * empties the entries when the daemon's owner changes.
 */
#include "Avahi.h"
#include "FoundServers.h"
#include "ServiceDiscovery.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>

#include <algorithm>

namespace {

// AVAHI_LOOKUP_RESULT_LOCAL: the service is published by this machine.
constexpr uint LocalResult = 8;
// avahi-daemon itself gives up on a resolve after 5 s, for an entry that has gone.
constexpr int ResolveTimeoutMs = 6000;
// Signals that arrive before an older daemon names the browser, kept until it does.
constexpr qsizetype MostEarlySignals = 1000;

// Browses through avahi-daemon. Each entry the browser reports (one per
// interface) is resolved once; the entries of one name are one server. When the
// daemon goes, its servers go with it; when it comes (back), browsing starts again.
class AvahiBrowser final : public ServiceBrowser
{
    Q_OBJECT
public:
    AvahiBrowser()
        : Bus(QDBusConnection::systemBus())
        , Watcher(Avahi::Service, Bus, QDBusServiceWatcher::WatchForOwnerChange)
    {
    }

    void Start() override
    {
        if (Started)
            return;
        Started = true;
        if (!Bus.isConnected()) {
            Fail(Avahi::NoBusReason(Bus));
            return;
        }
        // Any sender: naming the service would make Qt ask the bus for its owner, and wait.
        for (const char* name : { "ItemNew", "ItemRemove", "AllForNow", "Failure" }) {
            Bus.connect(QString(), QString(), Avahi::ServiceBrowserInterface, QLatin1String(name), this,
                SLOT(BrowserSignal(QDBusMessage)));
        }
        // An empty new owner means the daemon has left the bus. A direct handover from one owner
        // to another counts as coming back and browses afresh.
        connect(&Watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) { Restart(owner.isEmpty()); });
        Browse();
    }

    QList<FoundServer> Servers() const override { return Told; }

private:
    void Browse()
    {
        Expect(Avahi::Call(Avahi::ServerPath, Avahi::Server2Interface, QStringLiteral("ServiceBrowserPrepare"),
                   BrowserArguments()),
            Avahi::TimeoutMs, [this](const QDBusMessage& reply) {
                // A reply that is no error gives an error of type NoError, so it passes this test
                // and goes on to Named.
                const QDBusError error(reply);
                if (error.type() == QDBusError::UnknownMethod || error.type() == QDBusError::UnknownInterface) {
                    StartOlderDaemon();
                    return;
                }
                if (!Named(reply))
                    return;
                // Start comes only after Named has stored the path, so the browser's first signals
                // can be matched to it.
                Expect(Avahi::Call(BrowserPath, Avahi::ServiceBrowserInterface, QStringLiteral("Start")),
                    Avahi::TimeoutMs, [this](const QDBusMessage& started) {
                        if (started.type() == QDBusMessage::ErrorMessage)
                            Fail(Avahi::Reason(QDBusError(started)));
                    });
            });
    }

    // The daemon went, or came: what the old one found is gone either way.
    void Restart(bool gone)
    {
        // With the path empty, BrowserSignal holds signals back until the next browser is named.
        // Resolving keeps its count, because resolve calls still pending each lower it when they
        // end.
        BrowserPath.clear();
        Early.clear();
        Entries.clear();
        BrowserAllForNow = ToldAllForNow = false;
        // With no entries left this announces an empty list, if servers had been told, before
        // Unavailable goes out.
        TellChanges();
        if (gone) {
            Fail(QStringLiteral("avahi-daemon is not running"));
            return;
        }
        // Lets BrowserSignal act again and the next failure be reported.
        Failed = false;
        Browse();
    }

private slots:
    void BrowserSignal(const QDBusMessage& message)
    {
        if (BrowserPath.isEmpty()) {
            if (Early.size() < MostEarlySignals)
                Early.append(message);
            return;
        }
        // The subscription names no path, so signals of any other browser are dropped here.
        if (message.path() != BrowserPath || Failed)
            return;
        const QString member = message.member();
        const QVariantList arguments = message.arguments();
        if (member == QLatin1String("AllForNow")) {
            BrowserAllForNow = true;
            TellAllForNow();
        } else if (member == QLatin1String("Failure")) {
            Fail(QStringLiteral("avahi-daemon: %1").arg(arguments.value(0).toString()));
        } else if (arguments.size() >= 5) {
            // The arguments are interface, protocol, name, type and domain; the type at index 3 is
            // skipped, as only one type is browsed for.
            const Entry entry { arguments[0].toInt(), arguments[1].toInt(), arguments[2].toString(),
                arguments[4].toString(), {}, false };
            if (member == QLatin1String("ItemNew"))
                Add(entry);
            else if (member == QLatin1String("ItemRemove"))
                Remove(entry);
        }
    }

private:
    struct Entry
    {
        int Interface = 0;
        int Protocol = 0;
        QString Name;
        QString Domain;
        FoundServer Server; // port 0 until resolved
        bool Local = false;

        // Leaves out Server and Local, which are still blank in an entry built from a signal.
        bool Same(const Entry& other) const
        {
            return Interface == other.Interface && Protocol == other.Protocol && Name == other.Name
                && Domain == other.Domain;
        }
    };

    QVariantList BrowserArguments() const
    {
        // The integer types matter: 0u goes out as an unsigned D-Bus integer, and a signed one
        // would not match the method's signature.
        return { Avahi::AnyInterface, Avahi::IPv4, Avahi::ServiceType, QString(), 0u };
    }

    // An older daemon has no Prepare: the browser reports at once, so the
    // signals were subscribed to before, and those of its path are replayed.
    void StartOlderDaemon()
    {
        Expect(Avahi::Call(Avahi::ServerPath, Avahi::ServerInterface, QStringLiteral("ServiceBrowserNew"),
                   BrowserArguments()),
            Avahi::TimeoutMs, [this](const QDBusMessage& reply) {
                if (!Named(reply))
                    return;
                // Early is emptied before the replay, and BrowserPath is set by now, so no message
                // is put back in the queue.
                for (const QDBusMessage& early : std::exchange(Early, {}))
                    BrowserSignal(early);
            });
    }

    // Takes the browser's path from the reply; false, having failed, on an error.
    bool Named(const QDBusMessage& reply)
    {
        if (reply.type() == QDBusMessage::ErrorMessage) {
            Fail(Avahi::Reason(QDBusError(reply)));
            return false;
        }
        // A reply without arguments yields an empty path here and ends in the failure below.
        BrowserPath = reply.arguments().value(0).value<QDBusObjectPath>().path();
        if (BrowserPath.isEmpty()) {
            Fail(QStringLiteral("avahi-daemon gave no browser"));
            return false;
        }
        Early.removeIf([this](const QDBusMessage& early) { return early.path() != BrowserPath; });
        return true;
    }

    void Add(const Entry& entry)
    {
        if (std::any_of(Entries.begin(), Entries.end(), [&](const Entry& known) { return known.Same(entry); }))
            return;
        Entries.append(entry);
        // Counted up before the call and down on any outcome, a timeout included, so an entry that
        // never answers delays AllForNow by 6 s at most. The handler holds its own copy of the
        // entry, since Entries may change meanwhile.
        ++Resolving;
        Expect(Avahi::Call(Avahi::ServerPath, Avahi::ServerInterface, QStringLiteral("ResolveService"),
                   { entry.Interface, entry.Protocol, entry.Name, Avahi::ServiceType, entry.Domain, Avahi::IPv4, 0u }),
            ResolveTimeoutMs, [this, entry](const QDBusMessage& reply) {
                --Resolving;
                Resolved(entry, reply);
                TellAllForNow();
            });
    }

    void Resolved(const Entry& resolved, const QDBusMessage& reply)
    {
        const auto known = std::find_if(
            Entries.begin(), Entries.end(), [&](const Entry& entry) { return entry.Same(resolved); });
        const QVariantList values = reply.arguments();
        // An entry removed while its resolve ran is no longer found, and its reply is dropped. A
        // failed resolve leaves the port at 0, which keeps the entry out of the list. Index 10 is
        // the last one read, hence 11 values.
        if (known == Entries.end() || reply.type() == QDBusMessage::ErrorMessage || values.size() < 11)
            return;
        known->Server = { resolved.Name, values[5].toString(), values[7].toString(), uint16_t(values[8].toUInt()) };
        known->Local = values[10].toUInt() & LocalResult;
        TellChanges();
    }

    void Remove(const Entry& entry)
    {
        // Only this interface's entry goes: a name seen on interfaces 2 and 3 stays listed through
        // 3 when 2 is removed.
        Entries.removeIf([&](const Entry& known) { return known.Same(entry); });
        TellChanges();
    }

    void TellChanges()
    {
        QList<ResolvedService> answers;
        for (const Entry& entry : Entries) {
            if (entry.Server.Port != 0)
                answers.append({ entry.Server, entry.Local });
        }
        QList<FoundServer> servers = OneServerPerName(answers);
        if (servers == Told)
            return;
        // Stored before the signal, so a slot that calls Servers gets the new list.
        Told = std::move(servers);
        emit Changed();
    }

    // Once: the browser's first answers are in, and each of them is resolved.
    void TellAllForNow()
    {
        // With three items and then AllForNow, Resolving falls from 3 to 0 and the last reply
        // emits; with no items, the AllForNow signal itself does.
        if (BrowserAllForNow && Resolving == 0 && !ToldAllForNow && !Failed) {
            ToldAllForNow = true;
            emit AllForNow();
        }
    }

    void Fail(const QString& reason)
    {
        // Only the first reason is told until Restart clears the flag; calls that fail after it
        // add nothing.
        if (Failed)
            return;
        Failed = true;
        emit Unavailable(reason);
    }

    template<typename Handler> void Expect(const QDBusMessage& call, int timeout, Handler handler)
    {
        // The watcher is a child of this object, so no handler runs once the browser is destroyed.
        // A timeout arrives as an error reply, so handlers need no separate case for it.
        auto* watcher = new QDBusPendingCallWatcher(Bus.asyncCall(call, timeout), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, handler] {
            watcher->deleteLater();
            handler(watcher->reply());
        });
    }

    // Must stay above Watcher, which is constructed from it.
    QDBusConnection Bus;
    QDBusServiceWatcher Watcher;
    bool Started = false;
    bool Failed = false;
    bool BrowserAllForNow = false;
    bool ToldAllForNow = false;
    int Resolving = 0;
    QString BrowserPath;
    QList<QDBusMessage> Early;
    QList<Entry> Entries;
    QList<FoundServer> Told;
};

} // namespace

std::unique_ptr<ServiceBrowser> ServiceBrowser::Create()
{
    return std::make_unique<AvahiBrowser>();
}

#include "AvahiBrowser.moc"
