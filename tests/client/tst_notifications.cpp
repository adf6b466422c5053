#include "ConnectedClient.h"
#include "DesktopProcess.h"
#include "PrivateBus.h"
#include "TestApplication.h"

#include <QAction>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>

#include <csignal>

// The client's desktop notifications, against python3-dbusmock's notification
// daemon on a session bus of the test's own. Under offscreen there is no
// notification area, so every popup here comes from a client whose icon nobody sees.

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");

struct NotifyCall
{
    QString App;
    uint Replaces = 0;
    QString Icon;
    QString Summary;
    QString Body;
    QStringList Actions;
    QVariantMap Hints;
    int Expiry = 0;
};

// dbusmock's notification daemon, which records every call. Its first popup gets
// the id 1; a call that names one to replace gets that id back.
class NotificationDaemon
{
public:
    NotificationDaemon()
    {
        // Debian's Python, which python3-dbusmock installs into; the call log goes nowhere.
        Pid = DesktopProcess::Start(
            { "/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l", "/dev/null" });
        QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
        if (!QTest::qWaitFor([&] { return bus->servicePid(Service).value() == uint(Pid); }, 30000))
            qFatal("dbusmock's notification daemon did not take its name");
    }
    ~NotificationDaemon()
    {
        Resume();
        DesktopProcess::Stop(Pid);
    }
    NotificationDaemon(const NotificationDaemon&) = delete;
    NotificationDaemon& operator=(const NotificationDaemon&) = delete;

    void Pause() { kill(Pid, SIGSTOP); }
    void Resume() { kill(Pid, SIGCONT); }

    // Every Notify call so far. The client shares the test's connection to the
    // bus, so a call it has sent is listed here.
    QList<NotifyCall> Calls() const
    {
        QDBusMessage ask
            = QDBusMessage::createMethodCall(Service, Path, QStringLiteral("org.freedesktop.DBus.Mock"), "GetMethodCalls");
        ask << QStringLiteral("Notify");
        const QDBusMessage reply = QDBusConnection::sessionBus().call(ask);
        if (reply.type() != QDBusMessage::ReplyMessage)
            qFatal("GetMethodCalls failed: %s", qPrintable(reply.errorMessage()));
        QList<NotifyCall> calls;
        const QDBusArgument list = reply.arguments().value(0).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            qulonglong time;
            QVariantList arguments;
            list.beginStructure();
            list >> time >> arguments;
            list.endStructure();
            if (arguments.size() != 8)
                qFatal("Notify was called with %d arguments", int(arguments.size()));
            calls.append({ arguments[0].toString(), arguments[1].toUInt(), arguments[2].toString(),
                arguments[3].toString(), arguments[4].toString(), arguments[5].toStringList(),
                qdbus_cast<QVariantMap>(arguments[6]), arguments[7].toInt() });
        }
        list.endArray();
        return calls;
    }

    QStringList Bodies() const
    {
        QStringList bodies;
        for (const NotifyCall& call : Calls())
            bodies.append(call.Body);
        return bodies;
    }

private:
    pid_t Pid = 0;
};

// What happens next: "open" and "closed" are the server's status, "quit" and
// "reset" the server's end of the connection, "menu" the menu's Disconnect or
// Connect (which the server accepts).
void Happen(Connected& link, const QString& event)
{
    if (event == "quit" || event == "reset") {
        Application->SetNextAnswer(mrOk);
        if (event == "quit")
            link.Server.Close();
        else
            link.Server.Reset();
        QTRY_COMPARE(link.Main().TrayState, int(TrayBroken));
    } else if (event == "menu") {
        const bool connecting = link.Main().Disconnect1->text() == "Connect";
        link.Main().Disconnect1->trigger();
        if (connecting)
            QTRY_VERIFY((link.Server.Accept(), link.Active()));
    } else {
        const bool open = event == "open";
        QVERIFY(link.Deliver(open ? "Lines open" : "Lines closed"));
        QCOMPARE(link.Main().TrayState, int(open ? TrayOpen : TrayClosed));
    }
}

} // namespace

class TestNotifications : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void oneCallPerChange_data();
    void oneCallPerChange();
    void hungDaemonHoldsNothingUp();
    void withoutDaemon();
    void notifySetting_data();
    void notifySetting();
};

void TestNotifications::init()
{
    Application->AnsweredBoxes.clear();
}

// Each row: what the server does, and the text of the popup each event brings
// (none where empty).
void TestNotifications::oneCallPerChange_data()
{
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("popups");
    QTest::newRow("first status") << QStringList { "open" } << QStringList { "" };
    QTest::newRow("open, closed") << QStringList { "open", "closed" } << QStringList { "", "Connection closed" };
    QTest::newRow("closed, open") << QStringList { "closed", "open" } << QStringList { "", "Connection open" };
    QTest::newRow("a status again") << QStringList { "open", "open", "closed", "closed" }
                                    << QStringList { "", "", "Connection closed", "" };
    QTest::newRow("server quits") << QStringList { "closed", "quit" }
                                  << QStringList { "", "Disconnected from server." };
    QTest::newRow("reset, then dropped") << QStringList { "open", "reset", "menu" }
                                         << QStringList { "", "Disconnect error (127.0.0.1)", "" };
    QTest::newRow("a new connection after a break") << QStringList { "open", "quit", "menu", "open" }
                                                    << QStringList { "", "Disconnected from server.", "", "Connection open" };
    QTest::newRow("flapping") << QStringList { "closed", "open", "closed", "open" }
                              << QStringList { "", "Connection open", "Connection closed", "Connection open" };
}

