/*
 * Runs the server binary named by WW_SERVER_BINARY and checks its life as a process: a second
 * instance that gives way, a clean end on signals, a restart after a kill, and status messages
 * over TCP. Before each test row, init makes a new folder with settings and a line file, and Start
 * points the server there through its environment. A lock file naming the server's pid is the sign
 * that it is up, so tests wait for LockHolder before they signal or connect.
 */
#include "TestClient.h"

#include <QCoreApplication>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// The built server as a process, with its settings, its line and its instance
// lock in a folder of the test's own.
class TestServerProcess : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void secondInstanceEndsAtOnce();
    void signalsEndItCleanly_data();
    void signalsEndItCleanly();
    void killedServerDoesNotBlockTheNextStart();
    void servesTheLineOverTcp();

private:
    void WriteSettings(uint16_t port);
    void WriteLines(const QByteArray& lines);
    void Start(QProcess& server);
    qint64 LockHolder() const;

    std::unique_ptr<QTemporaryDir> Folder;
};

void TestServerProcess::init()
{
    Folder = std::make_unique<QTemporaryDir>();
    // Tests that never connect keep port 0; servesTheLineOverTcp writes a real port before it
    // starts the server.
    WriteSettings(0);
    WriteLines("modem dialing\n");
}

void TestServerProcess::WriteSettings(uint16_t port)
{
    QFile hive(Folder->filePath("HKEY_LOCAL_MACHINE.reg"));
    QVERIFY(hive.open(QIODevice::WriteOnly));
    // The port goes in as eight hex digits: 5001 is 1389 in hex, so the line ends in
    // dword:00001389.
    hive.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Server]\n"
               "\"Restricted\"=dword:00000000\n\"Clients\"=\"\"\n\"Timer\"=dword:00000001\n\"Port\"=dword:"
        + QByteArray::number(port, 16).rightJustified(8, '0') + "\n");
}

// Replaced whole, as an editor saving the file does.
void TestServerProcess::WriteLines(const QByteArray& lines)
{
    QFile file(Folder->filePath("lines.new"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(lines) == lines.size());
    file.close();
    // QFile::rename does not overwrite, so the old file has to go first; for a moment there is no
    // "lines" at all.
    QFile::remove(Folder->filePath("lines"));
    QVERIFY(file.rename(Folder->filePath("lines")));
}

void TestServerProcess::Start(QProcess& server)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // The instance lock is looked for in this folder, so a server running elsewhere on the machine
    // does not get in the way.
    environment.insert("XDG_RUNTIME_DIR", Folder->path());
    environment.insert("WIREWATCH_REGISTRY", Folder->path());
    environment.insert("WIREWATCH_LINES", Folder->filePath("lines"));
    server.setProcessEnvironment(environment);
    server.setProcessChannelMode(QProcess::ForwardedChannels);
    server.start(qEnvironmentVariable("WW_SERVER_BINARY"), {});
    QVERIFY2(server.waitForStarted(), qPrintable(server.errorString()));
}

qint64 TestServerProcess::LockHolder() const
{
    qint64 pid = 0;
    QString host, application;
    // This QLockFile is only asked, never locked, so destroying it leaves the server's file alone.
    // With no lock file pid stays 0, which matches no started server.
    QLockFile(Folder->filePath("WirewatchServer.lock")).getLockInfo(&pid, &host, &application);
    return pid;
}

void TestServerProcess::secondInstanceEndsAtOnce()
{
    QProcess first;
    Start(first);
    // Without this wait the second process could take the lock first and the roles would be
    // swapped.
    QTRY_COMPARE_WITH_TIMEOUT(LockHolder(), first.processId(), 10000);

    QProcess second;
    Start(second);
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(first.state(), QProcess::Running);
    QCOMPARE(LockHolder(), first.processId());

    first.terminate();
    QVERIFY(first.waitForFinished(10000));
}

void TestServerProcess::signalsEndItCleanly_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

void TestServerProcess::signalsEndItCleanly()
{
    QFETCH(int, signal);
    // The second run starts in the folder the first one left, so leftovers that block a start
    // would show.
    for (int run = 0; run < 2; ++run) {
        QProcess server;
        Start(server);
        QTRY_COMPARE_WITH_TIMEOUT(LockHolder(), server.processId(), 10000);
        ::kill(pid_t(server.processId()), signal);
        QVERIFY(server.waitForFinished(10000));
        QCOMPARE(server.exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.exitCode(), 0);
    }
}

void TestServerProcess::killedServerDoesNotBlockTheNextStart()
{
    QProcess killed;
    Start(killed);
    QTRY_COMPARE_WITH_TIMEOUT(LockHolder(), killed.processId(), 10000);
    // SIGKILL cannot be caught, so the server has no chance to remove its lock; the next one must
    // take over from a dead pid.
    killed.kill();
    QVERIFY(killed.waitForFinished(10000));

    QProcess next;
    Start(next);
    QTRY_COMPARE_WITH_TIMEOUT(LockHolder(), next.processId(), 10000);
    QCOMPARE(next.state(), QProcess::Running);
    next.terminate();
    QVERIFY(next.waitForFinished(10000));
    QCOMPARE(next.exitCode(), 0);
}

// A port that was free a moment ago.
static uint16_t FreePort()
{
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0 and bind lets the kernel choose; getsockname then tells which port
    // it chose.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    close(probe);
    return ntohs(address.sin_port);
}

void TestServerProcess::servesTheLineOverTcp()
{
    const uint16_t port = FreePort();
    WriteSettings(port);
    QProcess server;
    Start(server);
    QTRY_COMPARE_WITH_TIMEOUT(LockHolder(), server.processId(), 10000);

    std::unique_ptr<TestClient> client;
    // Each try makes a new client, since the lock may be held before the port is listening.
    QTRY_VERIFY_WITH_TIMEOUT((client = std::make_unique<TestClient>(port))->Connected, 10000);
    // "Lines closed" on connect; the first poll may come before or after the flip,
    // and repeats "Lines closed" when it comes before.
    QTRY_COMPARE_WITH_TIMEOUT(client->Received().left(12), QByteArray("Lines closed"), 10000);
    WriteLines("modem connected\n");
    QTRY_VERIFY_WITH_TIMEOUT(client->Received().endsWith("Lines open"), 10000);
    const QByteArray opened = client->Received();
    QVERIFY2(opened == "Lines closedLines open" || opened == "Lines closedLines closedLines open", opened.constData());
    WriteLines("modem dialing\n");
    // The whole text is compared, so the flip back must add exactly one message to what came
    // before.
    QTRY_COMPARE_WITH_TIMEOUT(client->Received(), opened + "Lines closed", 10000);

    server.terminate();
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitCode(), 0);
    QTRY_VERIFY(client->ClosedByServer());
    QCOMPARE(client->Received(), opened + "Lines closed");
}

QTEST_GUILESS_MAIN(TestServerProcess)
#include "tst_serverprocess.moc"
