/*
 * Checks the client's exit code, standard output and standard error against what Avahi announces.
 * Tests that need the two hosts call MakeHosts first, and skip if it fails. Announcements come
 * from host 0, through Publish or a real server, and RunClient runs the client in host 1 and hands
 * back its exit code and both outputs. The hosts, the publishers and the client's folder are
 * members, which init and cleanup renew around each data row, so no row sees another's
 * announcements or settings.
 */
#include "AvahiHosts.h"
#include "CommandLineClient.h"
#include "Programs.h"
#include "PublishedService.h"
#include "TestApplication.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

// WW_client --browse, and --status given no server, run in one LAN host while
// services are published in the other.
class TestBrowse : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void browseWithoutDiscovery_data();
    void browseWithoutDiscovery();
    void browseListsTheServers_data();
    void browseListsTheServers();
    void browseFindsNone();
    void statusWithoutAddress_data();
    void statusWithoutAddress();

private:
    // The hosts, or a skip for want of root.
    bool MakeHosts()
    {
        // Hosts is kept even when the answer is false, because the callers then read SkipReason
        // from it for their QSKIP.
        Hosts = std::make_unique<AvahiHosts>();
        return Hosts->SkipReason.isEmpty();
    }

    void Publish(int host, const QString& name, uint16_t port)
    {
        // The publisher stays in the vector until cleanup, so the service outlives this call and
        // is there while the client runs. A failed QVERIFY returns from Publish only: the test is
        // marked as failed, but its caller goes on.
        QVERIFY(Publishers.emplace_back(std::make_unique<PublishedService>(*Hosts, host, name, port))->Established);
    }

    // Runs the client's command line in the host to its end.
    int RunClient(int host, const QStringList& arguments, QByteArray& output, QByteArray& errors)
    {
        QProcess client;
        // The result is -1 if the client does not start, does not end or crashes, which no test
        // expects as an exit code. On the first two of these, output and errors are left as the
        // caller passed them.
        if (!Hosts->Start(client, host, qEnvironmentVariable("WW_CLIENT_BINARY"), arguments,
                CommandLineEnvironment(Folder->path())))
            return -1;
        QElapsedTimer clock;
        clock.start();
        if (!Ended(client))
            return -1;
        qInfo("%s answered after %lld ms", qPrintable(arguments.join(' ')), clock.elapsed());
        output = client.readAllStandardOutput();
        errors = client.readAllStandardError();
        // QProcess gives a meaningful exit code only after a normal exit, so a crash must be told
        // apart here.
        return client.exitStatus() == QProcess::NormalExit ? client.exitCode() : -1;
    }

    std::unique_ptr<QTemporaryDir> Folder;
    std::unique_ptr<AvahiHosts> Hosts;
    // Declared after Hosts, so that the publishers, which are made from *Hosts, are also destroyed
    // before it.
    std::vector<std::unique_ptr<PublishedService>> Publishers;
};

void TestBrowse::init()
{
    // Qt Test calls init before each data row. Assigning a new folder destroys the last one, and
    // QTemporaryDir then removes its files.
    Folder = std::make_unique<QTemporaryDir>();
}

void TestBrowse::cleanup()
{
    // The publishers go before the hosts they were made from. This also runs after a failed or
    // skipped row, and Hosts may be null here, since one row never calls MakeHosts.
    Publishers.clear();
    Hosts.reset();
}

// Each row: whether the host's daemon runs but is stopped (root), else no system bus at all.
void TestBrowse::browseWithoutDiscovery_data()
{
    QTest::addColumn<bool>("inHost");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("no system bus") << false << QByteArray("Cannot search the LAN: no system bus");
    QTest::newRow("no avahi-daemon") << true << QByteArray("Cannot search the LAN: avahi-daemon is not running");
}

void TestBrowse::browseWithoutDiscovery()
{
    QFETCH(bool, inHost);
    QFETCH(QByteArray, reason);
    if (inHost) {
        if (!MakeHosts())
            QSKIP(qPrintable(Hosts->SkipReason));
        // The daemon is stopped in host 1, the one where the client is then run.
        Hosts->StopDaemon(1);
        QByteArray output, errors;
        QCOMPARE(RunClient(1, { "--browse" }, output, errors), 2);
        QVERIFY2(errors.contains(reason), errors.constData());
        QCOMPARE(output, QByteArray());
    } else {
        // The tests' own environment points the system bus where none listens.
        QProcess client;
        // This row does without MakeHosts, so it also runs without root.
        QVERIFY(StartCommandLineClient(client, { "--browse" }, Folder->path()));
        QVERIFY(Ended(client));
        QCOMPARE(client.exitCode(), 2);
        const QByteArray errors = client.readAllStandardError();
        QVERIFY2(errors.contains(reason), errors.constData());
    }
}

void TestBrowse::browseListsTheServers_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("text") << false;
    QTest::newRow("json") << true;
}