void TestNotifications::oneCallPerChange()
{
    QFETCH(QStringList, events);
    QFETCH(QStringList, popups);
    NotificationDaemon daemon;
    Connected link;
    QStringList bodies;
    for (qsizetype i = 0; i < events.size(); ++i) {
        Happen(link, events[i]);
        if (QTest::currentTestFailed())
            return;
        if (!popups[i].isEmpty())
            bodies.append(popups[i]);
        QTRY_COMPARE(daemon.Bodies(), bodies);
        // The client takes in the popup's id before the next change, as it does
        // from a daemon that keeps up.
        QCoreApplication::processEvents();
    }

    const QList<NotifyCall> calls = daemon.Calls();
    for (qsizetype i = 0; i < calls.size(); ++i) {
        const NotifyCall& call = calls[i];
        const bool broken = call.Body.startsWith("Disconnect");
        const char* icon = broken            ? "wirewatch-broken"
            : call.Body == "Connection open" ? "wirewatch-open"
                                             : "wirewatch-closed";
        QCOMPARE(call.App, QString("Wirewatch Client"));
        QCOMPARE(call.Summary, QString("Wirewatch"));
        QCOMPARE(call.Icon, QString(icon));
        QCOMPARE(call.Actions, QStringList());
        QCOMPARE(call.Expiry, -1);
        QCOMPARE(call.Hints.value("desktop-entry"), QVariant(QString("wirewatch-client")));
        const QVariant urgency = call.Hints.value("urgency");
        QCOMPARE(urgency.metaType(), QMetaType::fromType<uchar>());
        QCOMPARE(urgency.value<uchar>(), uchar(broken ? 2 : 1));
        // The first popup got the id 1; every later one takes its place.
        QCOMPARE(call.Replaces, uint(i == 0 ? 0 : 1));
    }
}

// A daemon that has stopped answering: the client goes on at once with every
// change and its menu, and the newest state shows once the daemon is back.
void TestNotifications::hungDaemonHoldsNothingUp()
{
    NotificationDaemon daemon;
    Connected link;
    Happen(link, "open");
    daemon.Pause();
    const QStringList events { "closed", "open", "closed", "open" };
    // A client that waited for the daemon, even for no longer than the 1 s its
    // call is given, would spend at least that long here.
    QElapsedTimer clock;
    clock.start();
    for (const QString& event : events) {
        Happen(link, event);
        if (QTest::currentTestFailed())
            return;
    }
    link.Main().Disconnect1->trigger();
    QVERIFY(!link.Active());
    QCOMPARE(link.Main().Disconnect1->text(), QString("Connect"));
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed()) + " ms"));

    // The popup on its way when the daemon stopped, then only the newest of those
    // held back (the menu's own disconnect breaks the connection too).
    daemon.Resume();
    QTRY_COMPARE(daemon.Bodies(), (QStringList { "Connection closed", "Disconnected from server." }));
}

// No notification service on the bus: no box, no popup, the tray as ever; one that
// starts later shows the next change.
void TestNotifications::withoutDaemon()
{
    Connected link;
    for (const QString& event : { "open", "closed", "open" }) {
        Happen(link, event);
        if (QTest::currentTestFailed())
            return;
    }
    QCOMPARE(link.Client->Tip(), QString("Connection open"));
    QVERIFY(Application->AnsweredBoxes.isEmpty());

    NotificationDaemon daemon;
    Happen(link, "closed");
    QTRY_COMPARE(daemon.Bodies(), QStringList { "Connection closed" });
}

// Each row: the client key's "Notify" value, and whether a change brings a popup.
void TestNotifications::notifySetting_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("popup");
    QTest::newRow("missing") << QByteArray() << true;
    QTest::newRow("0") << QByteArray("\"Notify\"=dword:00000000\n") << false;
    QTest::newRow("1") << QByteArray("\"Notify\"=dword:00000001\n") << true;
    QTest::newRow("a string, ignored") << QByteArray("\"Notify\"=\"0\"\n") << true;
}

void TestNotifications::notifySetting()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, popup);
    NotificationDaemon daemon;
    Connected link(value);
    Happen(link, "open");
    Happen(link, "closed");
    // A popup, when there is one, was sent before the daemon is asked.
    QCOMPARE(daemon.Bodies(), popup ? QStringList { "Connection closed" } : QStringList {});
}

int main(int argc, char** argv)
{
    PrivateBus bus;
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.Address);
    TApplication app(argc, argv);
    FailOnUnansweredBoxes();
    TestNotifications test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_notifications.moc"
