/*
 * Checks how the server mirrors line state, client count and its own availability to an MQTT
 * broker, and that broker trouble never stops its TCP clients from being served. A test writes
 * settings and a line file into a temporary folder, starts the server on them, then polls until a
 * subscriber, a TCP client or the server's log shows the expected text. The folder, the process,
 * its port and the log collected so far are members shared by the helpers, so StartServer has to
 * run before anything that reads the log or connects a client. Broker options and certificates
 * must be in place before the broker starts, and environment variables before the server does.
 */
#include "MqttBroker.h"
#include "Programs.h"
#include "TestClient.h"
#include "TestServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTest>

#include <sys/stat.h>

// The server as a service process with a real mosquitto on loopback, read by
// mosquitto_sub. The server polls a simulated line every second.
class TestMqttBridge : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void publishesRetainedStatus();
    void discoveryDocument();
    void endOfServerLeavesOffline_data();
    void endOfServerLeavesOffline();
    void restartedBrokerGetsEverythingAgain();
    void brokerFaultsLeaveClientsServed_data();
    void brokerFaultsLeaveClientsServed();
    void brokerThatComesLaterIsReached();
    void tls_data();
    void tls();
    void passwordFile_data();
    void passwordFile();
    void unusableSettingsAreRefused_data();
    void unusableSettingsAreRefused();

private:
    [[nodiscard]] bool StartServer(const QByteArray& mqttValues);
    [[nodiscard]] bool StartServer(uint16_t brokerPort) { return StartServer(BrokerValue(brokerPort)); }
    static QByteArray BrokerValue(uint16_t port) { return "\"MqttBroker\"=\"127.0.0.1:" + QByteArray::number(port) + "\"\n"; }
    void SetLine(bool connected);
    QByteArray ServerLog();
    [[nodiscard]] static bool Run(const QString& program, const QStringList& arguments);

    // Declared before Server, so it is destroyed after it: the folder outlives the process object
    // that works in it.
    std::unique_ptr<QTemporaryDir> Folder;
    std::unique_ptr<QProcess> Server;
    uint16_t ServerPort = 0;
    // Everything read from the server's standard error in the current test; ServerLog appends to
    // it, init empties it.
    QByteArray Log;
};

namespace {

const QByteArray Topic = "test/ww";

// The leading 1 is the retain flag in front of topic and payload: Retained("line", "open") is "1
// test/ww/line open". A message passed on live carries 0 instead, so a match proves the broker had
// it stored.
QByteArray Retained(const QByteArray& subtopic, const QByteArray& payload)
{
    return "1 " + Topic + "/" + subtopic + " " + payload;
}

} // namespace

void TestMqttBridge::init()
{
    // The folder comes first because SetLine writes into it. Qt Test uses one object for all test
    // functions, so folder, line state and log have to be renewed here.
    Folder = std::make_unique<QTemporaryDir>();
    SetLine(false);
    Log.clear();
}

// Runs after a failed test too, so a server still running is killed and waited for before init
// replaces its folder. The variable is one that passwordFile sets in the test's own environment,
// which later servers would otherwise inherit.
void TestMqttBridge::cleanup()
{
    if (Server && Server->state() != QProcess::NotRunning) {
        Server->kill();
        Server->waitForFinished();
    }
    Server.reset();
    qunsetenv("CREDENTIALS_DIRECTORY");
}

bool TestMqttBridge::StartServer(const QByteArray& mqttValues)
{
    ServerPort = FreePort();
    // The default topic is left out when the caller brings its own, as the wildcard row of
    // unusableSettingsAreRefused_data does; otherwise the settings would hold the key twice.
    const QByteArray topic = mqttValues.contains("\"MqttTopic\"") ? "" : "\"MqttTopic\"=\"" + Topic + "\"\n";
    ReplaceFile(HivePath(Folder->path()), ServerSettings(ServerPort) + topic + mqttValues);
    Server = std::make_unique<QProcess>();
    // The settings are already on disk at this point, since the server gets only their folder.
    // Separate channels keep standard error apart from standard output, which ServerLog relies on.
    return StartProgram(*Server, qEnvironmentVariable("WW_SERVER_BINARY"), Folder->path(), Folder->filePath("lines"),
        { "--service" }, QProcess::SeparateChannels);
}

void TestMqttBridge::SetLine(bool connected)
{
    ReplaceFile(Folder->filePath("lines"), connected ? "modem connected\n" : "modem dialing\n");
}

