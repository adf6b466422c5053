#include "CommandLineClient.h"
#include "Programs.h"
#include "TestClient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <csignal>

// WW_client --watch [--json]: the lines it prints at changes and breaks, its
// tries after a break, and how it ends; against a server driven by hand, and
// against the built server on a simulated line.
class TestWatchMode : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void watchTellsChangesAndBreaks_data();
    void watchTellsChangesAndBreaks();
    void watchEndsWithZero_data();
    void watchEndsWithZero();
    void watchWithoutStandardOutput_data();
    void watchWithoutStandardOutput();
    void watchFollowsTheServerAcrossRestarts();

private:
    bool Start(QProcess& client, const QStringList& arguments)
    {
        return StartCommandLineClient(client, arguments, Folder->path());
    }

    std::unique_ptr<QTemporaryDir> Folder;
};

namespace {

// A line as a status bar reads it: the text alone, or all three in one JSON object.
struct Told
{
    QString Text;
    QString Class;
    QString Tooltip;
};

} // namespace

void TestWatchMode::init()
{
    Folder = std::make_unique<QTemporaryDir>();
}

void TestWatchMode::watchTellsChangesAndBreaks_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("text") << false;
    QTest::newRow("json") << true;
}

void TestWatchMode::watchTellsChangesAndBreaks()
{
    QFETCH(bool, json);

    TestServer server;
    QProcess client;
    OutputLines lines(client);
    QStringList arguments { "--watch", LoopbackAddress(server.Port) };
    if (json)
        arguments.append("--json");
    QVERIFY(Start(client, arguments));

    QVERIFY(Accepted(server));
    SendAndWaitRead(server, "Lines open");
    // No change, and texts that are no whole status message: no line.
    SendAndWaitRead(server, "Lines open");
    SendAndWaitRead(server, "Lines closed");
    SendAndWaitRead(server, "Lines ");
    SendAndWaitRead(server, "open");
    SendAndWaitRead(server, "Lines closedLines open");
    SendAndWaitRead(server, "LINES OPEN");
    // The server ends the connection; the watch comes back by itself, and its
    // first status is told even though it was the last one told before.
    server.Close();
    QVERIFY(Accepted(server, 15000));
    SendAndWaitRead(server, "Lines closed");
    // A reset leaves the connection broken but held: dropped, then made anew.
    server.Reset();
    QVERIFY(Accepted(server, 15000));
    SendAndWaitRead(server, "Lines open");

    const QList<Told> expected {
        { "Lines open", "open", "Connection open" },
        { "Lines closed", "closed", "Connection closed" },
        { "Disconnected from server.", "broken", "Disconnected from server." },
        { "Lines closed", "closed", "Connection closed" },
        { "Disconnect error (127.0.0.1)", "broken", "Disconnect error (127.0.0.1)" },
        { "Lines open", "open", "Connection open" },
    };
    QTRY_COMPARE(lines().size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const QString& line = lines()[i];
        if (!json) {
            QCOMPARE(line, expected[i].Text);
            continue;
        }
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
        QVERIFY2(error.error == QJsonParseError::NoError && document.isObject(), qPrintable(line));
        const QJsonObject told = document.object();
        QCOMPARE(told.size(), 3);
        QCOMPARE(told["text"].toString(), expected[i].Text);
        QCOMPARE(told["class"].toString(), expected[i].Class);
        QCOMPARE(told["tooltip"].toString(), expected[i].Tooltip);
    }
    client.terminate();
    QVERIFY(Ended(client));
    QCOMPARE(client.exitCode(), 0);
    QCOMPARE(lines().size(), expected.size());
}

void TestWatchMode::watchEndsWithZero_data()
{
    // A signal to send, or 0 for the reader of the lines going away.
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("output closed") << 0;
}

void TestWatchMode::watchEndsWithZero()
{
    QFETCH(int, signalNumber);

    TestServer server;
    QProcess client, reader;
    OutputLines lines(signalNumber ? client : reader);
    // As a status bar that stops reading: the lines go to a reader that takes one.
    if (!signalNumber) {
        client.setStandardOutputProcess(&reader);
        reader.start("head", { "-n", "1" });
        QVERIFY2(reader.waitForStarted(), qPrintable(reader.errorString()));
    }
    QVERIFY(Start(client, { "--watch", LoopbackAddress(server.Port), "--json" }));
    QVERIFY(Accepted(server));
    server.Send("Lines open");
    QTRY_COMPARE(lines().size(), 1);

    // Nothing more to tell: the watch must notice by itself.
    if (signalNumber) {
        QVERIFY(client.processId() > 0);
        QCOMPARE(::kill(pid_t(client.processId()), signalNumber), 0);
    }
    QVERIFY(Ended(client));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 0);
}

void TestWatchMode::watchWithoutStandardOutput_data()
{
    // The descriptors closed as the watch starts (>&-, <&- 2>&-).
    QTest::addColumn<QList<int>>("closed");
    QTest::newRow("output") << QList<int> { STDOUT_FILENO };
    QTest::newRow("all three") << QList<int> { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO };
}

// Started with its output closed, nobody reads the lines: it ends as for a
// reader that went away, and what it opens never takes the place of the output.
void TestWatchMode::watchWithoutStandardOutput()
{
    QFETCH(QList<int>, closed);

    TestServer server;
    QProcess client;
    client.setChildProcessModifier([closed] {
        for (const int descriptor : closed)
            ::close(descriptor);
    });
    QVERIFY(Start(client, { "--watch", LoopbackAddress(server.Port) }));
    QVERIFY(Ended(client));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 0);
}

// The built server quits and comes back on the same port; meanwhile the watch
// finds nobody there and goes on trying.
void TestWatchMode::watchFollowsTheServerAcrossRestarts()
{
    const uint16_t port = FreePort();
    QTemporaryDir serverFolder;
    ReplaceFile(HivePath(serverFolder.path()), ServerSettings(port));
    const QString line = serverFolder.filePath("lines");
    ReplaceFile(line, "modem dialing\n");
    const QString serverBinary = qEnvironmentVariable("WW_SERVER_BINARY");
    QProcess server;
    QVERIFY(StartProgram(server, serverBinary, serverFolder.path(), line));
    QTRY_VERIFY_WITH_TIMEOUT(TestClient(port).Connected, 10000);

    QProcess client;
    OutputLines lines(client);
    QVERIFY(Start(client, { "--watch", LoopbackAddress(port) }));
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), 1, 10000);
    ReplaceFile(line, "modem connected\n");
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), 2, 10000);
    // Closed again, so that the restarted server says the same before and after its first poll.
    ReplaceFile(line, "modem dialing\n");
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), 3, 10000);

    server.terminate();
    QVERIFY(Ended(server));
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), 5, 15000);
    QVERIFY(StartProgram(server, serverBinary, serverFolder.path(), line));
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), 6, 20000);
    QCOMPARE(lines(),
        QStringList({ "Lines closed", "Lines open", "Lines closed", "Disconnected from server.", "Connect error ()",
            "Lines closed" }));

    client.terminate();
    server.terminate();
    QVERIFY(Ended(client));
    QVERIFY(Ended(server));
}

QTEST_GUILESS_MAIN(TestWatchMode)
#include "tst_watchmode.moc"
