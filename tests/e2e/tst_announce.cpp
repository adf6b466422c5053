#include "AvahiHosts.h"
#include "CommandLineClient.h"
#include "Programs.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>

#include <csignal>

namespace {

QString ServiceName()
{
    return QStringLiteral("Wirewatch on ") + QSysInfo::machineHostName();
}

// A server with settings of its own in one of the hosts, as a service unless
// told otherwise, whose standard error the test reads.
struct HostedServer
{
    QTemporaryDir Folder;
    QProcess Process;
    uint16_t Port = FreePort();

    // A system bus other than the host's can be given.
    HostedServer(const AvahiHosts& hosts, int host, const QByteArray& extraSettings = {}, bool service = true,
        const QString& otherBus = {})
    {
        ReplaceFile(HivePath(Folder.path()), ServerSettings(Port) + extraSettings);
        ReplaceFile(Folder.filePath("lines"), "");
        QStringList command { qEnvironmentVariable("WW_SERVER_BINARY") };
        if (service)
            command << "--service";
        if (!otherBus.isEmpty())
            command = QStringList { "env", "DBUS_SYSTEM_BUS_ADDRESS=" + otherBus } + command;
        if (!hosts.Start(Process, host, command.first(), command.mid(1),
                ProgramEnvironment(Folder.path(), Folder.filePath("lines"))))
            qFatal("cannot start the server");
    }
    ~HostedServer()
    {
        if (Process.state() != QProcess::NotRunning)
            Stop();
    }

    // Once the first poll is reported, start-up, and with it the announcement, is behind it.
    bool Running() { return Log.Has("<6>Lines closed"); }
    int Stop() { return StopWithSigterm(Process); }

    ErrorLines Log { Process };
};

} // namespace

// The server on the LAN of two hosts, each with its own avahi-daemon: what a
// browser on the other host sees of it, and how it copes without the daemon.
class TestAnnounce : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void announcedWhileRunning_data();
    void announcedWhileRunning();
    void takenNameGetsAlternative_data();
    void takenNameGetsAlternative();
    void daemonComingBack_data();
    void daemonComingBack();
    void announceOff();
    void portGotLaterIsAnnounced();
    void withoutDaemon_data();
    void withoutDaemon();

private:
    std::unique_ptr<AvahiHosts> Hosts;
};

void TestAnnounce::init()
{
    Hosts = std::make_unique<AvahiHosts>();
    if (!Hosts->SkipReason.isEmpty())
        QSKIP(qPrintable(Hosts->SkipReason));
}

void TestAnnounce::cleanup()
{
    Hosts.reset();
}

void TestAnnounce::announcedWhileRunning_data()
{
    QTest::addColumn<bool>("service");
    QTest::newRow("windowed") << false;
    QTest::newRow("service") << true;
}

void TestAnnounce::announcedWhileRunning()
{
    QFETCH(bool, service);
    auto browser = Hosts->Watch(1);
    QElapsedTimer clock;
    clock.start();
    HostedServer server(*Hosts, 0, {}, service);
    QTRY_VERIFY_WITH_TIMEOUT(browser->Named(ServiceName()).Port != 0, 10000);
    qInfo("server start to entry seen from the other host: %lld ms", clock.elapsed());

    const BrowsedService seen = browser->Named(ServiceName());
    QCOMPARE(seen.Port, server.Port);
    QCOMPARE(seen.Address, Hosts->Address(0));
    QCOMPARE(seen.HostName, Hosts->HostName(0) + ".local");
    QCOMPARE(seen.Type, QStringLiteral("_wirewatch._tcp"));
    QStringList txt = seen.Txt;
    txt.sort();
    QCOMPARE(txt, (QStringList { "txtvers=1", "version=" WIREWATCH_VERSION }));
    // IPv4 on the LAN's interface, once.
    QCOMPARE(browser->Services().size(), 1);

    clock.restart();
    QCOMPARE(server.Stop(), 0);
    // A goodbye takes it off at once; without one it would stay listed for minutes.
    QTRY_VERIFY_WITH_TIMEOUT(browser->Services().isEmpty(), 5000);
    qInfo("SIGTERM to entry gone on the other host: %lld ms", clock.elapsed());
}

void TestAnnounce::takenNameGetsAlternative_data()
{
    QTest::addColumn<int>("secondHost");
    // The other host's daemon finds the name taken while probing the LAN; the
    // same host's daemon refuses it outright.
    QTest::newRow("other host") << 1;
    QTest::newRow("same host") << 0;
}

void TestAnnounce::takenNameGetsAlternative()
{
    QFETCH(int, secondHost);
    auto browser = Hosts->Watch(secondHost == 0 ? 1 : 0);
    HostedServer first(*Hosts, 0);
    QTRY_VERIFY_WITH_TIMEOUT(browser->Named(ServiceName()).Port != 0, 10000);

    HostedServer second(*Hosts, secondHost);
    QTRY_COMPARE_WITH_TIMEOUT(browser->Named(ServiceName() + " #2").Port, second.Port, 10000);
    QCOMPARE(browser->Named(ServiceName()).Port, first.Port);
    QCOMPARE(browser->Services().size(), 2);
}

