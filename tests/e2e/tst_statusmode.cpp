/*
 * Checks the client's --status mode as a script sees it: exit code, standard output and standard
 * error. Most tests start the client with a folder of their own, let a TestServer in this process
 * accept and answer it, wait for it to end, and only then read its output. The codes are 0 for
 * open, 1 for closed and 2 whenever no status was delivered, be it a refused connection, an
 * unknown message, a signal, a failed write or a bad command line.
 */
#include "CommandLineClient.h"
#include "InstanceLock.h"
#include "Programs.h"

#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>

// WW_client --status against a server driven by hand: what it prints, its exit
// code and its reason, from the command line's address or the stored settings.
class TestStatusMode : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void statusAnswers_data();
    void statusAnswers();
    void statusFromStoredSettings_data();
    void statusFromStoredSettings();
    void statusBesideTheTrayClient();
    void statusEndedBySignal_data();
    void statusEndedBySignal();
    void statusThatCannotBeWritten_data();
    void statusThatCannotBeWritten();
    void commandLineErrors_data();
    void commandLineErrors();

private:
    bool Start(QProcess& client, const QStringList& arguments)
    {
        return StartCommandLineClient(client, arguments, Folder->path());
    }

    std::unique_ptr<QTemporaryDir> Folder;
};

void TestStatusMode::init()
{
    // Made anew for each data row, so settings written by one row are gone before the next, and a
    // row that wants no settings file starts without one.
    Folder = std::make_unique<QTemporaryDir>();
}

void TestStatusMode::statusAnswers_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("listening");
    // Each part is sent once the client has read the one before.
    QTest::addColumn<QList<QByteArray>>("parts");
    // True when the server hangs up after its parts; with no parts, the client sees a connection
    // that ends without a word.
    QTest::addColumn<bool>("closes");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output");
    // A part of the expected error text, with PORT standing for the server's port. Empty means
    // that nothing at all may be said on standard error.
    QTest::addColumn<QString>("reason");

    const QList<QByteArray> none;
    // Taken from the system's own error text, so that the expected reason is not tied to one
    // wording.
    const QString refused = QString::fromLocal8Bit(std::strerror(ECONNREFUSED));
    const QString ip = "127.0.0.1";
    QTest::newRow("open") << ip << true << QList<QByteArray> { "Lines open" } << false << 0 << QByteArray("Lines open\n") << "";
    QTest::newRow("closed") << ip << true << QList<QByteArray> { "Lines closed" } << false << 1 << QByteArray("Lines closed\n") << "";
    // The comparison is exact: a lower-case "l" is enough to turn an open line into an unknown
    // status with code 2.
    QTest::newRow("other case") << ip << true << QList<QByteArray> { "lines open" } << false << 2 << QByteArray()
                                << "Neither status message: \"lines open\"";
    // The server's bytes reach the terminal escaped.
    QTest::newRow("line break") << ip << true << QList<QByteArray> { "Lines open\n\x1b[2J" } << false << 2 << QByteArray()
                                << "Neither status message: \"Lines open\\x0a\\x1b[2J\"";
    // Two messages that arrive as one are not taken apart, and neither the first nor the last of
    // them counts.
    QTest::newRow("joined") << ip << true << QList<QByteArray> { "Lines closedLines open" } << false << 2 << QByteArray()
                            << "Neither status message";
    // The first read decides: "Lines " is judged by itself, and the client does not wait for
    // "open" to complete it.
    QTest::newRow("split") << ip << true << QList<QByteArray> { "Lines ", "open" } << false << 2 << QByteArray()
                           << "Neither status message: \"Lines \"";
    QTest::newRow("server quits") << ip << true << none << true << 2 << QByteArray() << "127.0.0.1:PORT: Disconnected from server.";
    QTest::newRow("refused") << ip << false << none << false << 2 << QByteArray() << "127.0.0.1:PORT: " + refused;
    // A name is looked up, and named in what is said.
    QTest::newRow("name") << "localhost" << true << QList<QByteArray> { "Lines closed" } << false << 1
                          << QByteArray("Lines closed\n") << "";
    QTest::newRow("name refused") << "localhost" << false << none << false << 2 << QByteArray()
                                  << "localhost:PORT: " + refused;
    // The top-level domain "invalid" is reserved and never resolves, so the lookup fails on any
    // properly set up machine.
    QTest::newRow("name not found") << "wirewatch.invalid" << false << none << false << 2 << QByteArray()
                                    << "wirewatch.invalid:PORT: " + ResolverReason("wirewatch.invalid");
    // Nobody closes or signals here; the client has to give up by itself, so this row takes about
    // five seconds.
    QTest::newRow("never sends") << ip << true << none << false << 2 << QByteArray() << "No status message within 5 seconds.";
}

