#include "CommandLineClient.h"
#include "Programs.h"
#include "TestClient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>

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
    void watchTellsConnectErrors_data();
    void watchTellsConnectErrors();
    void watchTellsASilentServer();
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

// The options that choose how the lines are written.
const QStringList TextLines;
const QStringList WaybarLines { "--json" };
const QStringList I3blocksLines { "--i3blocks" };

// The colours the README's i3blocks block showed through jq.
QString I3blocksColor(const QString& kind)
{
    return kind == "open" ? "#40c040" : kind == "closed" ? "#e04040" : "#909090";
}

// Whether the line says what was expected, in the form the options ask for.
bool IsTold(const QString& line, const QStringList& format, const Told& expected)
{
    if (format.isEmpty()) {
        if (line == expected.Text)
            return true;
        qWarning("line '%s', expected '%s'", qPrintable(line), qPrintable(expected.Text));
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8());
    const QJsonObject told = document.object();
    const QJsonObject wanted = format == WaybarLines
        ? QJsonObject { { "text", expected.Text }, { "alt", expected.Class }, { "class", expected.Class },
              { "tooltip", expected.Tooltip } }
        : QJsonObject { { "full_text", expected.Text }, { "color", I3blocksColor(expected.Class) } };
    if (document.isObject() && told == wanted)
        return true;
    qWarning("line '%s', expected '%s'", qPrintable(line),
        QJsonDocument(wanted).toJson(QJsonDocument::Compact).constData());
    return false;
}

} // namespace

void TestWatchMode::init()
{
    Folder = std::make_unique<QTemporaryDir>();
}

void TestWatchMode::watchTellsChangesAndBreaks_data()
{
    QTest::addColumn<QStringList>("format");
    QTest::newRow("text") << TextLines;
    QTest::newRow("waybar") << WaybarLines;
    QTest::newRow("i3blocks") << I3blocksLines;
}

void TestWatchMode::watchTellsChangesAndBreaks()
{
    QFETCH(QStringList, format);

    TestServer server;
    QProcess client;
    OutputLines lines(client);
    QVERIFY(Start(client, QStringList { "--watch", LoopbackAddress(server.Port) } + format));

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
    for (qsizetype i = 0; i < expected.size(); ++i)
        QVERIFY(IsTold(lines()[i], format, expected[i]));
    client.terminate();
    QVERIFY(Ended(client));
    QCOMPARE(client.exitCode(), 0);
    QCOMPARE(lines().size(), expected.size());
}

void TestWatchMode::watchTellsConnectErrors_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("reason");

    const QString refused = QString::fromLocal8Bit(std::strerror(ECONNREFUSED));
    QTest::newRow("address") << "127.0.0.1" << refused;
    QTest::newRow("name") << "localhost" << refused;
    QTest::newRow("name not found") << "wirewatch.invalid" << ResolverReason("wirewatch.invalid");
}

// The tray's text stays the line's text; the tooltip says where and why.
void TestWatchMode::watchTellsConnectErrors()
{
    QFETCH(QString, host);
    QFETCH(QString, reason);

    const QString server = host + ":" + QString::number(FreePort());
    QProcess client;
    OutputLines lines(client);
    QVERIFY(Start(client, { "--watch", server, "--json" }));
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), 1, 10000);
    const QJsonObject told = QJsonDocument::fromJson(lines().first().toUtf8()).object();
    QCOMPARE(told["text"].toString(), "Connect error ()");
    QCOMPARE(told["class"].toString(), "broken");
    const QString tooltip = told["tooltip"].toString();
    QCOMPARE(tooltip, server + ": " + reason);
    client.terminate();
    QVERIFY(Ended(client));
    QCOMPARE(client.exitCode(), 0);
}

// A server that accepts and says nothing: the bar shows a broken state, then
// the status once it comes.
void TestWatchMode::watchTellsASilentServer()
{
    TestServer server;
    QProcess client;
    OutputLines lines(client);
    QVERIFY(Start(client, { "--watch", LoopbackAddress(server.Port), "--json" }));
    QVERIFY(Accepted(server));
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), 1, 15000);
    QVERIFY(IsTold(lines()[0], WaybarLines,
        { "No status from server.", "broken",
            LoopbackAddress(server.Port) + ": the server sent no status within 5 seconds" }));
    SendAndWaitRead(server, "Lines open");
    QTRY_COMPARE(lines().size(), 2);
    QVERIFY(IsTold(lines()[1], WaybarLines, { "Lines open", "open", "Connection open" }));
    client.terminate();
    QVERIFY(Ended(client));
    QCOMPARE(client.exitCode(), 0);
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