void TestAnnounce::daemonComingBack_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("restarted under the server") << "restart";
    QTest::newRow("started after the server") << "late start";
    // The daemon registers its own records again, and then runs again.
    QTest::newRow("host name changed") << "rename";
}

void TestAnnounce::daemonComingBack()
{
    QFETCH(QString, change);
    auto browser = Hosts->Watch(1);
    if (change == "late start")
        Hosts->StopDaemon(0);
    HostedServer server(*Hosts, 0);
    QString hostName = Hosts->HostName(0);
    if (change == "late start") {
        QTRY_VERIFY_WITH_TIMEOUT(server.Running(), 10000);
        Hosts->StartDaemon(0);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(browser->Named(ServiceName()).Port != 0, 10000);
        if (change == "restart") {
            Hosts->StopDaemon(0);
            QTRY_VERIFY_WITH_TIMEOUT(browser->Services().isEmpty(), 5000);
            Hosts->StartDaemon(0);
        } else {
            hostName += "renamed";
            int exitCode = -1;
            const QByteArray output = Hosts->Run(0, { "avahi-set-host-name", hostName }, &exitCode);
            QVERIFY2(exitCode == 0, output.constData());
        }
    }

    QTRY_COMPARE_WITH_TIMEOUT(browser->Named(ServiceName()).HostName, hostName + ".local", 10000);
    QCOMPARE(browser->Named(ServiceName()).Port, server.Port);
    QCOMPARE(browser->Services().size(), 1);
}

// Off: nothing of it reaches the LAN. A second server that does announce, started
// once the first is up, shows that the first would have been seen by then, and
// takes the plain name.
void TestAnnounce::announceOff()
{
    auto browser = Hosts->Watch(1);
    HostedServer silent(*Hosts, 0, "\"Announce\"=dword:00000000\n");
    QTRY_VERIFY_WITH_TIMEOUT(silent.Running(), 10000);
    HostedServer announcing(*Hosts, 0);
    QTRY_COMPARE_WITH_TIMEOUT(browser->Named(ServiceName()).Port, announcing.Port, 10000);
    QCOMPARE(browser->Services().size(), 1);
}

// A service reloaded with a port that another program holds withdraws the old
// port's entry, and announces the new port once it gets it.
void TestAnnounce::portGotLaterIsAnnounced()
{
    auto browser = Hosts->Watch(1);
    HostedServer server(*Hosts, 0);
    QTRY_COMPARE_WITH_TIMEOUT(browser->Named(ServiceName()).Port, server.Port, 10000);

    uint16_t port = FreePort();
    while (port == server.Port)
        port = FreePort();
    QProcess holder;
    QVERIFY(Hosts->Start(holder, 0, "/usr/bin/python3",
        { "-c",
            QStringLiteral("import socket, sys\ns = socket.socket()\ns.bind(('', %1))\ns.listen()\nsys.stdin.read()")
                .arg(port) }));
    QTRY_VERIFY_WITH_TIMEOUT(Hosts->Run(0, { "ss", "-Hltn", QStringLiteral("sport = :%1").arg(port) }).contains("LISTEN"), 10000);

    ReplaceFile(HivePath(server.Folder.path()), ServerSettings(port));
    QVERIFY(SendSignal(server.Process, SIGHUP));
    QTRY_VERIFY_WITH_TIMEOUT(server.Log.Has(QStringLiteral("<3>.* may hold port %1\\..*").arg(port)), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(browser->Services().isEmpty(), 5000);

    holder.kill();
    holder.waitForFinished();
    QTRY_COMPARE_WITH_TIMEOUT(browser->Named(ServiceName()).Port, port, 15000);
    QCOMPARE(browser->Services().size(), 1);
}

void TestAnnounce::withoutDaemon_data()
{
    QTest::addColumn<QString>("absence");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not running") << "stopped" << "avahi-daemon is not running";
    QTest::newRow("not answering") << "paused" << "avahi-daemon does not answer";
    QTest::newRow("no system bus") << "no bus" << "no system bus .*";
}

// The server serves as ever, and says once in its history why it is not announced.
void TestAnnounce::withoutDaemon()
{
    QFETCH(QString, absence);
    QFETCH(QString, reason);
    if (absence == "stopped")
        Hosts->StopDaemon(0);
    else if (absence == "paused")
        Hosts->PauseDaemon(0, true);
    HostedServer server(*Hosts, 0, {}, true, absence == "no bus" ? "unix:path=" + Hosts->Path("no-bus") : QString());

    const QString line = "<4>\\S.* - Not announced on the LAN: " + reason;
    QTRY_VERIFY_WITH_TIMEOUT(server.Log.Has(line), 10000);
    int exitCode = -1;
    const QByteArray status = Hosts->Run(
        0, { qEnvironmentVariable("WW_CLIENT_BINARY"), "--status", LoopbackAddress(server.Port) }, &exitCode);
    QCOMPARE(status, QByteArray("Lines closed\n"));
    QCOMPARE(exitCode, 1);

    if (absence == "paused")
        Hosts->PauseDaemon(0, false);
    QCOMPARE(server.Stop(), 0);
    QCOMPARE(server.Log().filter("Not announced").size(), 1);
}

QTEST_MAIN(TestAnnounce)
#include "tst_announce.moc"
