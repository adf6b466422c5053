#include "Programs.h"
#include "TestClient.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// Runs in the child before it becomes the program: signals sent while the loader
// maps the libraries, before the program's first instruction, stay pending until
// the program itself takes them.
void HoldTerminationSignals()
{
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGINT);
    sigprocmask(SIG_BLOCK, &held, nullptr);
}

} // namespace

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
    void signalAtAnyMomentOfStartUp_data();
    void signalAtAnyMomentOfStartUp();
    void signalDuringASlowSettingsRead();
    void killedProgramDoesNotBlockTheNextStart_data();
    void killedProgramDoesNotBlockTheNextStart();
    void leftLockFileDoesNotBlockTheStart_data();
    void leftLockFileDoesNotBlockTheStart();
    void servesTheLineOverTcp();

private:
    static void WriteSettings(const QString& folder, uint16_t port);
    static void WriteLines(const QString& folder, const QByteArray& lines);
    [[nodiscard]] bool Start(QProcess& process, const QString& program) const;
    [[nodiscard]] static bool Start(QProcess& process, const QString& program, const QString& folder);
    qint64 LockHolder(const QString& program) const;
    void StartsAndHoldsTheLock(const QString& program) const;
    static void AddPrograms();

    std::unique_ptr<QTemporaryDir> Folder;
};

void TestProcesses::init()
{
    Folder = std::make_unique<QTemporaryDir>();
    WriteSettings(Folder->path(), FreePort());
    WriteLines(Folder->path(), "modem dialing\n");
}

void TestProcesses::WriteSettings(const QString& folder, uint16_t port)
{
    ReplaceFile(HivePath(folder), ServerSettings(port));
}

void TestProcesses::WriteLines(const QString& folder, const QByteArray& lines)
{
    ReplaceFile(folder + "/lines", lines);
}

bool TestProcesses::Start(QProcess& process, const QString& program) const
{
    return Start(process, program, Folder->path());
}

bool TestProcesses::Start(QProcess& process, const QString& program, const QString& folder)
{
    const QString binary = qEnvironmentVariable(program == "server" ? "WW_SERVER_BINARY" : "WW_CLIENT_BINARY");
    return StartProgram(process, binary, folder, folder + "/lines");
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
    QVERIFY(Start(first, program));
    QTRY_COMPARE_WITH_TIMEOUT(LockHolder(program), first.processId(), 10000);

    QProcess second;
    QVERIFY(Start(second, program));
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
        QVERIFY(Start(process, program));
        if (duringStartup)
            QVERIFY(QTest::qWaitFor([&] { return LockHolder(program) == process.processId(); }, 10000));
        else
            QTRY_COMPARE_WITH_TIMEOUT(LockHolder(program), process.processId(), 10000);
        QVERIFY(SendSignal(process, signal));
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    }
}

void TestProcesses::signalAtAnyMomentOfStartUp_data()
{
    AddPrograms();
}

// SIGTERM at 50 moments from 0 to 50 ms after the start, each to a program of
// its own folder, ten at a time.
void TestProcesses::signalAtAnyMomentOfStartUp()
{
    QFETCH(QString, program);
    const int moments = 50;
    const int together = 10;
    struct Run
    {
        QTemporaryDir Folder;
        QProcess Process;
        int Delay = 0;
        bool Signalled = false;
    };
    for (int first = 0; first < moments; first += together) {
        std::vector<std::unique_ptr<Run>> runs;
        for (int i = first; i < first + together; ++i) {
            Run& run = *runs.emplace_back(std::make_unique<Run>());
            WriteSettings(run.Folder.path(), FreePort());
            WriteLines(run.Folder.path(), "modem dialing\n");
            run.Delay = qRound(i * 50.0 / (moments - 1));
            run.Process.setChildProcessModifier(HoldTerminationSignals);
            QVERIFY(Start(run.Process, program, run.Folder.path()));
            QTimer::singleShot(run.Delay, Qt::PreciseTimer, &run.Process,
                [&run] { run.Signalled = SendSignal(run.Process, SIGTERM); });
        }
        const auto allEnded = [&] {
            return std::all_of(runs.begin(), runs.end(),
                [](const auto& run) { return run->Process.state() == QProcess::NotRunning; });
        };
        QTRY_VERIFY_WITH_TIMEOUT(allEnded(), 30000);
        for (const auto& run : runs) {
            const QByteArray when = QByteArray::number(run->Delay) + " ms after the start: ";
            QVERIFY2(run->Signalled, when + "ended before the signal");
            QVERIFY2(run->Process.exitStatus() == QProcess::NormalExit, when + "killed by the signal");
            QVERIFY2(run->Process.exitCode() == 0,
                when + "exit code " + QByteArray::number(run->Process.exitCode()));
        }
    }
}