void TestStatusMode::statusAnswers()
{
    QFETCH(QString, host);
    QFETCH(bool, listening);
    QFETCH(QList<QByteArray>, parts);
    QFETCH(bool, closes);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    QFETCH(QString, reason);

    TestServer server;
    // The port number is still used below, but nothing listens on it any more, so the connection
    // is refused. It has to happen before the client starts.
    if (!listening)
        server.StopListening();
    QProcess client;
    QVERIFY(Start(client, { "--status", host + ":" + QString::number(server.Port) }));
    if (listening) {
        QVERIFY(Accepted(server));
        // Waiting for each part to be read keeps TCP from joining it with the next, which the
        // "split" row depends on.
        for (const QByteArray& part : parts)
            SendAndWaitRead(server, part);
        if (closes)
            server.Close();
    }
    QVERIFY(Ended(client));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), exitCode);
    QCOMPARE(client.readAllStandardOutput(), output);
    const QString errors = QString::fromLocal8Bit(client.readAllStandardError());
    // An empty reason is contained in every text, so this line alone proves nothing for the rows
    // that succeed.
    QVERIFY2(errors.contains(reason.replace("PORT", QString::number(server.Port))), qPrintable(errors));
    // Closes that gap: errors must be empty exactly when no reason is expected, so a success with
    // a stray warning fails.
    QCOMPARE(errors.isEmpty(), reason.isEmpty());
    // The tray's text for a failed connect says nothing of where or why.
    QVERIFY2(!errors.contains("Connect error"), qPrintable(errors));
}

void TestStatusMode::statusFromStoredSettings_data()
{
    // The client key's values, PORT standing for the server's; none: no settings file.
    QTest::addColumn<QByteArray>("values");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reason");

    QTest::newRow("stored server") << QByteArray("\"Host\"=\"127.0.0.1\"\n\"Port\"=PORT\n") << 1 << "";
    // A stored port is not enough: without a host there is nothing to connect to, and no default
    // address is tried.
    QTest::newRow("port without host") << QByteArray("\"Port\"=PORT\n") << 2 << "No server address to connect to";
    QTest::newRow("no settings") << QByteArray() << 2 << "No server to ask";
}

// Settings are only read: a query changes no file, and creates none.
void TestStatusMode::statusFromStoredSettings()
{
    QFETCH(QByteArray, values);
    QFETCH(int, exitCode);
    QFETCH(QString, reason);

    TestServer server;
    const QString hive = HivePath(Folder->path());
    if (!values.isEmpty())
        ReplaceFile(hive,
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Client]\n"
                + values.replace("PORT", DwordText(server.Port)));
    // Taken before the client starts, to be compared byte for byte once it has ended.
    const QByteArray stored = ReadFile(hive);

    QProcess client;
    QVERIFY(Start(client, { "--status" }));
    // Only the row with a complete address reaches the server; in the others no connection comes,
    // and waiting for one would fail the test.
    if (exitCode != 2) {
        QVERIFY(Accepted(server));
        server.Send("Lines closed");
    }
    QVERIFY(Ended(client));
    QCOMPARE(client.exitCode(), exitCode);
    const QString errors = QString::fromLocal8Bit(client.readAllStandardError());
    QVERIFY2(errors.contains(reason), qPrintable(errors));
    QCOMPARE(ReadFile(hive), stored);
    // Tells a file that was never there from one the query left behind.
    QCOMPARE(QFile::exists(hive), !values.isEmpty());
}

// Scripts ask while the tray client runs, and several at once.
void TestStatusMode::statusBesideTheTrayClient()
{
    // Acquire is given a name but no folder, so the folder reaches it through this process's
    // environment, for the length of the call.
    qputenv("XDG_RUNTIME_DIR", Folder->path().toLocal8Bit());
    // The test plays the tray client itself by holding the lock under this name while the queries
    // run.
    const auto trayClient = TInstanceLock::Acquire("WirewatchClient");
    qunsetenv("XDG_RUNTIME_DIR");
    QVERIFY(trayClient);

    TestServer server;
    QProcess first, second;
    QVERIFY(Start(first, { "--status", LoopbackAddress(server.Port) }));
    // Both clients are started before either is answered, so the two queries overlap.
    QVERIFY(Start(second, { "--status", LoopbackAddress(server.Port) }));
    // The connections may come in either order; both get the same answer, so it does not matter
    // which client is served first.
    for (int i = 0; i < 2; ++i) {
        QVERIFY(Accepted(server));
        SendAndWaitRead(server, "Lines open");
    }
    for (QProcess* client : { &first, &second }) {
        QVERIFY(Ended(*client));
        QCOMPARE(client->exitCode(), 0);
        QCOMPARE(client->readAllStandardOutput(), QByteArray("Lines open\n"));
    }
}

