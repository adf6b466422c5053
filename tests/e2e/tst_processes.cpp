#include "Programs.h"
#include "TestClient.h"

#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// The built programs as processes, each with its settings, its line and its
// instance lock in a folder of the test's own. The client has no settings
// there, so its dialog is up while it runs; the server has complete ones.
class TestProcesses : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void secondInstanceEndsAtOnce_data();
    void secondInstanceEndsAtOnce();
    void signalsEndItCleanly_data();
    void signalsEndItCleanly();
    void killedProgramDoesNotBlockTheNextStart_data();
    void killedProgramDoesNotBlockTheNextStart();
    void servesTheLineOverTcp();

private:
    void WriteSettings(uint16_t port);
    void WriteLines(const QByteArray& lines);
    void Start(QProcess& process, const QString& program);
    qint64 LockHolder(const QString& program) const;
    static void AddPrograms();

    std::unique_ptr<QTemporaryDir> Folder;
};

void TestProcesses::init()
{
    Folder = std::make_unique<QTemporaryDir>();
    WriteSettings(0);
    WriteLines("modem dialing\n");
}

void TestProcesses::WriteSettings(uint16_t port)
{
    ReplaceFile(HivePath(Folder->path()),
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Server]\n"
        "\"Restricted\"=dword:00000000\n\"Clients\"=\"\"\n\"Timer\"=dword:00000001\n\"Port\"="
            + DwordText(port) + "\n");
}

void TestProcesses::WriteLines(const QByteArray& lines)
{
    ReplaceFile(Folder->filePath("lines"), lines);
}

void TestProcesses::Start(QProcess& process, const QString& program)
{
    const QString binary = qEnvironmentVariable(program == "server" ? "WW_SERVER_BINARY" : "WW_CLIENT_BINARY");
    QVERIFY(StartProgram(process, binary, Folder->path(), Folder->filePath("lines")));
}

qint64 TestProcesses::LockHolder(const QString& program) const
{
    return ::LockHolder(Folder->path(), program == "server" ? "WirewatchServer" : "WirewatchClient");
}

void TestProcesses::AddPrograms()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("server") << "server";
    QTest::newRow("client") << "client";
}

void TestProcesses::secondInstanceEndsAtOnce_data()
{
    AddPrograms();
}

void TestProcesses::secondInstanceEndsAtOnce()
{
    QFETCH(QString, program);
    QProcess first;
    Start(first, program);
    QTRY_COMPARE_WITH_TIMEOUT(LockHolder(program), first.processId(), 10000);

    QProcess second;
    Start(second, program);
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(first.state(), QProcess::Running);
    QCOMPARE(LockHolder(program), first.processId());

    first.terminate();
    QVERIFY(first.waitForFinished(10000));
    QCOMPARE(first.exitCode(), 0);
}

void TestProcesses::signalsEndItCleanly_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("duringStartup"); // at once when it holds its lock, windows not yet made
    for (const char* program : { "server", "client" }) {
        QTest::addRow("%s, SIGTERM", program) << program << SIGTERM << false;
        QTest::addRow("%s, SIGINT", program) << program << SIGINT << false;
        QTest::addRow("%s, SIGTERM during start-up", program) << program << SIGTERM << true;
    }
}

// Ends it as its Exit command does, and the next start is not blocked.
void TestProcesses::signalsEndItCleanly()
{
    QFETCH(QString, program);
    QFETCH(int, signal);
    QFETCH(bool, duringStartup);
    for (int run = 0; run < 2; ++run) {
        QProcess process;
        Start(process, program);
        if (duringStartup)
            QVERIFY(QTest::qWaitFor([&] { return LockHolder(program) == process.processId(); }, 10000));
        else
            QTRY_COMPARE_WITH_TIMEOUT(LockHolder(program), process.processId(), 10000);
        ::kill(pid_t(process.processId()), signal);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    }
}

void TestProcesses::killedProgramDoesNotBlockTheNextStart_data()
{
    AddPrograms();
}

void TestProcesses::killedProgramDoesNotBlockTheNextStart()
{
    QFETCH(QString, program);
    QProcess killed;
    Start(killed, program);
    QTRY_COMPARE_WITH_TIMEOUT(LockHolder(program), killed.processId(), 10000);
    killed.kill();
    QVERIFY(killed.waitForFinished(10000));

    QProcess next;
    Start(next, program);
    QTRY_COMPARE_WITH_TIMEOUT(LockHolder(program), next.processId(), 10000);
    QCOMPARE(next.state(), QProcess::Running);
    next.terminate();
    QVERIFY(next.waitForFinished(10000));
    QCOMPARE(next.exitCode(), 0);
}

void TestProcesses::servesTheLineOverTcp()
{
    const uint16_t port = FreePort();
    WriteSettings(port);
    QProcess server;
    Start(server, "server");
    QTRY_COMPARE_WITH_TIMEOUT(LockHolder("server"), server.processId(), 10000);

    std::unique_ptr<TestClient> client;
    QTRY_VERIFY_WITH_TIMEOUT((client = std::make_unique<TestClient>(port))->Connected, 10000);
    // "Lines closed" on connect; the first poll may come before or after the flip,
    // and repeats "Lines closed" when it comes before.
    QTRY_COMPARE_WITH_TIMEOUT(client->Received().left(12), QByteArray("Lines closed"), 10000);
    WriteLines("modem connected\n");
    QTRY_VERIFY_WITH_TIMEOUT(client->Received().endsWith("Lines open"), 10000);
    const QByteArray opened = client->Received();
    QVERIFY2(opened == "Lines closedLines open" || opened == "Lines closedLines closedLines open", opened.constData());
    WriteLines("modem dialing\n");
    QTRY_COMPARE_WITH_TIMEOUT(client->Received(), opened + "Lines closed", 10000);

    server.terminate();
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitCode(), 0);
    QTRY_VERIFY(client->ClosedByServer());
    QCOMPARE(client->Received(), opened + "Lines closed");
}

QTEST_GUILESS_MAIN(TestProcesses)
#include "tst_processes.moc"
