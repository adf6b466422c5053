#include "NetworkNamespace.h"
#include "PppLinks.h"
#include "PrivateBus.h"
#include "RemoteAccessProbe.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

// NetworkManager's dial-up connections among the machine's lines, against
// python3-dbusmock's NetworkManager on a private system bus.

using Settings = QMap<QString, QVariantMap>;

namespace {

const QString Service = QStringLiteral("org.freedesktop.NetworkManager");
const QString ManagerPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString MockInterface = QStringLiteral("org.freedesktop.DBus.Mock");
const QString DeviceInterface = QStringLiteral("org.freedesktop.NetworkManager.Device");
const QString ActiveInterface = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");

constexpr uint Activating = 1;
constexpr uint Activated = 2;
constexpr uint Deactivating = 3;
constexpr int DeviceActivated = 100;

// A process the test starts for itself (the bus, the mock). The test ends it by
// its own process id; should the test die first, the kernel ends it.
class HelperProcess : public QProcess
{
public:
    HelperProcess()
    {
        const pid_t test = getpid();
        setChildProcessModifier([test] {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != test)
                _exit(127);
        });
    }
    ~HelperProcess() override { End(); }

    void End()
    {
        if (state() == QProcess::NotRunning)
            return;
        kill();
        waitForFinished();
    }

    // Signals go to this process alone.
    void Signal(int signal)
    {
        const qint64 pid = processId();
        if (pid > 0)
            ::kill(static_cast<pid_t>(pid), signal);
    }
};

// dbusmock's NetworkManager template, driven through its control interface.
class MockNetworkManager
{
public:
    ~MockNetworkManager() { Stop(); }

    // Empty when it runs and owns its name, else what went wrong.
    QString Start()
    {
        // Debian's Python, which python3-dbusmock installs into.
        Process.setProgram(QStringLiteral("/usr/bin/python3"));
        Process.setArguments({ "-m", "dbusmock", "--template", "networkmanager", "--system" });
        // It logs every call there; a pipe nobody reads would stop it once full.
        Process.setStandardOutputFile(QProcess::nullDevice());
        Process.start();
        if (!Process.waitForStarted())
            return QStringLiteral("python3 cannot be started: ") + Process.errorString();
        QDBusConnectionInterface* bus = QDBusConnection::systemBus().interface();
        const bool registered = QTest::qWaitFor(
            [&] { return bus->isServiceRegistered(Service) || Process.state() != QProcess::Running; }, 30000);
        if (!registered || !bus->isServiceRegistered(Service))
            return QStringLiteral("dbusmock did not take its name: ") + Process.readAllStandardError();
        return {};
    }

    void Stop() { Process.End(); }

    bool Running() const { return Process.state() == QProcess::Running; }

    void Pause() { Process.Signal(SIGSTOP); }
    void Resume() { Process.Signal(SIGCONT); }

    // A device whose kernel link is ipInterface once the connection is up.
    QString AddDevice(const QString& ipInterface)
    {
        const QString name = QStringLiteral("dev%1").arg(++Made);
        const QString device
            = Call(ManagerPath, MockInterface, "AddEthernetDevice", { name, name, DeviceActivated })
                  .toString();
        SetProperty(device, DeviceInterface, "IpInterface", ipInterface);
        return device;
    }

    // An active connection of the given settings on the device, in the given state.
    QString Activate(const QString& device, const Settings& settings, uint state)
    {
        const QString connection = Call(QStringLiteral("/org/freedesktop/NetworkManager/Settings"),
            QStringLiteral("org.freedesktop.NetworkManager.Settings"), "AddConnection",
            { QVariant::fromValue(settings) })
                                       .value<QDBusObjectPath>()
                                       .path();
        const QString active = Call(ManagerPath, MockInterface, "AddActiveConnection",
            { QStringList { device }, connection, QStringLiteral("/"), QStringLiteral("active%1").arg(++Made),
                state })
                                   .toString();
        Active.append({ device, active });
        return active;
    }

    void SetState(const QString& active, uint state) { SetProperty(active, ActiveInterface, "State", state); }

    void Deactivate(const QString& device, const QString& active)
    {
        Active.removeOne({ device, active });
        Call(ManagerPath, MockInterface, "RemoveActiveConnection", { device, active });
    }

    // What a test left active, so that the next one starts without it.
    void DeactivateAll()
    {
        const QList<QPair<QString, QString>> active = std::exchange(Active, {});
        for (const auto& [device, connection] : active) {
            if (Running())
                Deactivate(device, connection);
        }
    }

    QStringList Failures;

private:
    void SetProperty(const QString& path, const QString& interface, const char* name, const QVariant& value)
    {
        Call(ManagerPath, MockInterface, "SetProperty",
            { path, interface, QString::fromLatin1(name), QVariant::fromValue(QDBusVariant(value)) });
    }