void TestStatusMode::statusEndedBySignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// A signal while it waits leaves the status unknown, which a check must not read as OK.
void TestStatusMode::statusEndedBySignal()
{
    QFETCH(int, signalNumber);

    TestServer server;
    QProcess client;
    QVERIFY(Start(client, { "--status", LoopbackAddress(server.Port) }));
    // With the connection accepted and nothing sent, the signal finds the client waiting for its
    // status.
    QVERIFY(Accepted(server));
    QVERIFY(SendSignal(client, signalNumber));
    QVERIFY(Ended(client));
    // A client killed by the signal's default action would show as CrashExit; a normal exit means
    // that it handled the signal and chose its code.
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 2);
    QCOMPARE(client.readAllStandardOutput(), QByteArray());
}

void TestStatusMode::statusThatCannotBeWritten_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::newRow("open") << QByteArray("Lines open");
    QTest::newRow("closed") << QByteArray("Lines closed");
}

// A status that never reached its reader is no status.
void TestStatusMode::statusThatCannotBeWritten()
{
    QFETCH(QByteArray, status);

    TestServer server;
    QProcess client;
    // Opening /dev/full succeeds but each write to it fails with "no space left", so the client
    // gets its status and cannot pass it on. It must be set before the start.
    client.setStandardOutputFile("/dev/full");
    QVERIFY(Start(client, { "--status", LoopbackAddress(server.Port) }));
    QVERIFY(Accepted(server));
    server.Send(status);
    QVERIFY(Ended(client));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    // Neither 0 nor 1, although the status itself was received: the exit code must not vouch for
    // output that was lost.
    QCOMPARE(client.exitCode(), 2);
    const QString errors = QString::fromLocal8Bit(client.readAllStandardError());
    QVERIFY2(errors.contains("could not be written"), qPrintable(errors));
}

void TestStatusMode::commandLineErrors_data()
{
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("both modes") << QStringList { "--status", "--watch", "127.0.0.1" };
    QTest::newRow("json without watch") << QStringList { "--status", "--json", "127.0.0.1" };
    QTest::newRow("json alone") << QStringList { "--json", "127.0.0.1" };
    QTest::newRow("unknown option") << QStringList { "--watch", "--colour", "127.0.0.1" };
    QTest::newRow("two servers") << QStringList { "--status", "127.0.0.1", "127.0.0.2" };
    QTest::newRow("port 0") << QStringList { "--status", "127.0.0.1:0" };
    // One more than 65535, the highest port that fits in 16 bits; cut down to 16 bits it would
    // become 0.
    QTest::newRow("port beyond range") << QStringList { "--status", "127.0.0.1:65536" };
    // The letter "o" sits among the digits, so a parser that stops at the first bad character
    // would wrongly accept port 50.
    QTest::newRow("port not a number") << QStringList { "--watch", "127.0.0.1:50o1" };
    QTest::newRow("server without a mode") << QStringList { "127.0.0.1" };
    QTest::newRow("i3blocks without watch") << QStringList { "--status", "--i3blocks", "127.0.0.1" };
    QTest::newRow("json and i3blocks") << QStringList { "--watch", "--json", "--i3blocks", "127.0.0.1" };
}

// Said on standard error, and never a status: a check reads no OK from it.
// A command line that cannot be followed ends with 2, as a server that cannot
// be asked does.
void TestStatusMode::commandLineErrors()
{
    QFETCH(QStringList, arguments);

    QProcess client;
    // No server is set up: the arguments alone must end the client.
    QVERIFY(Start(client, arguments));
    QVERIFY(Ended(client));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 2);
    QCOMPARE(client.readAllStandardOutput(), QByteArray());
    // Only that something is said is checked, not its wording, so messages can be reworded without
    // touching this test.
    QVERIFY(!client.readAllStandardError().isEmpty());
}

QTEST_GUILESS_MAIN(TestStatusMode)
#include "tst_statusmode.moc"
