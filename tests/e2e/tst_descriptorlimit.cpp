#include "TestApplication.h"
#include "TestClient.h"

#include "Programs.h"

#include <QTemporaryDir>

#include <memory>
#include <sys/resource.h>
#include <vector>

// The built server under a descriptor limit far below the clients that come.
class TestDescriptorLimit : public QObject
{
    Q_OBJECT
private slots:
    void crowdBeyondTheLimitIsTurnedAwayAndServingGoesOn();
};

void TestDescriptorLimit::crowdBeyondTheLimitIsTurnedAwayAndServingGoesOn()
{
    QTemporaryDir folder;
    const uint16_t port = FreePort();
    ReplaceFile(HivePath(folder.path()), ServerSettings(port));
    const QString lines = folder.filePath("lines");
    ReplaceFile(lines, "modem connected\n");

    QProcess server;
    // Soft and hard alike, so that the server cannot raise it.
    server.setChildProcessModifier([] {
        const rlimit limit { 128, 128 };
        setrlimit(RLIMIT_NOFILE, &limit);
    });
    QVERIFY(StartProgram(server, qEnvironmentVariable("WW_SERVER_BINARY"), folder.path(), lines));
    // Connects again while the server turns the client away or greets it otherwise.
    const auto greetedWith = [port](std::unique_ptr<TestClient>& client, const QByteArray& text) {
        if (!client || client->ClosedByServer() || !text.startsWith(client->Received()))
            client = std::make_unique<TestClient>(port);
        return client->Received() == text;
    };
    std::unique_ptr<TestClient> first;
    QTRY_VERIFY_WITH_TIMEOUT(greetedWith(first, "Lines open"), 10000);

    // Each of the crowd is served or closed at once; none is left waiting.
    std::vector<std::unique_ptr<TestClient>> crowd;
    for (int i = 0; i < 400; ++i)
        crowd.push_back(std::make_unique<TestClient>(port));
    const auto settled = [&](const QByteArray& served) {
        for (auto& client : crowd) {
            const QByteArray& received = client->Received();
            if (received != served && !(client->ClosedByServer() && received.isEmpty()))
                return false;
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(settled("Lines open"), 10000);
    const auto servedCount = std::count_if(crowd.begin(), crowd.end(), [](auto& c) { return !c->ClosedByServer(); });
    QVERIFY2(servedCount > 0 && servedCount < 400, qPrintable(QString::number(servedCount)));

    // The polls while the server held every client it could told nobody the line
    // closed: the first change the served clients hear is this one.
    ReplaceFile(lines, "modem dialing\n");
    QTRY_VERIFY_WITH_TIMEOUT(settled("Lines openLines closed"), 10000);
    QCOMPARE(first->Received(), QByteArray("Lines openLines closed"));

    crowd.clear();
    first.reset();
    std::unique_ptr<TestClient> late;
    QTRY_VERIFY_WITH_TIMEOUT(greetedWith(late, "Lines closed"), 10000);

    QCOMPARE(server.state(), QProcess::Running);
    server.terminate();
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
}

WW_TEST_MAIN(TestDescriptorLimit)
#include "tst_descriptorlimit.moc"