// A settings file that is read slowly (here a pipe the test holds open) keeps the
// server in its start-up: a signal then still ends it at once, and the instance
// lock it held does not block the next start.
void TestProcesses::signalDuringASlowSettingsRead()
{
    const QString hive = HivePath(Folder->path());
    QVERIFY(QFile::remove(hive));
    QCOMPARE(::mkfifo(QFile::encodeName(hive), 0600), 0);
    QProcess server;
    QVERIFY(Start(server, "server"));

    int writer = -1;
    // Opens once the server has opened the file for reading.
    QTRY_VERIFY_WITH_TIMEOUT(
        (writer = ::open(QFile::encodeName(hive), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0, 10000);
    const auto closeWriter = qScopeGuard([writer] { ::close(writer); });
    QCOMPARE(::write(writer, "REGEDIT4\r\n", 10), 10);
    QCOMPARE(LockHolder("server"), server.processId());

    QVERIFY(SendSignal(server, SIGTERM));
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);

    QVERIFY(QFile::remove(hive));
    WriteSettings(Folder->path(), FreePort());
    QProcess next;
    QVERIFY(Start(next, "server"));
    QTRY_COMPARE_WITH_TIMEOUT(LockHolder("server"), next.processId(), 10000);
    next.terminate();
    QVERIFY(next.waitForFinished(10000));
    QCOMPARE(next.exitCode(), 0);
}

void TestProcesses::killedProgramDoesNotBlockTheNextStart_data()
{
    AddPrograms();
}

void TestProcesses::killedProgramDoesNotBlockTheNextStart()
{
    QFETCH(QString, program);
    QProcess killed;
    QVERIFY(Start(killed, program));
    QTRY_COMPARE_WITH_TIMEOUT(LockHolder(program), killed.processId(), 10000);
    killed.kill();
    QVERIFY(killed.waitForFinished(10000));
    StartsAndHoldsTheLock(program);
}

void TestProcesses::leftLockFileDoesNotBlockTheStart_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QByteArray>("content");
    // A process that has ended: its pid is free.
    const pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const QByteArray reused = QByteArray::number(qint64(::getpid()));
    for (const char* program : { "server", "client" }) {
        // What a holder killed while writing its lock leaves.
        QTest::addRow("%s, empty", program) << program << QByteArray();
        QTest::addRow("%s, dead pid", program) << program << QByteArray::number(dead) + "\nWW_server\n\n";
        QTest::addRow("%s, pid of another live process", program) << program << reused + "\nWW_server\n\n";
    }
}

// A lock file that no living process holds is taken, whatever it holds.
void TestProcesses::leftLockFileDoesNotBlockTheStart()
{
    QFETCH(QString, program);
    QFETCH(QByteArray, content);
    ReplaceFile(
        Folder->filePath(program == "server" ? "WirewatchServer.lock" : "WirewatchClient.lock"), content);
    StartsAndHoldsTheLock(program);
}

// Starts the program, which takes its lock and runs until it is ended.
void TestProcesses::StartsAndHoldsTheLock(const QString& program) const
{
    QProcess process;
    QVERIFY(Start(process, program));
    QTRY_COMPARE_WITH_TIMEOUT(LockHolder(program), process.processId(), 10000);
    QCOMPARE(process.state(), QProcess::Running);
    process.terminate();
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);
}

void TestProcesses::servesTheLineOverTcp()
{
    const uint16_t port = FreePort();
    WriteSettings(Folder->path(), port);
    QProcess server;
    QVERIFY(Start(server, "server"));
    QTRY_COMPARE_WITH_TIMEOUT(LockHolder("server"), server.processId(), 10000);

    std::unique_ptr<TestClient> client;
    QTRY_VERIFY_WITH_TIMEOUT((client = std::make_unique<TestClient>(port))->Connected, 10000);
    // "Lines closed" on connect; the first poll may come before or after the flip,
    // and repeats "Lines closed" when it comes before.
    QTRY_COMPARE_WITH_TIMEOUT(client->Received().left(12), QByteArray("Lines closed"), 10000);
    WriteLines(Folder->path(), "modem connected\n");
    QTRY_VERIFY_WITH_TIMEOUT(client->Received().endsWith("Lines open"), 10000);
    const QByteArray opened = client->Received();
    QVERIFY2(opened == "Lines closedLines open" || opened == "Lines closedLines closedLines open", opened.constData());
    WriteLines(Folder->path(), "modem dialing\n");
    QTRY_COMPARE_WITH_TIMEOUT(client->Received(), opened + "Lines closed", 10000);

    // Once it serves, SIGTERM goes through the event loop as Exit does: the
    // instance lock is released, not left behind for the next start to recover.
    QVERIFY(SendSignal(server, SIGTERM));
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitCode(), 0);
    QCOMPARE(LockHolder("server"), 0);
    QTRY_VERIFY(client->ClosedByServer());
    QCOMPARE(client->Received(), opened + "Lines closed");
}

QTEST_GUILESS_MAIN(TestProcesses)
#include "tst_processes.moc"
