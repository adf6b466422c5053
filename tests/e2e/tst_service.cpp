#include "Programs.h"
#include "ServiceProcess.h"

#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

// The built server as a service: what SIGHUP, a taken port, a stalled journal
// and an interval that never polls do to it, as its journal lines tell.
class TestService : public QObject
{
    Q_OBJECT
private slots:
    void reloadAppliesWhatChanged_data();
    void reloadAppliesWhatChanged();
    void takenPortIsTriedAgain();
    void stalledJournalDoesNotStopTheServer();
    void intervalThatNeverPolls_data();
    void intervalThatNeverPolls();
};

namespace {

// The server's settings with the given interval (a dword's hex digits).
QByteArray WithTimer(QByteArray settings, const QByteArray& timer)
{
    return settings.replace("\"Timer\"=dword:00000001", "\"Timer\"=dword:" + timer);
}

struct ServiceFolder
{
    QTemporaryDir Folder;

    explicit ServiceFolder(const QByteArray& settings)
    {
        ReplaceFile(HivePath(Folder.path()), settings);
        ReplaceFile(Folder.filePath("lines"), "modem dialing\n");
    }
};

} // namespace

void TestService::reloadAppliesWhatChanged_data()
{
    QTest::addColumn<uint16_t>("port");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QStringList>("lines");
    // After the reload: a client from this address is served, or refused.
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<bool>("served");

    const uint16_t port = FreePort();
    const QByteArray open = ServerSettings(port);
    QTest::newRow("restriction on") << port << open
                                    << ServerSettings(port, "dword:00000001", "127.0.0.2,127.0.0.3")
                                    << QStringList { "<6>Settings reloaded: clients restricted; permitted "
                                                     "clients 127\\.0\\.0\\.2, 127\\.0\\.0\\.3" }
                                    << QByteArray("127.0.0.1") << false;
    QTest::newRow("restriction off") << port << ServerSettings(port, "dword:00000001", "127.0.0.2")
                                     << ServerSettings(port, "dword:00000000", "127.0.0.2")
                                     << QStringList { "<6>Settings reloaded: clients not restricted" }
                                     << QByteArray("127.0.0.1") << true;
    // From a timer that never ticks to one that polls.
    QTest::newRow("interval") << port << WithTimer(open, "00000000") << open
                              << QStringList { "<6>Settings reloaded: interval 1 seconds", "<6>Lines closed" }
                              << QByteArray("127.0.0.1") << true;
    QTest::newRow("nothing changed") << port << open << open
                                     << QStringList { "<6>Settings reloaded: nothing changed" }
                                     << QByteArray("127.0.0.1") << true;
    // A file caught half written changes nothing.
    QTest::newRow("settings incomplete") << port << ServerSettings(port, "dword:00000001", "127.0.0.2")
                                         << ServerSettings(port).replace("\"Port\"", "\"Other\"")
                                         << QStringList { "<3>Settings not reloaded; the server goes on with "
                                                          "those it had\\. Settings could not be "
                                                          "loaded from .*" }
                                         << QByteArray("127.0.0.1") << false;
}