// Reading drains the process's buffer, so the text is accumulated and every call returns the whole
// log; that is what makes the counts in the tests valid. New output arrives while the event loop
// runs, as it does between the attempts of the QTRY macros. Needs a started Server.
QByteArray TestMqttBridge::ServerLog()
{
    Log += Server->readAllStandardError();
    return Log;
}

bool TestMqttBridge::Run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    // A program that cannot be started or takes longer than 30 seconds counts as failed. The exit
    // status is checked as well because the exit code means nothing after a crash.
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The current state is retained, so a subscriber that comes late reads it at once.
void TestMqttBridge::publishesRetainedStatus()
{
    MqttBroker broker;
    QVERIFY(broker.Start());
    QVERIFY(StartServer(broker.Port));
    // Lives outside the block so that it is still connected when the late subscriber reads the
    // count; otherwise "1" could have gone back to "0".
    std::unique_ptr<TestClient> client;
    {
        MqttSubscriber subscriber(broker.Port, Topic + "/#");
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.Last(Topic + "/availability"), QByteArray("online"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.Last(Topic + "/line"), QByteArray("closed"), 10000);
        QTRY_COMPARE(subscriber.Last(Topic + "/clients"), QByteArray("0"));

        SetLine(true);
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.Last(Topic + "/line"), QByteArray("open"), 10000);
        client = std::make_unique<TestClient>(ServerPort);
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.Last(Topic + "/clients"), QByteArray("1"), 10000);
    }
    // Subscribes after all the changes, and the first subscriber is gone by now, so these values
    // can only come with the retain flag set if the broker kept them.
    MqttSubscriber late(broker.Port, Topic + "/#");
    QTRY_VERIFY_WITH_TIMEOUT(late.Saw(Retained("line", "open")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(late.Saw(Retained("clients", "1")), 10000);
    QVERIFY(late.Saw(Retained("availability", "online")));
    QCOMPARE(ServerLog().count(" - MQTT connected to 127.0.0.1:" + QByteArray::number(broker.Port) + "\n"), 1);
}

void TestMqttBridge::discoveryDocument()
{
    MqttBroker broker;
    QVERIFY(broker.Start());
    QVERIFY(StartServer(broker.Port));
    MqttSubscriber subscriber(broker.Port, "homeassistant/#");
    QTRY_VERIFY_WITH_TIMEOUT(!subscriber.Lines().isEmpty(), 10000);

    // Characters outside letters, digits, "_" and "-" become "_", so a host named "my.host"
    // appears as "my_host" in both the topic and the unique_id.
    const QString node = QSysInfo::machineHostName().replace(QRegularExpression("[^a-zA-Z0-9_-]"), "_");
    const QByteArray topic = "homeassistant/binary_sensor/wirewatch_" + node.toUtf8() + "_line/config";
    const QByteArray line = subscriber.Lines().first();
    // Skips the retain flag, because the subscriber may have come before or after the document was
    // published and either value is right.
    QVERIFY2(line.mid(1).startsWith(" " + topic + " "), line.constData());
    QJsonParseError error;
    // The payload starts after the flag, a space, the topic and another space, which is
    // topic.size() + 3 characters.
    const QJsonObject document = QJsonDocument::fromJson(line.mid(topic.size() + 3), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(document["device_class"].toString(), "connectivity");
    QCOMPARE(document["state_topic"].toString(), Topic + "/line");
    QCOMPARE(document["payload_on"].toString(), "open");
    QCOMPARE(document["payload_off"].toString(), "closed");
    QCOMPARE(document["availability_topic"].toString(), Topic + "/availability");
    QCOMPARE(document["unique_id"].toString(), "wirewatch_" + node + "_line");
    QVERIFY(!document["device"].toObject()["identifiers"].toArray().isEmpty());
    QVERIFY(!document["device"].toObject()["name"].toString().isEmpty());
}

void TestMqttBridge::endOfServerLeavesOffline_data()
{
    QTest::addColumn<int>("signal");
    // SIGKILL cannot be caught, so the server has no chance to publish anything: "offline" must
    // then come from the broker, as the will left with it on connecting. With SIGTERM the same
    // result is expected from an orderly exit.
    QTest::newRow("SIGKILL: the last will") << SIGKILL;
    QTest::newRow("SIGTERM: a clean stop") << SIGTERM;
}

void TestMqttBridge::endOfServerLeavesOffline()
{
    QFETCH(int, signal);
    MqttBroker broker;
    QVERIFY(broker.Start());
    QVERIFY(StartServer(broker.Port));
    MqttSubscriber subscriber(broker.Port, Topic + "/availability");
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.Last(Topic + "/availability"), QByteArray("online"), 10000);

    QVERIFY(SendSignal(*Server, signal));
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.Last(Topic + "/availability"), QByteArray("offline"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(Server->state(), QProcess::NotRunning, 10000);
    // Only the caught signal can give a normal exit with code 0; a process ended by SIGKILL is
    // reported as crashed.
    if (signal == SIGTERM) {
        QCOMPARE(Server->exitStatus(), QProcess::NormalExit);
        QCOMPARE(Server->exitCode(), 0);
        // Its own leaving is no lost connection.
        QVERIFY2(!ServerLog().contains("MQTT lost"), ServerLog().constData());
    }
}

void TestMqttBridge::restartedBrokerGetsEverythingAgain()
{
    MqttBroker broker;
    QVERIFY(broker.Start());
    SetLine(true);
    QVERIFY(StartServer(broker.Port));
    {
        MqttSubscriber subscriber(broker.Port, Topic + "/line");
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.Last(Topic + "/line"), QByteArray("open"), 10000);
    }
    broker.Stop();
    QVERIFY(broker.Start());
    {
        MqttSubscriber subscriber(broker.Port, Topic + "/line");
        // Allows twice the usual time, since the server must first notice the loss and connect
        // again before the value can be back.
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.Last(Topic + "/line"), QByteArray("open"), 20000);
    }

    // A fresh subscriber to all topics checks the complete set, not just the line: state,
    // availability, client count and discovery document must all be stored again.
    MqttSubscriber subscriber(broker.Port, "#");
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.Saw(Retained("line", "open")), 10000);
    QTRY_VERIFY(subscriber.Saw(Retained("availability", "online")));
    QTRY_VERIFY(subscriber.Saw(Retained("clients", "0")));
    QTRY_VERIFY(std::any_of(subscriber.Lines().begin(), subscriber.Lines().end(),
        [](const QByteArray& line) { return line.startsWith("1 homeassistant/binary_sensor/"); }));
    const QByteArray address = "127.0.0.1:" + QByteArray::number(broker.Port);
    // Two connections and one loss in the log show that the server reconnected exactly once and
    // recorded each event a single time.
    QTRY_COMPARE(ServerLog().count(" - MQTT connected to " + address + "\n"), 2);
    QCOMPARE(ServerLog().count(" - MQTT lost         " + address + " ("), 1);
}