    QVariant Call(
        const QString& path, const QString& interface, const char* method, const QVariantList& arguments)
    {
        QDBusMessage message
            = QDBusMessage::createMethodCall(Service, path, interface, QString::fromLatin1(method));
        message.setArguments(arguments);
        const QDBusMessage reply = QDBusConnection::systemBus().call(message);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            Failures << QStringLiteral("%1: %2").arg(QLatin1String(method), reply.errorMessage());
            return {};
        }
        return reply.arguments().value(0);
    }

    HelperProcess Process;
    int Made = 0;
    QList<QPair<QString, QString>> Active; // device and active connection
};

Settings Connection(const QString& id, const QString& type, const Settings& more = {})
{
    Settings settings = more;
    settings[QStringLiteral("connection")] = QVariantMap { { "id", id }, { "type", type } };
    return settings;
}

} // namespace

class TestNetworkManager : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir Folder;
    std::unique_ptr<PrivateBus> Bus;
    MockNetworkManager Mock;
    bool MockSeen = false;

    // Starts the mock unless it runs, and waits until the lines show it: the
    // remote access service learns of a new NetworkManager from the bus.
    void UseMock()
    {
        if (Mock.Running() && MockSeen)
            return;
        MockSeen = false;
        if (!Mock.Running()) {
            const QString error = Mock.Start();
            QVERIFY2(error.isEmpty(), qPrintable(error));
        }
        const QString device = Mock.AddDevice(QStringLiteral("wwan9"));
        const QString probe = Mock.Activate(device, Connection("Probe", "gsm"), Activated);
        QTRY_COMPARE(Summary(PollConnections()), QStringLiteral("Probe (gsm): connected"));
        Mock.Deactivate(device, probe);
        QCOMPARE(Summary(PollConnections()), QStringLiteral("none"));
        QVERIFY2(Mock.Failures.isEmpty(), qPrintable(Mock.Failures.join('\n')));
        MockSeen = true;
    }