void TestService::reloadAppliesWhatChanged()
{
    QFETCH(uint16_t, port);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(QStringList, lines);
    QFETCH(QByteArray, from);
    QFETCH(bool, served);

    ServiceFolder folder(before);
    ServiceProcess service(qEnvironmentVariable("WW_SERVER_BINARY"), folder.Folder.path());
    QVERIFY2(service.Process.waitForStarted(), qPrintable(service.Process.errorString()));
    // 127.0.0.2 is permitted before every reload.
    QVERIFY(ConnectedClient(port, "127.0.0.2"));

    ReplaceFile(HivePath(folder.Folder.path()), after);
    QVERIFY(service.Signal(SIGHUP));
    for (const QString& line : lines)
        QTRY_VERIFY2_WITH_TIMEOUT(service.HasLine(line), qPrintable(service.Lines().join('\n')), 10000);

    TestClient client(port, from.constData());
    QVERIFY(client.Connected);
    if (served)
        QTRY_VERIFY_WITH_TIMEOUT(client.Received().startsWith("Lines closed"), 10000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(client.ClosedByServer() && client.Received().isEmpty(), 10000);
    QCOMPARE(service.Stop(), 0);
}

// The service says once that the port is taken and by whom it may be, then
// listens as soon as the port is free.
void TestService::takenPortIsTriedAgain()
{
    TakenPort taken;
    QVERIFY(taken.Port);
    ServiceFolder folder(ServerSettings(taken.Port));
    ServiceProcess service(qEnvironmentVariable("WW_SERVER_BINARY"), folder.Folder.path());
    QVERIFY2(service.Process.waitForStarted(), qPrintable(service.Process.errorString()));
    const QString refused
        = QStringLiteral("<3>Wirewatch Server: .+\\. Another Wirewatch server, or the service, "
                         "may hold port %1\\. Trying again every 5 seconds\\.")
              .arg(taken.Port);
    QTRY_VERIFY2_WITH_TIMEOUT(service.HasLine(refused), qPrintable(service.Lines().join('\n')), 10000);

    taken.Release();
    auto client = ConnectedClient(taken.Port, "127.0.0.1");
    QVERIFY(client);
    QTRY_VERIFY_WITH_TIMEOUT(client->Received().startsWith("Lines closed"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(
        service.HasLine(QStringLiteral("<6>Listening on port %1").arg(taken.Port)), 10000);
    QCOMPARE(service.Matching(refused).size(), 1);
    QCOMPARE(service.Stop(), 0);
}

// Standard error is a pipe that nobody reads: thousands of refusals fill it,
// and a permitted client is still served. Once the pipe is read again, the
// first line written counts what was dropped.
void TestService::stalledJournalDoesNotStopTheServer()
{
    const uint16_t port = FreePort();
    // No poll either, so that the lines after the stall are the test's own.
    ServiceFolder folder(WithTimer(ServerSettings(port, "dword:00000001", "127.0.0.2"), "00000000"));
    const QString pipe = folder.Folder.filePath("journal");
    QCOMPARE(mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const int reader = open(QFile::encodeName(pipe).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    const auto readAll = [reader] {
        QByteArray text;
        char buffer[65536];
        for (ssize_t count; (count = read(reader, buffer, sizeof buffer)) > 0;)
            text.append(buffer, count);
        return text;
    };

    ServiceProcess service(qEnvironmentVariable("WW_SERVER_BINARY"), folder.Folder.path(), pipe);
    QVERIFY2(service.Process.waitForStarted(), qPrintable(service.Process.errorString()));
    QVERIFY(ConnectedClient(port, "127.0.0.2"));
    // Each address is refused for the first time, so each refusal is a line.
    // Each refusal is waited for, so the server is idle whenever the test reads;
    // once the pipe is full, a refusal's line adds nothing to it: it is dropped.
    const auto waiting = [reader] {
        int bytes = 0;
        return ioctl(reader, FIONREAD, &bytes) == 0 ? bytes : -1;
    };
    const int capacity = fcntl(reader, F_GETPIPE_SZ);
    QVERIFY(capacity > 0);
    int beyond = 0;
    for (int i = 0; i < 20000 && beyond < 10; ++i) {
        const int before = waiting();
        const QByteArray address
            = "127." + QByteArray::number(1 + i / 62500) + '.' + QByteArray::number(i / 250 % 250) + '.'
            + QByteArray::number(1 + i % 250);
        TestClient refused(port, address.constData());
        QVERIFY(refused.Connected);
        QVERIFY(QTest::qWaitFor([&] { return refused.ClosedByServer(); }, 5000));
        if (waiting() == before && before > capacity / 2)
            ++beyond;
    }
    QCOMPARE(beyond, 10);
    TestClient served(port, "127.0.0.2");
    QVERIFY(served.Connected);
    QTRY_COMPARE_WITH_TIMEOUT(served.Received(), QByteArray("Lines closed"), 10000);

    readAll();
    served.Close();
    QByteArray text;
    QTRY_VERIFY_WITH_TIMEOUT((text += readAll()).contains("<6>Client unlisted: 127.0.0.2\n"), 10000);
    // Whatever comes after the stall (the tail of a line cut short by it
    // first), the count comes before the next line.
    const QRegularExpressionMatch count
        = QRegularExpression("^[^<]*<4>The journal could not keep up: [1-9]\\d* lines dropped\n")
              .match(QString::fromLatin1(text));
    QVERIFY2(count.hasMatch(), text.left(2000).constData());
    QCOMPARE(service.Stop(), 0);
    close(reader);
}

void TestService::intervalThatNeverPolls_data()
{
    QTest::addColumn<QByteArray>("timer");
    QTest::addColumn<QString>("warning");

    const QString notPolled
        = "<4>The line is not polled: the stored interval \"Timer\" is %1 seconds, and the "
          "server polls every 1 to 600 seconds\\. Set it in .*HKEY_LOCAL_MACHINE\\.reg and "
          "reload the service\\.";
    QTest::newRow("0") << QByteArray("00000000") << notPolled.arg(0);
    QTest::newRow("negative") << QByteArray("ffffffff") << notPolled.arg(-1);
    // The configuration dialog holds it to 600 seconds, and the line is polled.
    QTest::newRow("beyond 600") << QByteArray("000002bc") << QString();
    QTest::newRow("1") << QByteArray("00000001") << QString();
}

void TestService::intervalThatNeverPolls()
{
    QFETCH(QByteArray, timer);
    QFETCH(QString, warning);

    const uint16_t port = FreePort();
    ServiceFolder folder(WithTimer(ServerSettings(port), timer));
    ServiceProcess service(qEnvironmentVariable("WW_SERVER_BINARY"), folder.Folder.path());
    QVERIFY2(service.Process.waitForStarted(), qPrintable(service.Process.errorString()));
    // A client is listed once start-up is over.
    auto client = ConnectedClient(port, "127.0.0.1");
    QVERIFY(client);
    QTRY_VERIFY_WITH_TIMEOUT(service.HasLine("<6>Client listed: 127\\.0\\.0\\.1"), 10000);
    const QStringList warnings = service.Matching("<4>The line is not polled.*");
    if (warning.isEmpty()) {
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    } else {
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(warning))
                     .match(warnings.first())
                     .hasMatch(),
            qPrintable(warnings.first()));
    }
    QCOMPARE(service.Stop(), 0);
}

QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