void TestMqttBridge::brokerFaultsLeaveClientsServed_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("broker stopped (SIGSTOP)") << "stopped";
    QTest::newRow("broker drops SYNs") << "silent";
    QTest::newRow("nothing listens") << "refusing";
}

void TestMqttBridge::brokerFaultsLeaveClientsServed()
{
    QFETCH(QString, fault);
    MqttBroker broker;
    SilentServer silent;
    // The broker object provides a port even when it is not started. The "refusing" case uses
    // exactly that: the server is sent to a port where this broker was never launched.
    uint16_t port = broker.Port;
    if (fault == "stopped") {
        QVERIFY(broker.Start());
        QVERIFY(StartServer(broker.Port));
        MqttSubscriber subscriber(broker.Port, Topic + "/line");
        // Waiting for the value proves that the server is connected before the broker is frozen.
        // SIGSTOP leaves the broker's sockets open, so the server sees no disconnect, only
        // silence.
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.Last(Topic + "/line"), QByteArray("closed"), 10000);
        broker.Signal(SIGSTOP);
    } else {
        if (fault == "silent")
            port = silent.Port;
        QVERIFY(StartServer(port));
        // The client connects only after the closed line has been logged. Received() collects all
        // messages without separators and is compared exactly below, so an extra "Lines closed"
        // would fail the test.
        QTRY_VERIFY_WITH_TIMEOUT(ServerLog().contains("<6>Lines closed"), 10000);
    }

    TestClient client(ServerPort);
    QTRY_COMPARE_WITH_TIMEOUT(client.Received(), QByteArray("Lines closed"), 10000);
    SetLine(true);
    QTRY_COMPARE_WITH_TIMEOUT(client.Received(), QByteArray("Lines closedLines open"), 10000);
    // A client that connects after the change gets only the current state, not the earlier "Lines
    // closed".
    TestClient another(ServerPort);
    QTRY_COMPARE_WITH_TIMEOUT(another.Received(), QByteArray("Lines open"), 10000);
    if (fault == "refusing")
        QTRY_COMPARE(ServerLog().count(" - MQTT refused      127.0.0.1:" + QByteArray::number(port) + " ("), 1);
}