private slots:
    void initTestCase()
    {
        qDBusRegisterMetaType<Settings>();
        qunsetenv("WIREWATCH_LINES");
        QVERIFY(Folder.isValid());

        // Before anything in this process asks for the system bus.
        Bus = std::make_unique<PrivateBus>(Folder.filePath(QStringLiteral("system_bus_socket")).toLocal8Bit());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", Bus->Address);
        QVERIFY(QDBusConnection::systemBus().isConnected());
    }

    void cleanupTestCase()
    {
        Mock.Stop();
        Bus.reset();
    }

    void cleanup()
    {
        Mock.Resume();
        Mock.DeactivateAll();
        const QStringList failures = std::exchange(Mock.Failures, {});
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
    }

    // Without NetworkManager only the kernel's links count, at once and without
    // an error; once it appears on the bus its connections count, and once it
    // has gone they count no more.
    void networkManagerAbsentThenStarted()
    {
        Mock.Stop();
        for (int poll = 0; poll < 3; ++poll) {
            QElapsedTimer clock;
            clock.start();
            QCOMPARE(Summary(PollConnections()), QStringLiteral("none"));
            // Less than the wait for a NetworkManager that does not answer.
            QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed()) + " ms"));
        }

        UseMock();
        if (QTest::currentTestFailed())
            return;
        Mock.Activate(Mock.AddDevice(QStringLiteral("wwan0")), Connection("Mobile", "gsm"), Activated);
        QCOMPARE(Summary(PollConnections()), QStringLiteral("Mobile (gsm): connected"));
        Mock.Stop();
        QCOMPARE(Summary(PollConnections()), QStringLiteral("none"));
    }

    // What each kind of active connection looks like among the lines.
    void connectionKinds_data()
    {
        QTest::addColumn<Settings>("settings");
        QTest::addColumn<uint>("state");
        QTest::addColumn<QString>("lines");

        const Settings dun { { "bluetooth", QVariantMap { { "type", "dun" } } } };
        const Settings pan { { "bluetooth", QVariantMap { { "type", "panu" } } } };
        QTest::newRow("gsm activating")
            << Connection("Mobile", "gsm") << Activating << "Mobile (gsm): disconnected";
        QTest::newRow("gsm activated")
            << Connection("Mobile", "gsm") << Activated << "Mobile (gsm): connected";
        QTest::newRow("gsm deactivating")
            << Connection("Mobile", "gsm") << Deactivating << "Mobile (gsm): disconnected";
        QTest::newRow("cdma activated")
            << Connection("EVDO", "cdma") << Activated << "EVDO (cdma): connected";
        QTest::newRow("bluetooth DUN activated")
            << Connection("Phone DUN", "bluetooth", dun) << Activated << "Phone DUN (bluetooth): connected";
        QTest::newRow("pppoe activated")
            << Connection("DSL", "pppoe") << Activated << "DSL (pppoe): connected";
        QTest::newRow("bluetooth PAN") << Connection("Phone PAN", "bluetooth", pan) << Activated << "none";
        QTest::newRow("Wi-Fi") << Connection("Home", "802-11-wireless") << Activated << "none";
        QTest::newRow("Ethernet") << Connection("Wired", "802-3-ethernet") << Activated << "none";
        QTest::newRow("VPN") << Connection("Office", "vpn") << Activated << "none";
    }

    void connectionKinds()
    {
        QFETCH(Settings, settings);
        QFETCH(uint, state);
        QFETCH(QString, lines);
        UseMock();
        if (QTest::currentTestFailed())
            return;

        Mock.Activate(Mock.AddDevice(QStringLiteral("wwan0")), settings, state);
        QCOMPARE(Summary(PollConnections()), lines);
    }

    // One mobile connection from dialling to gone, and one that goes between
    // the enumeration and its status query.
    void mobileConnectionComesAndGoes()
    {
        UseMock();
        if (QTest::currentTestFailed())
            return;
        const QString device = Mock.AddDevice(QStringLiteral("wwan0"));
        const QString active = Mock.Activate(device, Connection("Mobile", "gsm"), Activating);
        QCOMPARE(Summary(PollConnections()), QStringLiteral("Mobile (gsm): disconnected"));
        Mock.SetState(active, Activated);
        QCOMPARE(Summary(PollConnections()), QStringLiteral("Mobile (gsm): connected"));
        Mock.Deactivate(device, active);
        QCOMPARE(Summary(PollConnections()), QStringLiteral("none"));

        const QString again = Mock.Activate(device, Connection("Mobile", "gsm"), Activated);
        const Poll listed = PollConnections();
        QCOMPARE(listed.Handles.size(), 1);
        Mock.Deactivate(device, again);
        QCOMPARE(StatusText(listed.Handles[0]), QStringLiteral("gone"));
    }

    // Simulated lines replace NetworkManager's connections as they do the kernel's.
    void linesFileReplacesNetworkManager()
    {
        UseMock();
        if (QTest::currentTestFailed())
            return;
        Mock.Activate(Mock.AddDevice(QStringLiteral("wwan0")), Connection("Mobile", "gsm"), Activated);
        QFile lines(Folder.filePath(QStringLiteral("lines")));
        QVERIFY(lines.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(lines.write("Work dialing\n"), 13);
        lines.close();

        qputenv("WIREWATCH_LINES", lines.fileName().toLocal8Bit());
        const QString seen = Summary(PollConnections());
        qunsetenv("WIREWATCH_LINES");
        QCOMPARE(seen, QStringLiteral("Work (simulated): disconnected"));
        QCOMPARE(Summary(PollConnections()), QStringLiteral("Mobile (gsm): connected"));
    }

    // NetworkManager's PPPoE connection is also the kernel's PPP link ppp0: one
    // entry for both, beside a PPP link of its own.
    void pppoeCountedOnce()
    {
        if (access("/dev/net/tun", R_OK | W_OK) != 0)
            QSKIP("Needs /dev/net/tun to make a TUN device pose as a PPP link.");
        UseMock();
        if (QTest::currentTestFailed())
            return;
        Mock.Activate(Mock.AddDevice(QStringLiteral("ppp0")), Connection("DSL", "pppoe"), Activated);

        OwnNetworkNamespace isolated;
        if (!isolated.Error.isEmpty())
            QSKIP(qPrintable("The PPP links need a network namespace of their own: " + isolated.Error));
        LinkEvents events;
        TunDevice pppoe("ppp0");
        TunDevice other("ppp1");
        for (TunDevice* link : { &pppoe, &other }) {
            link->SetLinkType(ARPHRD_PPP_TYPE);
            link->BringUp();
            link->SetCarrier(1);
        }
        const QString expected = QStringLiteral("ppp1 (PPP): connected; DSL (pppoe): connected");
        QCOMPARE(events.WaitFor(expected), expected);
        QVERIFY2(pppoe.Error.isEmpty() && other.Error.isEmpty(), qPrintable(pppoe.Error + other.Error));
    }

    // A NetworkManager that takes its name but never answers costs a poll about
    // a second (the bus's own default would be 25), and is asked again later.
    void serviceDoesNotAnswer()
    {
        UseMock();
        if (QTest::currentTestFailed())
            return;
        Mock.Activate(Mock.AddDevice(QStringLiteral("wwan0")), Connection("Mobile", "gsm"), Activated);
        QCOMPARE(Summary(PollConnections()), QStringLiteral("Mobile (gsm): connected"));

        Mock.Pause();
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(Summary(PollConnections()), QStringLiteral("none"));
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed()) + " ms"));

        Mock.Resume();
        QTRY_COMPARE(Summary(PollConnections()), QStringLiteral("Mobile (gsm): connected"));
    }

    // A machine without a system bus: the kernel's links alone, at once.
    void withoutSystemBus()
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
            "unix:path=" + Folder.filePath(QStringLiteral("no_bus")));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--poll") });
        QVERIFY2(child.waitForFinished(10000), qPrintable(child.errorString()));
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(child.readAllStandardOutput(), QByteArray("none\n"));
    }
};

// With --poll: one poll of the lines, printed, for a test that runs this
// program in another environment.
int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (application.arguments().value(1) == QLatin1String("--poll")) {
        std::printf("%s\n", qPrintable(Summary(PollConnections())));
        return 0;
    }
    TestNetworkManager test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_networkmanager.moc"
