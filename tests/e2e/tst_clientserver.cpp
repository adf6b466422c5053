#include "Clientstart.h"
#include "Main.h"
#include "Clientinfoform.h"
#include "TestApplication.h"
#include "TestClient.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The built server as a process on a simulated line, and the client's windows in
// this process, connected to it over loopback.
class TestClientServer : public QObject
{
    Q_OBJECT
private slots:
    void trayFollowsTheLine();

private:
    static void Write(const QString& path, const QByteArray& content);
};

void TestClientServer::Write(const QString& path, const QByteArray& content)
{
    // Replaced whole, as an editor saving the file does.
    QFile file(path + ".new");
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    file.close();
    QFile::remove(path);
    QVERIFY(file.rename(path));
}

static uint16_t FreePort()
{
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    close(probe);
    return ntohs(address.sin_port);
}

void TestClientServer::trayFollowsTheLine()
{
    QTemporaryDir serverFolder, clientFolder;
    const uint16_t portNumber = FreePort();
    const QByteArray port = QByteArray::number(portNumber, 16).rightJustified(8, '0');
    Write(serverFolder.filePath("HKEY_LOCAL_MACHINE.reg"),
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Server]\n\"Restricted\"=dword:00000000\n"
        "\"Clients\"=\"\"\n\"Timer\"=dword:00000001\n\"Port\"=dword:"
            + port + "\n");
    Write(clientFolder.filePath("HKEY_LOCAL_MACHINE.reg"),
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Client]\n\"Host\"=\"127.0.0.1\"\n"
        "\"Port\"=dword:"
            + port + "\n");
    const QString lines = serverFolder.filePath("lines");
    Write(lines, "modem dialing\n");

    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_RUNTIME_DIR", serverFolder.path());
    environment.insert("WIREWATCH_REGISTRY", serverFolder.path());
    environment.insert("WIREWATCH_LINES", lines);
    server.setProcessEnvironment(environment);
    server.setProcessChannelMode(QProcess::ForwardedChannels);
    server.start(qEnvironmentVariable("WW_SERVER_BINARY"), {});
    QVERIFY(server.waitForStarted());

    QTRY_VERIFY_WITH_TIMEOUT(TestClient(portNumber).Connected, 10000);

    qputenv("WIREWATCH_REGISTRY", clientFolder.path().toLocal8Bit());
    auto client = std::make_unique<TWirewatchClient>();
    client->FormCreate();
    TConfigForm config(*client);
    TInfoForm info(*client);

    QTRY_COMPARE_WITH_TIMEOUT(client->TrayState, int(TrayClosed), 10000);
    Write(lines, "modem connected\n");
    QTRY_COMPARE_WITH_TIMEOUT(client->TrayState, int(TrayOpen), 10000);
    Write(lines, "modem dialing\n");
    QTRY_COMPARE_WITH_TIMEOUT(client->TrayState, int(TrayClosed), 10000);

    // The server quits: the client shows the broken connection and its box.
    Application->AnsweredBoxes.clear();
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
