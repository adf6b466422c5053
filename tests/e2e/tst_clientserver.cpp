/*
 * Changes the simulated line under a running server and follows the change through to the client's
 * tray state. The server reads the line from a file which the test rewrites, and the client's
 * forms live in the test process, so they move on only while the QTRY macros run the event loop.
 */
#include "Clientstart.h"
#include "Main.h"
#include "Clientinfoform.h"
#include "TestApplication.h"
#include "TestClient.h"

#include "Programs.h"

#include <QTemporaryDir>

// The built server as a process on a simulated line, and the client's windows in
// this process, connected to it over loopback.
class TestClientServer : public QObject
{
    Q_OBJECT
private slots:
    void trayFollowsTheLine();
};

void TestClientServer::trayFollowsTheLine()
{
    QTemporaryDir serverFolder, clientFolder;
    const uint16_t portNumber = FreePort();
    ReplaceFile(HivePath(serverFolder.path()), ServerSettings(portNumber));
    ReplaceFile(HivePath(clientFolder.path()), ClientSettings(portNumber));
    const QString lines = serverFolder.filePath("lines");
    ReplaceFile(lines, "modem dialing\n");

    QProcess server;
    QVERIFY(StartProgram(server, qEnvironmentVariable("WW_SERVER_BINARY"), serverFolder.path(), lines));
    // Each try makes a new connection and drops it, until the server accepts one, so the client
    // does not start ahead of it.
    QTRY_VERIFY_WITH_TIMEOUT(TestClient(portNumber).Connected, 10000);

    // The client's forms read this process's own environment, so it must be set before they are
    // created.
    qputenv("WIREWATCH_REGISTRY", clientFolder.path().toLocal8Bit());
    auto client = std::make_unique<TWirewatchClient>();
    client->FormCreate();
    // Both forms refer to *client and are declared after it, so they are destroyed first.
    TConfigForm config(*client);
    TInfoForm info(*client);

    QTRY_COMPARE_WITH_TIMEOUT(client->TrayState, int(TrayClosed), 10000);
    ReplaceFile(lines, "modem connected\n");
    QTRY_COMPARE_WITH_TIMEOUT(client->TrayState, int(TrayOpen), 10000);
    ReplaceFile(lines, "modem dialing\n");
    QTRY_COMPARE_WITH_TIMEOUT(client->TrayState, int(TrayClosed), 10000);

    // The server quits: the client shows the broken connection and its box.
    Application->AnsweredBoxes.clear();
    // The answer is set before the server ends, because the box comes up while the test waits and
    // nobody is there to click it.
    Application->SetNextAnswer(mrOk);
    server.terminate();
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitCode(), 0);
    QTRY_COMPARE(client->TrayState, int(TrayBroken));
    QTRY_COMPARE(Application->AnsweredBoxes.size(), 1);
    QCOMPARE(Application->AnsweredBoxes[0].Caption, QString("Disconnected"));
    qunsetenv("WIREWATCH_REGISTRY");
}

WW_TEST_MAIN(TestClientServer)
#include "tst_clientserver.moc"