// Attempts that fail alike are one history line, not one each; a broker that
// starts later is reached by the retries.
void TestMqttBridge::brokerThatComesLaterIsReached()
{
    auto notYet = std::make_unique<TestServer>(); // takes each connection and closes it
    const uint16_t port = notYet->Port;
    QVERIFY(StartServer(port));
    // Each try takes and closes all waiting connections. Only after at least three attempts does a
    // single "refused" line in the log show that repeated failures are folded into one.
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
        while (notYet->Accept())
            notYet->Close();
        return notYet->Accepted >= 3;
    }()),
        20000);
    const QByteArray address = "127.0.0.1:" + QByteArray::number(port);
    QTRY_COMPARE(ServerLog().count(" - MQTT refused      " + address + " ("), 1);
    QCOMPARE(ServerLog().count("MQTT"), 1);
    // Frees the port, which the real broker needs because the server's settings already name it.
    notYet.reset();

    MqttBroker broker(port);
    QVERIFY(broker.Start());
    MqttSubscriber subscriber(broker.Port, Topic + "/availability");
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.Last(Topic + "/availability"), QByteArray("online"), 20000);
    QCOMPARE(ServerLog().count(" - MQTT connected to " + address + "\n"), 1);
}

void TestMqttBridge::tls_data()
{
    // The base name of the authority file that the server is told to trust: "ca" signed the
    // broker's certificate, "other" did not.
    QTest::addColumn<QString>("trusted");
    QTest::addColumn<bool>("connects");
    QTest::newRow("broker's authority") << "ca" << true;
    QTest::newRow("another authority") << "other" << false;
}

void TestMqttBridge::tls()
{
    QFETCH(QString, trusted);
    QFETCH(bool, connects);
    const QString folder = Folder->path();
    const auto file = [&](const QString& name) { return folder + "/" + name; };
    // Options shared by all three key pairs. "-nodes" leaves the private keys unencrypted, so
    // neither openssl nor the broker asks for a passphrase.
    const QStringList ecKey = { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes" };
    for (const QString& authority : { "ca", "other" })
        QVERIFY(Run("openssl", QStringList { "req", "-x509" } + ecKey
                + QStringList { "-keyout", file(authority + ".key"), "-out", file(authority + ".pem"), "-days", "2", "-subj", "/CN=Test " + authority }));
    QVERIFY(Run("openssl", QStringList { "req" } + ecKey + QStringList { "-keyout", file("broker.key"), "-out", file("broker.csr"), "-subj", "/CN=127.0.0.1" }));
    ReplaceFile(file("extensions"), "subjectAltName=IP:127.0.0.1\n");
    QVERIFY(Run("openssl", { "x509", "-req", "-in", file("broker.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
        "-CAcreateserial", "-out", file("broker.pem"), "-days", "2", "-extfile", file("extensions") }));

    MqttBroker broker;
    broker.Config = ("cafile " + file("ca.pem") + "\ncertfile " + file("broker.pem") + "\nkeyfile " + file("broker.key") + "\n").toUtf8();
    QVERIFY(broker.Start());
    QVERIFY(StartServer(BrokerValue(broker.Port) + "\"MqttCaFile\"=\"" + file(trusted + ".pem").toUtf8() + "\"\n"));
    const QByteArray address = "127.0.0.1:" + QByteArray::number(broker.Port);
    if (connects) {
        MqttSubscriber subscriber(broker.Port, Topic + "/availability", { "--cafile", file("ca.pem") });
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.Last(Topic + "/availability"), QByteArray("online"), 10000);
        QCOMPARE(ServerLog().count(" - MQTT connected to " + address + "\n"), 1);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(ServerLog().count(" - MQTT refused      " + address + " ("), 1, 10000);
        QCOMPARE(ServerLog().count("MQTT connected"), 0);
    }
}

void TestMqttBridge::passwordFile_data()
{
    QTest::addColumn<QString>("name"); // a bare name is a service credential
    // File permissions in octal; any access for group or others is expected to be refused with a
    // message that names the mode.
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("logged");
    QTest::newRow("owner only") << "password" << 0600 << QByteArray("s3cret\n") << QByteArray("MQTT connected to ");
    QTest::newRow("service credential") << "" << 0400 << QByteArray("s3cret") << QByteArray("MQTT connected to ");
    QTest::newRow("readable by all") << "password" << 0644 << QByteArray("s3cret\n") << QByteArray("can be read by others (mode 0644)");
    QTest::newRow("readable by the group") << "password" << 0640 << QByteArray("s3cret\n") << QByteArray("can be read by others (mode 0640)");
    QTest::newRow("wrong password") << "password" << 0600 << QByteArray("guess\n") << QByteArray("MQTT refused");
}

void TestMqttBridge::passwordFile()
{
    QFETCH(QString, name);
    QFETCH(int, mode);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, logged);
    MqttBroker broker;
    broker.Config = "allow_anonymous false\npassword_file " + broker.FilePath("passwords").toUtf8() + "\n";
    // Creates the user file before the broker starts, because the broker's configuration refers to
    // it. The accepted password is "s3cret", so the "guess" row must be refused.
    QVERIFY(Run("mosquitto_passwd", { "-c", "-b", broker.FilePath("passwords"), "bridge", "s3cret" }));
    QVERIFY(broker.Start());

    QString path = Folder->filePath("password");
    if (name.isEmpty()) {
        // Set before StartServer, since the server inherits the test's environment. The setting
        // then holds just "mqtt-password", while the file lies in the folder the variable names.
        qputenv("CREDENTIALS_DIRECTORY", Folder->path().toLocal8Bit());
        path = Folder->filePath("mqtt-password");
        name = "mqtt-password";
    } else {
        // The row's name only tells the two cases apart; the setting gets the full path.
        name = path;
    }
    ReplaceFile(path, password);
    // The mode is set explicitly after writing, so the umask cannot change what the row asks for.
    QCOMPARE(chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);

    QVERIFY(StartServer(BrokerValue(broker.Port) + "\"MqttUser\"=\"bridge\"\n\"MqttPasswordFile\"=\"" + name.toUtf8() + "\"\n"));
    QTRY_VERIFY2_WITH_TIMEOUT(ServerLog().contains(logged), ServerLog().constData(), 10000);
    QCOMPARE(ServerLog().count("MQTT"), 1);
    // The password must not show up in the log, whether accepted or refused. It is trimmed because
    // the file's final newline would keep "s3cret\n" from matching the word inside a log line.
    QVERIFY(!ServerLog().contains(password.trimmed()));
}

