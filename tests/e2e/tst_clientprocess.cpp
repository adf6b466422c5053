/*
 * Starts the client without a screen and checks how it ends: a second instance by itself, a
 * running one on SIGTERM or SIGINT, each with exit code 0. Start points the client's runtime
 * folder at the one where LockHolder looks for the lock file, and the tests wait for the client's
 * process id there before they go on.
 */
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// The built client as a process, with its settings and its instance lock in a
// folder of the test's own. Without settings its dialog comes up at start; the
// program still ends cleanly on a signal.
class TestClientProcess : public QObject
{
    Q_OBJECT
private slots:
    void secondInstanceEndsAtOnce();
    void signalsEndItCleanly_data();
    void signalsEndItCleanly();

private:
    void Start(QProcess& client);
    qint64 LockHolder() const;

    // Shared by all the tests here, so each must see its client ended before the next one needs
    // the lock.
    QTemporaryDir Folder;
};

void TestClientProcess::Start(QProcess& client)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_RUNTIME_DIR", Folder.path());
    environment.insert("WIREWATCH_REGISTRY", Folder.path());
    client.setProcessEnvironment(environment);
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    client.start(qEnvironmentVariable("WW_CLIENT_BINARY"), {});
    QVERIFY2(client.waitForStarted(), qPrintable(client.errorString()));
}

qint64 TestClientProcess::LockHolder() const
{
    // The QLockFile only reads the file and never takes the lock. Without a readable lock file pid
    // stays 0, which matches no started client.
    qint64 pid = 0;
    QString host, application;
    QLockFile(Folder.filePath("WirewatchClient.lock")).getLockInfo(&pid, &host, &application);
    return pid;
}

void TestClientProcess::secondInstanceEndsAtOnce()
{
    QProcess first;
    Start(first);
    // Until the first client holds the lock, the second could take it and be the one that stays.
    QTRY_COMPARE_WITH_TIMEOUT(LockHolder(), first.processId(), 10000);
    QProcess second;
    Start(second);
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(first.state(), QProcess::Running);
    first.terminate();
    QVERIFY(first.waitForFinished(10000));
    QCOMPARE(first.exitCode(), 0);
}

void TestClientProcess::signalsEndItCleanly_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

void TestClientProcess::signalsEndItCleanly()
{
    QFETCH(int, signal);
    QProcess client;
    Start(client);
    // The lock shows that the client is under way. A signal that met no handler would kill it, and
    // QProcess would report CrashExit.
    QTRY_COMPARE_WITH_TIMEOUT(LockHolder(), client.processId(), 10000);
    ::kill(pid_t(client.processId()), signal);
    QVERIFY(client.waitForFinished(10000));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestClientProcess)
#include "tst_clientprocess.moc"
