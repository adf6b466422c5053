#include "Avahi.h"
#include "ServiceDiscovery.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QSysInfo>

namespace {

// Publishes through avahi-daemon: one entry group holding the one service. Every
// call is asynchronous; a reply that arrives after a withdrawal, or from a daemon
// that has gone since, is dropped.
class AvahiAnnouncer final : public ServiceAnnouncer
{
    Q_OBJECT
public:
    AvahiAnnouncer()
        : Bus(QDBusConnection::systemBus())
        , Watcher(Avahi::Service, Bus)
    {
        qDBusRegisterMetaType<QList<QByteArray>>();
        if (!Bus.isConnected())
            return;
        connect(&Watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] { Publish(); });
        connect(&Watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { Forget(); });
        Bus.connect(Avahi::Service, Avahi::ServerPath, Avahi::ServerInterface, QStringLiteral("StateChanged"), this,
            SLOT(ServerStateChanged(int, QString)));
        Bus.connect(Avahi::Service, QString(), Avahi::EntryGroupInterface, QStringLiteral("StateChanged"), this,
            SLOT(GroupStateChanged(int, QString, QDBusMessage)));
    }
    ~AvahiAnnouncer() override { Withdraw(); }

    void Announce(uint16_t port) override
    {
        Withdraw();
        Port = port;
        Name = QStringLiteral("Wirewatch on ") + QSysInfo::machineHostName();
        Wanted = true;
        LastNote.clear();
        if (!Bus.isConnected()) {
            // The server is still being set up: the note comes once it runs.
            QMetaObject::invokeMethod(
                this, [this] { Fail(Avahi::NoBusReason(Bus)); }, Qt::QueuedConnection);
            return;
        }
        Publish();
    }

    // Freeing the group makes the daemon say goodbye for the service at once.
    void Withdraw() override
    {
        Wanted = false;
        Release(QDBus::Block);
    }

private slots:
    void ServerStateChanged(int state, const QString&)
    {
        if (state == Avahi::ServerRunning) {
            Publish();
        } else if (state == Avahi::ServerRegistering || state == Avahi::ServerCollision) {
            // The host's own records are being set up again (a new host name): the
            // service follows once the daemon runs again.
            Release(QDBus::NoBlock);
        }
    }

    void GroupStateChanged(int state, const QString& error, const QDBusMessage& message)
    {
        if (Group.isEmpty() || message.path() != Group)
            return;
        if (state == Avahi::GroupCollision) {
            Busy = true;
            Ask(Group, Avahi::EntryGroupInterface, QStringLiteral("Reset"), {}, [this](const QDBusMessage&) { Rename(); });
        } else if (state == Avahi::GroupFailure) {
            Fail(QStringLiteral("avahi-daemon could not publish the service: %1").arg(error));
        }
    }

private:
    // Asks for the daemon's state, and publishes once it runs.
    void Publish()
    {
        if (!Wanted || Busy || !Group.isEmpty())
            return;
        Busy = true;
        Ask(Avahi::ServerPath, Avahi::ServerInterface, QStringLiteral("GetState"), {},
            [this](const QDBusMessage& reply) {
                if (reply.arguments().value(0).toInt() != Avahi::ServerRunning) {
                    Busy = false; // StateChanged tells when it runs
                    return;
                }
                Ask(Avahi::ServerPath, Avahi::ServerInterface, QStringLiteral("EntryGroupNew"), {},
                    [this](const QDBusMessage& reply) {
                        Group = qdbus_cast<QDBusObjectPath>(reply.arguments().value(0)).path();
                        AddService();
                    });
            });
    }

    void AddService()
    {
        const QList<QByteArray> txt { "txtvers=1", "version=" + QCoreApplication::applicationVersion().toUtf8() };
        const QVariantList arguments { Avahi::AnyInterface, Avahi::IPv4, 0u, Name, Avahi::ServiceType, QString(),
            QString(), QVariant::fromValue<quint16>(Port), QVariant::fromValue(txt) };
        Ask(
            Group, Avahi::EntryGroupInterface, QStringLiteral("AddService"), arguments,
            [this](const QDBusMessage&) {
                Ask(Group, Avahi::EntryGroupInterface, QStringLiteral("Commit"), {},
                    [this](const QDBusMessage&) {
                        Busy = false;
                        LastNote.clear();
                    });
            },
            // Another program of this host holds the name already.
            QStringLiteral("org.freedesktop.Avahi.CollisionError"), [this] { Rename(); });
    }

    void Rename()
    {
        Ask(Avahi::ServerPath, Avahi::ServerInterface, QStringLiteral("GetAlternativeServiceName"), { Name },
            [this](const QDBusMessage& reply) {
                Name = reply.arguments().value(0).toString();
                AddService();
            });
    }

    // Calls the daemon; onReply gets a reply of the current publication, and an
    // error other than the one expected ends the publication with a note.
    template <class OnReply, class OnExpected = void (*)()>
    void Ask(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments,
        OnReply onReply, const QString& expectedError = {}, OnExpected onExpected = nullptr)
    {
        auto* watcher = new QDBusPendingCallWatcher(
            Bus.asyncCall(Avahi::Call(path, interface, method, arguments), Avahi::TimeoutMs), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, generation = Generation, onReply, expectedError, onExpected] {
                watcher->deleteLater();
                if (generation != Generation)
                    return;
                const QDBusMessage reply = watcher->reply();
                if (reply.type() != QDBusMessage::ErrorMessage)
                    onReply(reply);
                else if (!expectedError.isEmpty() && reply.errorName() == expectedError)
                    onExpected();
                else
                    Fail(Avahi::Reason(QDBusError(reply)));
            });
    }

    void Fail(const QString& reason)
    {
        Release(QDBus::NoBlock);
        const QString note = QStringLiteral("Not announced on the LAN: ") + reason;
        // A daemon that keeps failing the same way is told of once.
        if (note != LastNote)
            emit Note(note);
        LastNote = note;
    }

    // Frees the entry group, which takes the service off the LAN.
    void Release(QDBus::CallMode mode)
    {
        const QString group = Group;
        Forget();
        if (!group.isEmpty())
            Bus.call(Avahi::Call(group, Avahi::EntryGroupInterface, QStringLiteral("Free")), mode, Avahi::TimeoutMs);
    }

    // Drops what the daemon holds for us: it has gone, or is asked to let go.
    void Forget()
    {
        ++Generation;
        Group.clear();
        Busy = false;
    }

    QDBusConnection Bus;
    QDBusServiceWatcher Watcher;
    bool Wanted = false;
    uint16_t Port = 0;
    QString Name;
    QString Group; // the entry group's object path, while the daemon holds one for us
    bool Busy = false; // a publication is under way
    quint64 Generation = 0;
    QString LastNote;
};

} // namespace

std::unique_ptr<ServiceAnnouncer> ServiceAnnouncer::Create()
{
    return std::make_unique<AvahiAnnouncer>();
}

#include "AvahiAnnouncer.moc"