void TestBrowse::browseListsTheServers()
{
    QFETCH(bool, json);
    if (!MakeHosts())
        QSKIP(qPrintable(Hosts->SkipReason));
    const uint16_t first = FreePort(), second = FreePort();
    Publish(0, "Wirewatch on alpha", first);
    Publish(0, "Wirewatch on beta", second);
    QByteArray output, errors;
    // The services are in host 0 and the client in host 1, so the list has to come over the LAN
    // between them.
    QCOMPARE(RunClient(1, json ? QStringList { "--browse", "--json" } : QStringList { "--browse" }, output, errors), 0);
    const QString host = Hosts->HostName(0) + ".local";
    if (json) {
        // Arrays compare in order, so alpha must come before beta, while the order of keys within
        // an object does not matter. Output that is not JSON parses to an empty array and fails
        // the comparison.
        const QJsonArray expected {
            QJsonObject { { "name", "Wirewatch on alpha" }, { "address", Hosts->Address(0) }, { "port", first },
                { "host", host } },
            QJsonObject { { "name", "Wirewatch on beta" }, { "address", Hosts->Address(0) }, { "port", second },
                { "host", host } },
        };
        QCOMPARE(QJsonDocument::fromJson(output).array(), expected);
    } else {
        // Each arg() replaces every occurrence of the lowest marker left, so the address fills %1
        // in both rows and the host fills %4 in both. With ports 5001 and 5002, alpha's row gets
        // 5001 from %2 and beta's gets 5002 from %3.
        const QString expected = QStringLiteral("Wirewatch on alpha\t%1\t%2\t%4\nWirewatch on beta\t%1\t%3\t%4\n")
                                     .arg(Hosts->Address(0))
                                     .arg(first)
                                     .arg(second)
                                     .arg(host);
        QCOMPARE(QString::fromUtf8(output), expected);
    }
}

void TestBrowse::browseFindsNone()
{
    if (!MakeHosts())
        QSKIP(qPrintable(Hosts->SkipReason));
    QByteArray output, errors;
    // Finding nothing is exit code 1, distinct from the 2 of a search that could not be made.
    // Standard output is still a valid, empty JSON array, and the message goes to standard error.
    QCOMPARE(RunClient(1, { "--browse", "--json" }, output, errors), 1);
    QCOMPARE(output, QByteArray("[]\n"));
    QVERIFY2(errors.contains("No Wirewatch server found on the LAN."), errors.constData());
}

// Each row: whether another server is announced besides the one that listens.
void TestBrowse::statusWithoutAddress_data()
{
    QTest::addColumn<bool>("another");
    QTest::newRow("the only server") << false;
    QTest::newRow("two servers") << true;
}

void TestBrowse::statusWithoutAddress()
{
    QFETCH(bool, another);
    if (!MakeHosts())
        QSKIP(qPrintable(Hosts->SkipReason));
    // A real server in the other host, which announces itself.
    QTemporaryDir serverFolder;
    const uint16_t port = FreePort();
    // Settings and line state are written before the server starts, so that it finds both at once.
    ReplaceFile(HivePath(serverFolder.path()), ServerSettings(port));
    ReplaceFile(serverFolder.filePath("lines"), "Modem connected\n");
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedChannels);
    QVERIFY(Hosts->Start(server, 0, qEnvironmentVariable("WW_SERVER_BINARY"), {},
        ProgramEnvironment(serverFolder.path(), serverFolder.filePath("lines"))));
    // The watch is in host 1, where the client will run: once it sees a service there, the
    // server's announcement has crossed the LAN and the client has something to find.
    auto watch = Hosts->Watch(1);
    QTRY_VERIFY_WITH_TIMEOUT(!watch->Services().isEmpty(), 10000);
    if (another)
        Publish(0, "Wirewatch on beta", FreePort());

    QByteArray output, errors;
    const int exitCode = RunClient(1, { "--status" }, output, errors);
    if (another) {
        // With two servers the client does not pick one: it lists them on standard error and
        // prints no status.
        QCOMPARE(exitCode, 2);
        QVERIFY2(errors.contains("Several servers found on the LAN"), errors.constData());
        // The real server's row is recognised by address and port between tabs, as the test does
        // not set the name it announces.
        QVERIFY2(errors.contains("\t" + Hosts->Address(0).toUtf8() + "\t" + QByteArray::number(port) + "\t"),
            errors.constData());
        QVERIFY2(errors.contains("Wirewatch on beta\t"), errors.constData());
        QCOMPARE(output, QByteArray());
    } else {
        // Its first status may come before its first poll.
        QVERIFY2((exitCode == 0 && output == "Lines open\n") || (exitCode == 1 && output == "Lines closed\n"),
            output + errors);
    }
    // Nothing was stored by asking.
    QVERIFY(!QFile::exists(HivePath(Folder->path())));
    // The server has to end before cleanup takes its host away. If a check above fails, QProcess's
    // destructor kills it instead.
    QCOMPARE(StopWithSigterm(server), 0);
}

WW_TEST_MAIN(TestBrowse)
#include "tst_browse.moc"