void TestMqttBridge::unusableSettingsAreRefused_data()
{
    QTest::addColumn<QByteArray>("values");
    QTest::addColumn<QByteArray>("logged");
    // 99999 is above 65535, the highest TCP port.
    QTest::newRow("port out of range") << QByteArray("\"MqttBroker\"=\"127.0.0.1:99999\"\n")
                                       << QByteArray(" - MQTT refused      127.0.0.1:99999 (not host[:port])\n");
    // "#" is a wildcard for subscriptions and not allowed in a topic published to. The setting has
    // no port, and the expected line shows 1883 filled in.
    QTest::newRow("wildcard in the topic") << QByteArray("\"MqttBroker\"=\"127.0.0.1\"\n\"MqttTopic\"=\"a/#\"\n")
                                           << QByteArray(" - MQTT refused      127.0.0.1:1883 (\"a/#\" is not a topic to publish under)\n");
    // The expected text stops at the colon, leaving the reason that follows unchecked.
    QTest::newRow("no password file") << QByteArray("\"MqttBroker\"=\"127.0.0.1\"\n\"MqttPasswordFile\"=\"/nonexistent/password\"\n")
                                      << QByteArray("the password file /nonexistent/password cannot be read: ");
}

// Settings that cannot work are one clear line, and the clients are served all the same.
void TestMqttBridge::unusableSettingsAreRefused()
{
    QFETCH(QByteArray, values);
    QFETCH(QByteArray, logged);
    QVERIFY(StartServer(values));
    QTRY_VERIFY2_WITH_TIMEOUT(ServerLog().contains(logged), ServerLog().constData(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(ServerLog().contains("<6>Lines closed"), 10000);
    TestClient client(ServerPort);
    QTRY_COMPARE_WITH_TIMEOUT(client.Received(), QByteArray("Lines closed"), 10000);
    // Checked after the client has been served, so a second MQTT message logged up to then would
    // be noticed.
    QCOMPARE(ServerLog().count("MQTT"), 1);
}

// Supplies an event loop for processes and sockets without needing a display.
QTEST_GUILESS_MAIN(TestMqttBridge)
#include "tst_mqttbridge.moc"
